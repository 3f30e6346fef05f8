#!/bin/bash
# sectrim alone against the linkers' own garbage collection: the bundled
# sample, zlib's minigzip and minizip (from Debian's binutils-source package,
# or as tools/demo.sh fetched it) and googletest's samples 1 to 8 with
# googletest as a static library (-static, the POSIX thread model), both
# targets, -O2 -ffunction-sections -fdata-sections, with the default unwind
# tables and without them (C++ on x86_64 needs them). Stripped bytes of
# ld --gc-sections, lld --gc-sections (through gcc's -wrapper) and sectrim,
# whether sectrim is the least of the three; then sectrim with --gc-sections
# and secsplit+sectrim.
# Usage: bench/gc_sizes.sh BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?build folder}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

source "$root/bench/common.sh"
find_programs "$root" "$work"
zlib=$(ls -d "$work"/binutils-*/zlib 2>/dev/null || true)
gtest=/usr/src/googletest/googletest
[ -d "$gtest" ] || echo "($gtest not found: install googletest for the C++ rows)"

lld=
if command -v ld.lld >/dev/null; then
  lld="$work/lld-wrapper"
  write_lld_alone "$lld"
fi

# Links "$@" (objects and libraries) with DRIVER the ways below and prints
# one row; `split` holds the same objects assembled through secsplit.
row() {
  local label=$1 driver=$2
  shift 2
  local way sizes=() extra inputs
  for way in ld lld sectrim sectrim-gc secsplit; do
    inputs=("$@")
    case $way in
      ld) extra=(-Wl,--gc-sections) ;;
      lld) [ -n "$lld" ] || { sizes+=(-); continue; }; extra=(-wrapper "$lld" -Wl,--gc-sections) ;;
      sectrim) extra=(-wrapper "$wrapper") ;;
      sectrim-gc) extra=(-wrapper "$wrapper" -Wl,--gc-sections) ;;
      secsplit) inputs=("${split[@]}" "${@:$((${#split[@]} + 1))}"); extra=(-wrapper "$wrapper") ;;
    esac
    "$driver" "${inputs[@]}" -o "$work/out.exe" "${extra[@]}"
    "$triplet-strip" --strip-all -o "$work/out.s" "$work/out.exe"
    sizes+=("$(stat -c %s "$work/out.s")")
  done
  local smallest=yes
  [ "${sizes[2]}" -le "${sizes[0]}" ] || smallest=NO
  [ "${sizes[1]}" = - ] || [ "${sizes[2]}" -le "${sizes[1]}" ] || smallest=NO
  printf '%-7s %-10s %-7s %10s %10s %10s %6s %10s %10s\n' "$target" "$label" "$table" "${sizes[@]:0:3}" "$smallest" \
    "${sizes[@]:3}"
}

# Compiles SOURCE... with DRIVER into FOLDER twice: plainly (object paths in
# `objects`) and through secsplit (in `split`); the flags are "${flags[@]}"
# and "${extra_flags[@]}".
compile_both() {
  local driver=$1 folder=$2 source object
  shift 2
  mkdir -p "$folder/plain" "$folder/split"
  objects=()
  split=()
  for source in "$@"; do
    object=$(basename "${source%.*}").o
    "$driver" "${flags[@]}" "${extra_flags[@]}" -c "$source" -o "$folder/plain/$object"
    "$driver" "${flags[@]}" "${extra_flags[@]}" -c "$source" -o "$folder/split/$object" -wrapper "$wrapper"
    objects+=("$folder/plain/$object")
    split+=("$folder/split/$object")
  done
}

echo "Stripped bytes. sectrim alone leaves your objects' plain sections (.rdata of string literals and jump"
echo "tables, when the code was built without secsplit) as the plain link has them; the last two columns"
echo "are sectrim with --gc-sections and secsplit+sectrim."
printf '%-7s %-10s %-7s %10s %10s %10s %6s %10s %10s\n' target program unwind "ld --gc" "lld --gc" sectrim least \
  "st --gc" "secsplit"
for target in x86_64 i686; do
  triplet=$target-w64-mingw32
  wrapper=$("$root/tools/mingw-wrap" --bin "$build" "$triplet" "$work/wrap-$target")
  for table in default none; do
    flags=(-O2 -ffunction-sections -fdata-sections)
    [ "$table" = none ] && flags+=(-fno-asynchronous-unwind-tables)
    for program in sample minigzip minizip; do
      [ -n "${programs[$program]:-}" ] || continue
      extra_flags=(${zlib:+-I"$zlib"})
      compile_both "$triplet-gcc" "$work/$target-$table-$program" ${programs[$program]}
      row "$program" "$triplet-gcc" "${objects[@]}"
    done
    gxx=$triplet-g++-posix
    if [ -d "$gtest" ] && command -v "$gxx" >/dev/null && ! { [ "$target" = x86_64 ] && [ "$table" = none ]; }; then
      folder="$work/$target-$table-gtest"
      mkdir -p "$folder/lib"
      gtest_sources "$gtest"
      for source in "${gtest_library[@]}"; do
        "$gxx" "${flags[@]}" -I"$gtest/include" -I"$gtest" -c "$source" -o "$folder/lib/$(basename "${source%.cc}").o"
      done
      "$triplet-ar" rcs "$folder/libgtest.a" "$folder"/lib/*.o
      extra_flags=(-I"$gtest/include")
      compile_both "$gxx" "$folder" "${gtest_tests[@]}"
      row googletest "$gxx" "${objects[@]}" -L"$folder" -lgtest -static
    fi
  done
done
