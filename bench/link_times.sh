#!/bin/bash
# Link time through sectrim against the plain link (median of 7 runs each),
# for the bundled sample and for zlib's minigzip (the zlib sources that
# Debian's binutils-source package ships), i686, objects compiled with
# -O2 -ffunction-sections -fdata-sections -fno-asynchronous-unwind-tables.
# Usage: bench/link_times.sh BUILD_DIR [BASELINE_BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?build folder}" && pwd)
base=${2:+$(cd "$2" && pwd)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
triplet=i686-w64-mingw32
flags=(-O2 -ffunction-sections -fdata-sections -fno-asynchronous-unwind-tables)

median_ms() {  # runs "$@" seven times, prints the median wall time in ms
  local times=()
  for _ in 1 2 3 4 5 6 7; do
    local start end
    start=$(date +%s%N)
    "$@" >/dev/null
    end=$(date +%s%N)
    times+=($(((end - start) / 1000000)))
  done
  printf '%s\n' "${times[@]}" | sort -n | sed -n 4p
}

declare -A programs
programs[sample]="$root/sample/main.c $root/sample/mathutil.c $root/sample/strutil.c $root/sample/table.c"
tarball=/usr/src/binutils/binutils-2.40.tar.xz
if [ -f "$tarball" ]; then
  tar -C "$work" -xf "$tarball" binutils-2.40/zlib
  z="$work/binutils-2.40/zlib"
  programs[minigzip]=$(for f in adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback inffast inflate \
    inftrees trees uncompr zutil minigzip; do printf '%s ' "$z/$f.c"; done)
else
  echo "($tarball not found: install binutils-source for the minigzip row)"
fi

printf '%-9s %-8s %8s %12s %12s %7s\n' program sectrim objects "plain ms" "sectrim ms" ratio
for program in "${!programs[@]}"; do
  mkdir -p "$work/$program"
  objects=()
  for source in ${programs[$program]}; do
    object="$work/$program/$(basename "${source%.c}").o"
    "$triplet-gcc" "${flags[@]}" -c "$source" -o "$object"
    objects+=("$object")
  done
  plain=$(median_ms "$triplet-gcc" "${objects[@]}" -o "$work/plain.exe")
  for label in ${base:+before} after; do
    bin=$build
    [ "$label" = before ] && bin=$base
    wrapper=$("$root/tools/mingw-wrap" --bin "$bin" "$triplet" "$work/wrap-$label")
    trimmed=$(median_ms "$triplet-gcc" "${objects[@]}" -o "$work/trimmed.exe" -wrapper "$wrapper")
    awk -v p="$program" -v l="$label" -v n="${#objects[@]}" -v a="$plain" -v b="$trimmed" \
      'BEGIN { printf "%-9s %-8s %8d %12d %12d %7.2f\n", p, l, n, a, b, b / a }'
  done
done
