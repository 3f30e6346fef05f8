#!/bin/bash
# Benchmarks (not tests). Usage: bench/run.sh BUILD_DIR [SCALE...]
#  - the map and marking benchmarks, each in a process of its own;
#  - sectrim over synthetic dumps of 20000 objects with 50 sections per
#    object times each SCALE (default 1 and 10), against a dump tool that only
#    prints the pre-made dump, a linker and an object copier that do nothing.
set -euo pipefail
build=$(cd "${1:?build folder}" && pwd)
shift
scales=("${@:-1}")
[ $# -eq 0 ] && scales=(1 10)

for filter in BM_StringMapInsertThenFind BM_UnorderedMapInsertThenFind 'BM_Mark/tree:0' 'BM_Mark/tree:1'; do
  "$build/bench/bench_graph" --benchmark_filter="^$filter\$" --benchmark_min_time=2 2>/dev/null | grep BM_
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/run"
ln -s "$build/sectrim" "$work/bin/ld"
ln -s /bin/true "$work/bin/ld-real"
ln -s /bin/true "$work/bin/objcopy"
for scale in "${scales[@]}"; do
  per_object=$((50 * scale))
  "$build/bench/gen_dump" 20000 "$per_object" 3 "$work/dump" "$work/list"
  printf '#!/bin/sh\nexec cat %s\n' "$work/dump" > "$work/bin/objdump"
  chmod +x "$work/bin/objdump"
  bytes=$(stat -c %s "$work/dump")
  sections=$(grep -c '^ *[0-9]* \.[a-z]*[$.]' "$work/dump" || true)
  relocations=$(grep -c '^[0-9a-f]\{8\} ' "$work/dump" || true)
  for mode in --dnrm strip; do
    extra=()
    [ "$mode" = --dnrm ] && extra=(--dnrm)
    mapfile -t objects < "$work/list"
    /usr/bin/time -f '%e %M' -o "$work/time" env PATH="$work/bin:$PATH" \
      "$work/bin/ld" "${extra[@]}" -o "$work/run/p.exe" "${objects[@]}"
    read -r seconds kb < "$work/time"
    wc_seconds=$( { /usr/bin/time -f '%e' wc -l "$work/dump" >/dev/null; } 2>&1 )
    awk -v s="$scale" -v m="$mode" -v b="$bytes" -v sec="$sections" -v rel="$relocations" -v t="$seconds" \
        -v kb="$kb" -v wc="$wc_seconds" 'BEGIN {
      printf "scale %sx %-7s dump %.0f MB, %d per-item sections, %d relocations: %.2f s, %.0f MB/s, peak %.0f MB (wc -l: %.2f s)\n",
             s, m, b / 1e6, sec, rel, t, b / 1e6 / t, kb / 1024, wc }'
  done
done
