#!/bin/bash
# The main job: builds sectrim and secsplit, then builds the bundled sample
# program for both MinGW targets, once plainly and once through the wrapper
# tool chain, and shows what was removed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/setup-deps.sh"
for tool in i686-w64-mingw32-gcc x86_64-w64-mingw32-gcc; do
  if ! command -v "$tool" >/dev/null; then
    echo "demo: $tool is needed (package gcc-mingw-w64-${tool%%-*}); install it and run again" >&2
    exit 1
  fi
done

build="$root/build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target sectrim secsplit >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
common=(-O2 -ffunction-sections -fdata-sections)
sources=(main mathutil strutil table)

echo "Sample program: ${sources[*]/%/.c} (sample/), compiled with ${common[*]}"
echo "(i686 also with -fno-asynchronous-unwind-tables; x86_64 with its default unwind tables)"
echo
# The image's sections, summed (the symbol table, which -s or strip takes
# out, left aside).
image_bytes() {
  "$1-objdump" -h "$2" | awk '$1 ~ /^[0-9]+$/ { print $3 }' | while read -r hex; do echo $((16#$hex)); done |
    awk '{ sum += $1 } END { print sum }'
}
printf '%-8s %12s %14s %17s %15s %16s\n' target "plain image" "trimmed image" "sections removed" "bytes removed" \
  "ident sections"
for target in i686 x86_64; do
  triplet=$target-w64-mingw32
  flags=("${common[@]}")
  [ "$target" = i686 ] && flags+=(-fno-asynchronous-unwind-tables)
  wrapper=$("$root/tools/mingw-wrap" --bin "$build" "$triplet" "$work/wrap-$target")
  mkdir -p "$work/$target"
  cd "$work/$target"
  for source in "${sources[@]}"; do
    "$triplet-gcc" "${flags[@]}" -c "$root/sample/$source.c" -o "$source.o" -wrapper "$wrapper"
  done
  "$triplet-gcc" "${flags[@]}" "$root"/sample/*.c -o plain.exe
  "$triplet-gcc" "${sources[@]/%/.o}" -o trimmed.exe -wrapper "$wrapper" -Wl,--ddis,--dsum > report.txt 2> summary.txt
  # "sectrim: removed N sections (B bytes) and K compiler ident sections (...)"
  read -r sections bytes ident < <(sed -E 's/.*removed ([0-9]+) sections \(([0-9]+) bytes\) and ([0-9]+) compiler.*/\1 \2 \3/' summary.txt)
  printf '%-8s %12s %14s %17s %15s %16s\n' "$target" "$(image_bytes "$triplet" plain.exe)" \
    "$(image_bytes "$triplet" trimmed.exe)" "$sections" "$bytes" "$ident"
done
echo
echo "sectrim --dsum of the two links:"
cat "$work/i686/summary.txt" "$work/x86_64/summary.txt"
echo
echo "Discarded sections of the x86_64 link (sectrim --ddis; the objects of the"
echo "sample and the start-up objects of the tool chain):"
cat "$work/x86_64/report.txt"

echo
if command -v wine >/dev/null; then
  export WINEPREFIX="$work/wine" WINEDEBUG=-all
  cd "$work/x86_64"
  set +e
  wine plain.exe > plain.out 2>/dev/null; plain_status=$?
  wine trimmed.exe > trimmed.out 2>/dev/null; trimmed_status=$?
  set -e
  wineserver -k 2>/dev/null || true
  echo "x86_64 under wine, trimmed executable (exit status $trimmed_status):"
  cat trimmed.out
  if cmp -s plain.out trimmed.out && [ "$plain_status" = "$trimmed_status" ]; then
    echo "=> same output and exit status as the plain executable."
  else
    echo "=> DIFFERENT from the plain executable (exit status $plain_status):" >&2
    cat plain.out >&2
    exit 1
  fi
else
  echo "wine is not installed: the x86_64 executables were not run."
fi
