#!/bin/bash
# Executable bytes (as linked, and after strip --strip-all, which takes the
# symbol table out of the comparison), the bytes of the .text, .rdata and
# .data sections, and link time (median of 5) of the
# sample program for both targets: plain link, the linker's own
# --gc-sections, through the wrappers, and through the wrappers with
# --gc-sections.
# Usage: bench/sample_sizes.sh BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?build folder}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
flags=(-O2 -ffunction-sections -fdata-sections -fno-asynchronous-unwind-tables)
sources=(main mathutil strutil table)

median_ms() {  # runs "$@" five times, prints the median wall time in ms
  local times=()
  for _ in 1 2 3 4 5; do
    local start end
    start=$(date +%s%N)
    "$@" >/dev/null
    end=$(date +%s%N)
    times+=($(((end - start) / 1000000)))
  done
  printf '%s\n' "${times[@]}" | sort -n | sed -n 3p
}

printf '%-8s %-24s %9s %15s %17s %14s\n' target link bytes "stripped bytes" ".text+.rdata+.data" "link ms (med)"
for target in i686 x86_64; do
  triplet=$target-w64-mingw32
  wrapper=$("$root/tools/mingw-wrap" --bin "$build" "$triplet" "$work/wrap-$target")
  mkdir -p "$work/$target/plain" "$work/$target/split"
  for source in "${sources[@]}"; do
    "$triplet-gcc" "${flags[@]}" -c "$root/sample/$source.c" -o "$work/$target/plain/$source.o"
    "$triplet-gcc" "${flags[@]}" -c "$root/sample/$source.c" -o "$work/$target/split/$source.o" -wrapper "$wrapper"
  done
  cd "$work/$target"
  plain_objects=("${sources[@]/#/plain/}")
  plain_objects=("${plain_objects[@]/%/.o}")
  split_objects=("${sources[@]/#/split/}")
  split_objects=("${split_objects[@]/%/.o}")
  for variant in plain gc-sections wrappers "wrappers + gc-sections"; do
    case $variant in
      plain) command=("$triplet-gcc" "${plain_objects[@]}" -o out.exe) ;;
      gc-sections) command=("$triplet-gcc" "${plain_objects[@]}" -o out.exe -Wl,--gc-sections) ;;
      wrappers) command=("$triplet-gcc" "${split_objects[@]}" -o out.exe -wrapper "$wrapper") ;;
      *) command=("$triplet-gcc" "${split_objects[@]}" -o out.exe -wrapper "$wrapper" -Wl,--gc-sections) ;;
    esac
    ms=$(median_ms "${command[@]}")
    "$triplet-strip" --strip-all -o stripped.exe out.exe
    contents=$(objdump -h out.exe | awk '$2 == ".text" || $2 == ".rdata" || $2 == ".data" { print $3 }' | while read -r hex; do echo $((16#$hex)); done | awk '{ sum += $1 } END { print sum }')
    printf '%-8s %-24s %9s %15s %17s %14s\n' "$target" "$variant" "$(stat -c %s out.exe)" "$(stat -c %s stripped.exe)" \
      "$contents" "$ms"
  done
  cd "$root"
done
