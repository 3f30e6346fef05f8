#!/bin/bash
# Link time of a large program through sectrim against the plain link, for
# the generated program of bench/gen_sources.sh (N files, default 1000) and
# for the bundled sample, x86_64, -O2 -ffunction-sections -fdata-sections
# with the compiler's default unwind tables. The objects are compiled once
# and kept in the cache folder ($SECTRIM_BENCH_CACHE, default
# /tmp/sectrim-bench-cache). Prints the median of 7 runs of:
#  - the plain link;
#  - the analysis: sectrim with --dnrm and a linker that does nothing
#    (everything before the first copy, and the process itself);
#  - the whole link through sectrim;
#  - the floor: reading every input file of the link once (the objects and
#    the libraries that the linker's -t lists, whole), page cache warm.
# With a baseline build, both sectrims run here, one run of each in turn.
# Usage: bench/big_link.sh BUILD_DIR [BASELINE_BUILD_DIR] [N]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?build folder}" && pwd)
base=${2:+$(cd "$2" && pwd)}
n=${3:-1000}
triplet=x86_64-w64-mingw32
flags=(-O2 -ffunction-sections -fdata-sections)
cache=${SECTRIM_BENCH_CACHE:-/tmp/sectrim-bench-cache}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source "$root/bench/common.sh"

# The generated program, compiled once per generator, count and compiler.
objdir=$(generated_objects "$root" "$cache" gen "$n")
declare -A sets
sets[generated]=$(ls "$objdir"/src/*.o | sort -V | tr '\n' ' ')
mkdir -p "$work/sample"
for f in main mathutil strutil table; do
  "$triplet-gcc" "${flags[@]}" -c "$root/sample/$f.c" -o "$work/sample/$f.o"
done
sets[sample]=$(ls "$work"/sample/*.o | tr '\n' ' ')

# Reads every file once.
read_all() { cat "$@" >/dev/null; }

printf '%-10s %-8s %8s %10s %9s %12s %12s %7s\n' program sectrim objects "plain ms" "floor ms" "analysis ms" "sectrim ms" ratio
for program in generated sample; do
  read -r -a objects <<< "${sets[$program]}"
  plain=$(median_ms 7 "$triplet-gcc" "${objects[@]}" -o "$work/plain.exe")
  mapfile -t inputs < <("$triplet-gcc" "${objects[@]}" -o "$work/plain.exe" -Wl,-t 2>&1 | sed -E 's/\(.*\)$//' |
    while read -r f; do [ -f "$f" ] && readlink -f "$f"; done | sort -u)
  floor=$(median_ms 7 read_all "${inputs[@]}")
  for label in ${base:+before} after; do
    bin=$build
    [ "$label" = before ] && bin=$base
    wrapper=$("$root/tools/mingw-wrap" --bin "$bin" "$triplet" "$work/wrap-$label")
    analysis=$(median_ms 7 "$triplet-gcc" "${objects[@]}" -o "$work/a.exe" -wrapper "$wrapper" \
      -Wl,--dnrm -Wl,--linker -Wl,/bin/true)
    trimmed=$(median_ms 7 "$triplet-gcc" "${objects[@]}" -o "$work/trimmed.exe" -wrapper "$wrapper")
    awk -v p="$program" -v l="$label" -v n="${#objects[@]}" -v a="$plain" -v f="$floor" -v s="$analysis" -v b="$trimmed" \
      'BEGIN { printf "%-10s %-8s %8d %10d %9d %12d %12d %7.2f\n", p, l, n, a, f, s, b, b / a }'
  done
done
