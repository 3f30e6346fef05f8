#!/bin/bash
# Benchmarks (not tests). Usage: bench/run.sh BUILD_DIR [BASELINE_BUILD_DIR]
#  - the map and marking benchmarks, each in a process of its own;
#  - sectrim over synthetic dumps of about 10 MB and 100 MB (gen_dump), with
#    a dump tool that only prints the pre-made dump and a linker that does
#    nothing: MB/s and peak memory with --dnrm (median of 7 runs), and the
#    time of a run whose object copier takes 2 ms per object (median of 3).
# With a baseline build (an older sectrim), both run here, side by side, one
# run of each in turn, so that a machine that slows down or speeds up meanwhile
# weighs on both alike.
set -euo pipefail
build=$(cd "${1:?build folder}" && pwd)
base=${2:+$(cd "$2" && pwd)}

for filter in BM_StringMapInsertThenFind BM_UnorderedMapInsertThenFind 'BM_Mark/tree:0' 'BM_Mark/tree:1'; do
  "$build/bench/bench_graph" --benchmark_filter="^$filter\$" --benchmark_min_time=2 2>/dev/null | grep BM_ || true
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/run"
ln -s /bin/true "$work/bin/ld-real"
ln -s "$build/bench/sleep_copier" "$work/bin/objcopy"

# measure ROUNDS ARGS...: runs each sectrim of $sectrims once per round, in
# turn, and prints for each "seconds peak_kB" of its median run.
measure() {
  local rounds=$1
  shift
  local i s start end
  for ((i = 0; i < ${#sectrims[@]}; i++)); do : > "$work/results$i"; done
  for ((r = 0; r < rounds; r++)); do
    for ((i = 0; i < ${#sectrims[@]}; i++)); do
      rm -rf "$work/run" && mkdir -p "$work/run"
      ln -sf "${sectrims[$i]}" "$work/bin/ld"
      start=$(date +%s%N)
      /usr/bin/time -f '%M' -o "$work/time" env PATH="$work/bin:$PATH" "$work/bin/ld" "$@" >/dev/null 2>"$work/err" || {
        cat "$work/err" >&2
        return 1
      }
      end=$(date +%s%N)
      echo "$(( (end - start) / 1000 )) $(cat "$work/time")" >> "$work/results$i"
    done
  done
  for ((i = 0; i < ${#sectrims[@]}; i++)); do
    sort -n "$work/results$i" | sed -n "$(( (rounds + 1) / 2 ))p" | awk '{ printf "%.3f %s\n", $1 / 1e6, $2 }'
  done
}

printf '%-9s %-8s %9s %10s %9s %12s %16s\n' dump sectrim "MB" "--dnrm s" "MB/s" "peak MB" "2 ms copier s"
for objects in 240 2400; do
  "$build/bench/gen_dump" "$objects" 100 2 "$work/dump" "$work/list"
  printf '#!/bin/sh\nexec cat %s\n' "$work/dump" > "$work/bin/objdump"
  chmod +x "$work/bin/objdump"
  bytes=$(stat -c %s "$work/dump")
  mapfile -t list < "$work/list"
  objs=()
  for o in "${list[@]}"; do objs+=("$work/$o"); done
  mkdir -p "$work/obj"
  labels=(${base:+before} after)
  sectrims=(${base:+"$base/sectrim"} "$build/sectrim")
  mapfile -t dnrm < <(cd "$work" && measure 7 --dnrm -o "$work/run/p.exe" "${list[@]}")
  mapfile -t strip < <(cd "$work" && measure 3 -o "$work/run/p.exe" "${list[@]}")
  for ((i = 0; i < ${#labels[@]}; i++)); do
    read -r dnrm_s kb <<< "${dnrm[$i]}"
    read -r strip_s _ <<< "${strip[$i]}"
    awk -v o="$objects" -v l="${labels[$i]}" -v b="$bytes" -v d="$dnrm_s" -v kb="$kb" -v s="$strip_s" 'BEGIN {
      printf "%-9s %-8s %9.0f %10.3f %9.0f %12.0f %16.2f\n", o " objs", l, b / 1e6, d, b / 1e6 / d, kb / 1024, s }'
  done
done
