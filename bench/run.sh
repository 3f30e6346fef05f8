#!/bin/bash
# Benchmarks (not tests). Usage: bench/run.sh BUILD_DIR [BASELINE_BUILD_DIR]
#  - the map and marking benchmarks, each in a process of its own;
#  - sectrim over synthetic dumps of about 10 MB and 100 MB (gen_dump), with
#    a dump tool that only prints the pre-made dump and a linker that does
#    nothing: MB/s and peak memory with --dnrm (median of 3 runs), and the
#    time of a run whose object copier takes 2 ms per object.
# With a baseline build (an older sectrim), both run here, side by side.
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

# run LABEL SECTRIM ARGS...: prints "seconds peak_kB" of the median run
measure() {
  local sectrim=$1
  shift
  local results=()
  for _ in 1 2 3; do
    rm -rf "$work/run" && mkdir -p "$work/run"
    ln -sf "$sectrim" "$work/bin/ld"
    /usr/bin/time -f '%e %M' -o "$work/time" env PATH="$work/bin:$PATH" "$work/bin/ld" "$@" >/dev/null 2>"$work/err" || {
      cat "$work/err" >&2
      return 1
    }
    results+=("$(cat "$work/time")")
  done
  printf '%s\n' "${results[@]}" | sort -n | sed -n 2p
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
  for label in ${base:+before} after; do
    sectrim="$build/sectrim"
    [ "$label" = before ] && sectrim="$base/sectrim"
    read -r dnrm_s kb < <(cd "$work" && measure "$sectrim" --dnrm -o "$work/run/p.exe" "${list[@]}")
    read -r strip_s _ < <(cd "$work" && measure "$sectrim" -o "$work/run/p.exe" "${list[@]}")
    awk -v o="$objects" -v l="$label" -v b="$bytes" -v d="$dnrm_s" -v kb="$kb" -v s="$strip_s" 'BEGIN {
      printf "%-9s %-8s %9.0f %10.2f %9.0f %12.0f %16.2f\n", o " objs", l, b / 1e6, d, b / 1e6 / d, kb / 1024, s }'
  done
done
