#!/bin/bash
# Executable sizes of the bundled sample and of zlib's minigzip (the zlib
# sources that Debian's binutils-source package ships), both targets, -O2
# -ffunction-sections -fdata-sections (i686 also -fno-asynchronous-unwind-
# tables, x86_64 with its default unwind tables), linked five ways: plain,
# the linker's --gc-sections, sectrim alone, secsplit+sectrim, and
# secsplit+sectrim with --gc-sections. Bytes as linked, bytes after strip
# --strip-all (the symbol table out of the comparison), the size of .rdata,
# and the link time (median of 5).
# Usage: bench/sample_sizes.sh BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?build folder}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

source "$root/bench/common.sh"
find_programs "$root" "$work"

printf '%-8s %-9s %-28s %9s %15s %8s %14s\n' target program link bytes "stripped bytes" ".rdata" "link ms (med)"
for target in i686 x86_64; do
  triplet=$target-w64-mingw32
  flags=(-O2 -ffunction-sections -fdata-sections)
  [ "$target" = i686 ] && flags+=(-fno-asynchronous-unwind-tables)
  wrapper=$("$root/tools/mingw-wrap" --bin "$build" "$triplet" "$work/wrap-$target")
  for program in sample minigzip; do
    [ -n "${programs[$program]:-}" ] || continue
    compile_program "$program" "$work/$target/$program/plain"
    plain=("${objects[@]}")
    compile_program "$program" "$work/$target/$program/split" -wrapper "$wrapper"
    split=("${objects[@]}")
    for variant in plain gc-sections sectrim "secsplit+sectrim" "secsplit+sectrim+gc-sections"; do
      case $variant in
        plain) command=("$triplet-gcc" "${plain[@]}" -o "$work/out.exe") ;;
        gc-sections) command=("$triplet-gcc" "${plain[@]}" -o "$work/out.exe" -Wl,--gc-sections) ;;
        sectrim) command=("$triplet-gcc" "${plain[@]}" -o "$work/out.exe" -wrapper "$wrapper") ;;
        secsplit+sectrim) command=("$triplet-gcc" "${split[@]}" -o "$work/out.exe" -wrapper "$wrapper") ;;
        *) command=("$triplet-gcc" "${split[@]}" -o "$work/out.exe" -wrapper "$wrapper" -Wl,--gc-sections) ;;
      esac
      ms=$(median_ms 5 "${command[@]}")
      "$triplet-strip" --strip-all -o "$work/stripped.exe" "$work/out.exe"
      hex=$("$triplet-objdump" -h "$work/out.exe" | awk '$2 == ".rdata" { print $3 }')
      rdata=$((16#${hex:-0}))
      printf '%-8s %-9s %-28s %9s %15s %8s %14s\n' "$target" "$program" "$variant" "$(stat -c %s "$work/out.exe")" \
        "$(stat -c %s "$work/stripped.exe")" "${rdata:-0}" "$ms"
    done
  done
done
