#!/bin/bash
# Builds the fuzz targets with clang and runs each for SECONDS (default 30),
# starting from the test fixtures. Usage: tests/fuzz/run.sh [SECONDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-30}
build="$root/build-fuzz"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFUZZ=ON \
  -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target coff_reader_fuzz coff_writer_fuzz archive_reader_fuzz pe_exports_fuzz lto_symtab_fuzz \
  rewriter_fuzz >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/coff_reader" "$work/coff_writer" "$work/archive_reader" "$work/pe_exports" "$work/lto_symtab" "$work/rewriter" \
  "$work/found"
# Real objects of both targets, the big-object format among them, where a
# cross compiler is at hand.
for compiler in i686-w64-mingw32-gcc x86_64-w64-mingw32-gcc; do
  if command -v "$compiler" >/dev/null; then
    for source in "$root"/sample/*.c; do
      name=$(basename "$source" .c)
      "$compiler" -O2 -ffunction-sections -fdata-sections -c "$source" -o "$work/coff_reader/$compiler-$name.o"
    done
    "$compiler" -O2 -ffunction-sections -Wa,-mbig-obj -c "$root/sample/table.c" -o "$work/coff_reader/$compiler-big.o"
    # LTO objects, slim and fat, for the LTO symbol-table reader.
    for source in "$root"/sample/*.c; do
      name=$(basename "$source" .c)
      "$compiler" -O2 -flto -c "$source" -o "$work/lto_symtab/$compiler-$name.o"
      "$compiler" -O2 -flto -ffat-lto-objects -c "$source" -o "$work/lto_symtab/$compiler-$name-fat.o"
    done
    # Libraries of them: a long member name, two members of one name.
    archiver=${compiler%-gcc}-ar
    cp "$work/coff_reader/$compiler-main.o" "$work/a_member_with_a_long_name.o"
    "$archiver" rcs "$work/archive_reader/$compiler.a" "$work/coff_reader/$compiler-"{mathutil,strutil}.o \
      "$work/a_member_with_a_long_name.o"
    "$archiver" q "$work/archive_reader/$compiler.a" "$work/coff_reader/$compiler-mathutil.o"
    rm "$work/a_member_with_a_long_name.o"
    # A DLL of each target, and a program, for the export-table reader.
    "$compiler" -shared "$root/sample/mathutil.c" -o "$work/pe_exports/$compiler.dll"
    "$compiler" "$root/sample/"*.c -o "$work/pe_exports/$compiler.exe"
  fi
done
# The writer starts from the same objects, and from i686 ones with their
# default unwind tables.
cp "$work"/coff_reader/* "$work/coff_writer/" 2>/dev/null || true
if command -v i686-w64-mingw32-g++ >/dev/null; then
  for source in "$root"/sample/*.c "$root"/tests/fixtures/programs/shapes.cpp; do
    i686-w64-mingw32-g++ -x "$([ "${source##*.}" = cpp ] && echo c++ || echo c)" -O2 -ffunction-sections \
      -fdata-sections -c "$source" -o "$work/coff_writer/unwind-$(basename "$source").o"
  done
fi
# Real compiler output of the rewriter's corpus, where a cross compiler is at hand.
for compiler in i686-w64-mingw32-gcc x86_64-w64-mingw32-gcc; do
  if command -v "$compiler" >/dev/null; then
    "$compiler" -O2 -S "$root/tests/fixtures/secsplit/corpus.c" -o "$work/rewriter/$compiler.s"
    "$compiler" -O0 -fdata-sections -S "$root/tests/fixtures/secsplit/corpus.c" -o "$work/rewriter/$compiler-O0.s"
  fi
done
printf '\t.file\t"a.c"\n\t.section .rdata,"dr"\nLC0:\n\t.ascii "x"\n' > "$work/rewriter/small.s"

status=0
for target in coff_reader coff_writer archive_reader pe_exports lto_symtab rewriter; do
  echo "=== $target: $seconds s"
  if ! "$build/tests/fuzz/${target}_fuzz" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$work/found/" "$work/$target" > "$work/$target.log" 2>&1; then
    status=1
    tail -40 "$work/$target.log" >&2
    cp "$work"/found/* "$root/" 2>/dev/null || true
  fi
  grep -E '^stat::(number_of_executed_units|new_units_added)' "$work/$target.log" || true
done
exit $status
