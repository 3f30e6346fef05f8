#!/bin/bash
# x86_64 with the compilers' default flags (unwind tables on), -O2
# -ffunction-sections -fdata-sections: how many functions the plain link
# keeps, how many sectrim removes, how many the linker's --gc-sections
# removes, and both together; with the executables' sizes. For the bundled
# sample and for zlib's minigzip (from Debian's binutils-source package).
# Usage: bench/functions_removed.sh BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?build folder}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
triplet=x86_64-w64-mingw32
flags=(-O2 -ffunction-sections -fdata-sections)
wrapper=$("$root/tools/mingw-wrap" --bin "$build" "$triplet" "$work/wrap")

source "$root/bench/common.sh"
find_programs "$root" "$work"

# Functions in an executable: symbols of function type in its symbol table.
functions() { "$triplet-objdump" -t "$1" | grep -c '(ty   20)' || true; }

printf '%-9s %-22s %9s %10s %10s\n' program link functions removed bytes
for program in "${!programs[@]}"; do
  compile_program "$program" "$work/$program"
  base=0
  for variant in plain gc-sections sectrim "sectrim + gc-sections"; do
    case $variant in
      plain) extra=() ;;
      gc-sections) extra=(-Wl,--gc-sections) ;;
      sectrim) extra=(-wrapper "$wrapper") ;;
      *) extra=(-wrapper "$wrapper" -Wl,--gc-sections) ;;
    esac
    "$triplet-gcc" "${objects[@]}" -o "$work/out.exe" "${extra[@]}"
    count=$(functions "$work/out.exe")
    [ "$variant" = plain ] && base=$count
    printf '%-9s %-22s %9d %10d %10d\n' "$program" "$variant" "$count" $((base - count)) "$(stat -c %s "$work/out.exe")"
  done
done
