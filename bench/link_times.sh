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

source "$root/bench/common.sh"
find_programs "$root" "$work"

printf '%-9s %-8s %8s %12s %12s %7s\n' program sectrim objects "plain ms" "sectrim ms" ratio
for program in "${!programs[@]}"; do
  compile_program "$program" "$work/$program"
  plain=$(median_ms 7 "$triplet-gcc" "${objects[@]}" -o "$work/plain.exe")
  for label in ${base:+before} after; do
    bin=$build
    [ "$label" = before ] && bin=$base
    wrapper=$("$root/tools/mingw-wrap" --bin "$bin" "$triplet" "$work/wrap-$label")
    trimmed=$(median_ms 7 "$triplet-gcc" "${objects[@]}" -o "$work/trimmed.exe" -wrapper "$wrapper")
    awk -v p="$program" -v l="$label" -v n="${#objects[@]}" -v a="$plain" -v b="$trimmed" \
      'BEGIN { printf "%-9s %-8s %8d %12d %12d %7.2f\n", p, l, n, a, b, b / a }'
  done
done
