#!/bin/bash
# What the compilers' default unwind tables cost and what sectrim takes out:
# the bundled sample, zlib's minigzip (from Debian's binutils-source package)
# and googletest's first sample with googletest itself as a static library
# (C++ with the POSIX thread model that it needs, linked -static), both targets, -O2 -ffunction-sections
# -fdata-sections and nothing else. Each linked plainly, with --gc-sections,
# through the sectrim of BASELINE (when given) and through this build's; on
# i686 also from objects without unwind tables. Bytes after strip
# --strip-all, functions in the image, .eh_frame bytes, link time (median
# of 7).
# Usage: bench/unwind_sizes.sh BUILD_DIR [BASELINE_BIN_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?build folder}" && pwd)
baseline=${2:+$(cd "$2" && pwd)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

source "$root/bench/common.sh"
find_programs "$root" "$work"
gtest=/usr/src/googletest/googletest
if [ -d "$gtest" ]; then
  programs[gtest-sample1]="$gtest/samples/sample1.cc $gtest/samples/sample1_unittest.cc"
else
  echo "($gtest not found: install googletest for the C++ rows)"
fi

printf '%-7s %-14s %-22s %11s %10s %10s %9s\n' target program link stripped functions .eh_frame "link ms"
for target in i686 x86_64; do
  triplet=$target-w64-mingw32
  wrapper=$("$root/tools/mingw-wrap" --bin "$build" "$triplet" "$work/wrap-$target")
  before=
  [ -n "$baseline" ] && before=$("$root/tools/mingw-wrap" --bin "$baseline" "$triplet" "$work/before-$target")
  for program in sample minigzip gtest-sample1; do
    [ -n "${programs[$program]:-}" ] || continue
    tables=(default)
    [ "$target" = i686 ] && tables+=(none)
    for table in "${tables[@]}"; do
      flags=(-O2 -ffunction-sections -fdata-sections)
      [ "$table" = none ] && flags+=(-fno-asynchronous-unwind-tables)
      driver=$triplet-gcc
      link=()
      if [ "$program" = gtest-sample1 ]; then
        driver=$triplet-g++-posix  # googletest needs std::mutex
        mkdir -p "$work/$target-$table-gtest"
        "$driver" "${flags[@]}" -I"$gtest/include" -I"$gtest" -c "$gtest/src/gtest-all.cc" \
          -o "$work/$target-$table-gtest/gtest-all.o"
        "$driver" "${flags[@]}" -I"$gtest/include" -c "$gtest/src/gtest_main.cc" \
          -o "$work/$target-$table-gtest/gtest_main.o"
        rm -f "$work/$target-$table-gtest/libgtest.a"
        "$triplet-ar" rcs "$work/$target-$table-gtest/libgtest.a" "$work/$target-$table-gtest/"*.o
        flags+=(-I"$gtest/include")
        link=(-L"$work/$target-$table-gtest" -lgtest -static)
      fi
      objects=()
      mkdir -p "$work/$target-$table-$program"
      for source in ${programs[$program]}; do
        object="$work/$target-$table-$program/$(basename "${source%.*}").o"
        "$driver" "${flags[@]}" -c "$source" -o "$object"
        objects+=("$object")
      done
      variants=(plain gc-sections)
      [ "$table" = none ] && variants=()
      [ -n "$before" ] && variants+=("sectrim before")
      variants+=("sectrim")
      for variant in "${variants[@]}"; do
        case $variant in
          plain) extra=() ;;
          gc-sections) extra=(-Wl,--gc-sections) ;;
          "sectrim before") extra=(-wrapper "$before") ;;
          sectrim) extra=(-wrapper "$wrapper") ;;
        esac
        command=("$driver" "${objects[@]}" "${link[@]}" -o "$work/out.exe" "${extra[@]}")
        ms=$(median_ms 7 "${command[@]}")
        "$triplet-strip" --strip-all -o "$work/stripped.exe" "$work/out.exe"
        functions=$("$triplet-objdump" -t "$work/out.exe" | grep -c '(ty   20)' || true)
        hex=$("$triplet-objdump" -h "$work/out.exe" | awk '$2 == ".eh_frame" { print $3 }')
        label=$variant
        [ "$table" = none ] && label="$variant (no tables)"
        printf '%-7s %-14s %-22s %11s %10s %10s %9s\n' "$target" "$program" "$label" \
          "$(stat -c %s "$work/stripped.exe")" "$functions" "$((16#${hex:-0}))" "$ms"
      done
    done
  done
done
