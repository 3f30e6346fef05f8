#!/bin/bash
# Programs whose code comes mostly from static libraries, x86_64, -O2
# -ffunction-sections -fdata-sections with the compilers' default unwind
# tables: zlib as libz.a (the zlib sources that Debian's binutils-source
# package ships) under zlib's own test (example.c), under a program that
# only compresses a buffer and back, and under minigzip, and
# googletest's samples 1 to 8 with googletest as libgtest.a, linked
# -static. Each linked plainly, with --gc-sections, through sectrim and
# through secsplit+sectrim: stripped bytes, functions in the image, link
# time (median of 5), and whether the program does under wine what the
# plain build does.
# Usage: bench/static_libraries.sh BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?build folder}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source "$root/bench/common.sh"
triplet=x86_64-w64-mingw32
flags=(-O2 -ffunction-sections -fdata-sections)
wrapper=$("$root/tools/mingw-wrap" --bin "$build" "$triplet" "$work/wrap")
export WINEPREFIX="$work/wine" WINEDEBUG=-all
wine cmd /c exit >/dev/null 2>&1 || true  # the prefix made before anything is compared

tarball=/usr/src/binutils/binutils-2.40.tar.xz
gtest=/usr/src/googletest/googletest
[ -f "$tarball" ] || { echo "$tarball not found: install binutils-source" >&2; exit 1; }
tar -C "$work" -xf "$tarball" binutils-2.40/zlib
zlib="$work/binutils-2.40/zlib"

# Compiles "$@" with DRIVER into FOLDER, plainly ("plain") and through
# secsplit ("split").
compile_both() {
  local folder=$1 driver=$2 source
  shift 2
  mkdir -p "$folder/plain" "$folder/split"
  for source in "$@"; do
    case $source in -*) continue ;; esac
    local name
    name=$(basename "${source%.*}").o
    "$driver" "${flags[@]}" "${includes[@]}" -c "$source" -o "$folder/plain/$name"
    "$driver" "${flags[@]}" "${includes[@]}" -c "$source" -o "$folder/split/$name" -wrapper "$wrapper"
  done
}

printf '%-14s %-18s %10s %10s %9s  %s\n' program link stripped functions "link ms" "same as plain"
measure() {
  local program=$1 driver=$2 library=$3
  shift 3
  local variant objects lib extra expected=
  for variant in plain gc-sections sectrim secsplit+sectrim; do
    objects=("$work/$program/plain/"*.o)
    lib=$library
    extra=()
    case $variant in
      gc-sections) extra=(-Wl,--gc-sections) ;;
      sectrim) extra=(-wrapper "$wrapper") ;;
      secsplit+sectrim)
        objects=("$work/$program/split/"*.o)
        lib=${library%plain}split
        extra=(-wrapper "$wrapper") ;;
    esac
    command=("$driver" "${objects[@]}" -L"$lib" "$@" -o "$work/$program.exe" "${extra[@]}")
    ms=$(median_ms 5 "${command[@]}")
    "$triplet-strip" --strip-all -o "$work/stripped.exe" "$work/$program.exe"
    functions=$("$triplet-objdump" -t "$work/$program.exe" | grep -c '(ty   20)' || true)
    out=$(check "$work/$program.exe" 2>/dev/null || echo "status $?")
    same="(reference)"
    if [ "$variant" = plain ]; then expected=$out; elif [ "$out" = "$expected" ]; then same=yes; else same=NO; fi
    printf '%-14s %-18s %10s %10s %9s  %s\n' "$program" "$variant" "$(stat -c %s "$work/stripped.exe")" "$functions" \
      "$ms" "$same"
  done
}

# zlib as libz.a.
includes=(-I"$zlib")
zlib_library "$zlib"
sources=("${zlib_sources[@]}")
compile_both "$work/libz" "$triplet-gcc" "${sources[@]}"
mkdir -p "$work/libz-plain" "$work/libz-split"
"$triplet-ar" rcs "$work/libz-plain/libz.a" "$work/libz/plain/"*.o
"$triplet-ar" rcs "$work/libz-split/libz.a" "$work/libz/split/"*.o
compile_both "$work/example" "$triplet-gcc" "$zlib/example.c"
check() { (cd "$work" && wine "$1"); }
measure example "$triplet-gcc" "$work/libz-plain" -lz
# A program that uses zlib for one thing: a buffer compressed and back.
cat > "$work/roundtrip.c" <<'C'
#include <stdio.h>
#include <string.h>
#include "zlib.h"
int main(int argc, char **argv) {
  static unsigned char packed[4096], unpacked[4096];
  const char *text = argc > 1 ? argv[1] : "hello, hello, hello, hello";
  uLongf packed_size = sizeof packed, unpacked_size = sizeof unpacked;
  if (compress2(packed, &packed_size, (const Bytef *)text, strlen(text) + 1, 9) != Z_OK) return 1;
  if (uncompress(unpacked, &unpacked_size, packed, packed_size) != Z_OK) return 2;
  printf("%lu -> %lu -> %lu: %s\n", (unsigned long)strlen(text) + 1, (unsigned long)packed_size,
         (unsigned long)unpacked_size, (const char *)unpacked);
  return strcmp(text, (const char *)unpacked) != 0;
}
C
compile_both "$work/roundtrip" "$triplet-gcc" "$work/roundtrip.c"
check() { (cd "$work" && wine "$1"); }
measure roundtrip "$triplet-gcc" "$work/libz-plain" -lz
compile_both "$work/minigzip" "$triplet-gcc" "$zlib/minigzip.c"
cp "$zlib/ChangeLog" "$work/input.txt"
check() { (cd "$work" && rm -f input.txt.gz && cp input.txt in.txt && wine "$1" in.txt && wine "$1" -d in.txt.gz &&
  cmp in.txt input.txt && echo round trip); }
measure minigzip "$triplet-gcc" "$work/libz-plain" -lz

# googletest as libgtest.a.
gxx=$triplet-g++-posix
includes=(-I"$gtest/include" -I"$gtest")
gtest_sources "$gtest"
compile_both "$work/libgtest" "$gxx" "${gtest_library[@]}"
mkdir -p "$work/libgtest-plain" "$work/libgtest-split"
"$triplet-ar" rcs "$work/libgtest-plain/libgtest.a" "$work/libgtest/plain/"*.o
"$triplet-ar" rcs "$work/libgtest-split/libgtest.a" "$work/libgtest/split/"*.o
sources=("${gtest_tests[@]}")
compile_both "$work/gtest" "$gxx" "${sources[@]}"
check() { (cd "$work" && wine "$1" | sed -E 's/ \([0-9]+ ms( total)?\)//'); }
measure gtest "$gxx" "$work/libgtest-plain" -lgtest -static
wineserver -k 2>/dev/null || true
