#!/bin/bash
# LTO builds through sectrim against LTO alone: minizip (zlib's sources from
# Debian's binutils-source package, or as tools/demo.sh fetched them) and
# googletest's samples 1 to 8 with googletest as an LTO static library
# (gcc-ar, -static), x86_64 and i686, compiled -flto -Os (and -flto -O2)
# -ffunction-sections -fdata-sections. Stripped bytes and link times of
# LTO alone with --gc-sections (GNU ld and its plugin) and through the
# wrappers with GNU ld and lld behind sectrim, whether each ran the same
# under wine (x86_64), and whether sectrim fell back.
# Usage: bench/lto_sizes.sh BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/common.sh"
build=$(cd "${1:?build folder}" && pwd)
bench_workspace
find_programs "$root" "$work"
gtest=/usr/src/googletest/googletest

# Compiles SOURCES... into FOLDER with CC and the flags; objects in `objects`.
compile_all() {
  local cc=$1 folder=$2
  shift 2
  mkdir -p "$folder"
  objects=()
  local source
  for source in "$@"; do
    local object="$folder/$(basename "${source%.*}").o"
    "$cc" "${flags[@]}" -c "$source" -o "$object"
    objects+=("$object")
  done
}

# One row: a link's stripped size, its time, whether it ran as the plain
# one did, and sectrim's first line, if any.
row() {
  local label=$1 exe=$2 ms=$3 said=$4 reference=$5
  if [ ! -f "$exe" ]; then
    printf '  %-34s %9s %7d ms  %-4s %s\n' "$label" failed "$ms" - "$(head -1 <<<"$said")"
    return
  fi
  strip -o "$exe.stripped" "$exe" 2>/dev/null || "${triplet}-strip" -o "$exe.stripped" "$exe"
  local same=-
  if [ "$triplet" = x86_64-w64-mingw32 ] && command -v wine >/dev/null; then
    same=no
    [ "$(cd "$work" && WINEDEBUG=-all wine "$exe" 2>/dev/null | tr -d '\r' | sed -E 's/ \([0-9]+ ms( total)?\)//')" = "$reference" ] && same=yes
  fi
  printf '  %-34s %9d %7d ms  %-4s %s\n' "$label" "$(stat -c %s "$exe.stripped")" "$ms" "$same" "$(head -1 <<<"$said")"
}

run_ref() {
  [ "$triplet" = x86_64-w64-mingw32 ] && command -v wine >/dev/null || return 0
  (cd "$work" && WINEDEBUG=-all wine "$1" 2>/dev/null | tr -d '\r' | sed -E 's/ \([0-9]+ ms( total)?\)//')
}

for triplet in x86_64-w64-mingw32 i686-w64-mingw32; do
  bfd=$("$root/tools/mingw-wrap" --bin "$build" "$triplet" "$work/wrap-bfd-$triplet")
  lld=$("$root/tools/mingw-wrap" --bin "$build" --linker lld "$triplet" "$work/wrap-lld-$triplet" 2>/dev/null || true)
  for opt in -Os -O2; do
    flags=(-flto "$opt" -ffunction-sections -fdata-sections)
    declare -A inputs=() extra=()
    if [ -n "${programs[minizip]:-}" ]; then
      z=$(ls -d "$work"/binutils-*/zlib)
      flags+=(-I"$z")
      # shellcheck disable=SC2086
      compile_all "$triplet-gcc" "$work/$triplet$opt/minizip" ${programs[minizip]}
      inputs[minizip]="${objects[*]}"
    fi
    if [ -d "$gtest" ]; then
      gtest_sources "$gtest"
      flags+=(-I"$gtest/include" -I"$gtest")
      compile_all "$triplet-g++-posix" "$work/$triplet$opt/gtest" "${gtest_library[@]}" 2>/dev/null
      rm -f "$work/libgtest-$triplet$opt.a"
      "$triplet-gcc-ar" rcs "$work/libgtest-$triplet$opt.a" "${objects[@]}"
      compile_all "$triplet-g++-posix" "$work/$triplet$opt/tests" "${gtest_tests[@]}"
      inputs[googletest]="${objects[*]}"
      extra[googletest]="$work/libgtest-$triplet$opt.a -static"
    fi
    for program in "${!inputs[@]}"; do
      driver=$triplet-gcc
      [ "$program" = googletest ] && driver=$triplet-g++-posix
      echo "== $program, $triplet, -flto $opt"
      # shellcheck disable=SC2086
      link=(${inputs[$program]} ${extra[$program]:-})
      clock_ns; start=$REPLY
      if ! "$driver" "${flags[@]}" "${link[@]}" -o "$work/lto.exe" -Wl,--gc-sections >"$work/lto.log" 2>&1; then
        echo "  LTO alone failed: $(grep -m1 -E 'internal compiler error|error:' "$work/lto.log")"
        continue
      fi
      clock_ns; ms=$(((REPLY - start) / 1000000))
      reference=$(run_ref "$work/lto.exe")
      row "LTO alone, --gc-sections" "$work/lto.exe" "$ms" "" "$reference"
      for way in bfd lld; do
        [ "$way" = lld ] && [ -z "$lld" ] && continue
        wrapper=$bfd
        [ "$way" = lld ] && wrapper=$lld
        rm -f "$work/$way.exe"
        clock_ns; start=$REPLY
        said=$("$driver" "${flags[@]}" "${link[@]}" -o "$work/$way.exe" -wrapper "$wrapper" 2>&1 >/dev/null |
          grep -E '^sectrim' || true)
        clock_ns; ms=$(((REPLY - start) / 1000000))
        row "through sectrim, $way behind" "$work/$way.exe" "$ms" "$said" "$reference"
      done
    done
  done
done
