#!/bin/bash
# Links of many objects, sectrim against the linkers alone, in one run: the
# program of bench/gen_sources.sh at 1,000, 5,000 and 20,000 objects (or the
# sizes given), x86_64, -O2 -ffunction-sections -fdata-sections, half of its
# functions unreachable. For each size it prints the median of 7
# interleaved links of each way (plain GNU ld, lld --gc-sections, sectrim
# with GNU ld, sectrim with lld), then:
#   - sectrim+lld against lld --gc-sections, sectrim+GNU ld against plain GNU ld;
#   - sectrim's analysis (--dnrm, a linker that does nothing) against the
#     floor of reading every input of the link once;
#   - the time sectrim spends after its linker has exited (from the end the
#     linker's shell notes to the end sectrim's shell notes), against the link;
#   - the peak memory of sectrim and lld together against lld alone (the sum
#     of their proportional set sizes, bench/peak_memory.py).
# Objects are compiled once into $SECTRIM_BENCH_CACHE (default
# /tmp/sectrim-bench-cache). Usage: bench/scale.sh BUILD_DIR [N...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?build folder}" && pwd)
shift
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1000 5000 20000)
source "$root/bench/common.sh"
bench_workspace
link_setup "$root" "$build" "$work"
# Wrapper folders whose real linker is timed: when it has its command and
# when it ends, in ns since the epoch. lld started ahead reads its command
# from a pipe: the shell takes it whole first, then runs lld on it, so that
# lld's own work on the trimmed inputs is timed alone. The shell and its
# clocks cost a link some milliseconds, so the link times come from the
# untimed folders.
for flavor in bfd lld; do
  folder=$work/timed-$flavor
  linker=()
  [ $flavor = bfd ] || linker=(--linker lld)
  "$root/tools/mingw-wrap" --bin "$build" "${linker[@]}" "$triplet" "$folder" >/dev/null
  real=$(readlink "$folder/ld-real")
  rm "$folder/ld-real"
  # sectrim tells lld by the name of the file its linker name leads to.
  script=$folder/timed-ld
  [ $flavor = bfd ] || script=$folder/timed-ld.lld
  ln -s "$script" "$folder/ld-real"
  # Its clocks are bash's own: a clock that is a process of its own would
  # count its start as the link's.
  cat >"$script" <<SCRIPT
#!/bin/bash
stamp() { local t=\$EPOCHREALTIME; echo "\${t/[.,]/}000" >"\$1"; }
if [ \$# -eq 3 ] && [ "\${3#@/dev/fd/}" != "\$3" ]; then
  cat "\${3#@}" >"$work/command.rsp"
  stamp "$work/linker-start"
  "$real" "\$1" "\$2" "@$work/command.rsp"
else
  stamp "$work/linker-start"
  "$real" "\$@"
fi
status=\$?
stamp "$work/linker-end"
exit \$status
SCRIPT
  chmod +x "$script"
  # sectrim itself under a shell that notes when it ends, by the name it
  # had (it takes its tools' names from it).
  sectrim=$(readlink "$folder/ld")
  rm "$folder/ld"
  cat >"$folder/ld" <<SCRIPT
#!/bin/bash
(exec -a "\$0" "$sectrim" "\$@")
status=\$?
t=\$EPOCHREALTIME
echo "\${t/[.,]/}000" >"$work/sectrim-end"
exit \$status
SCRIPT
  chmod +x "$folder/ld"
done
echo "($(nproc) processors)"

variants=("plain GNU ld" "lld --gc-sections" "sectrim+GNU ld" "sectrim+lld")
# Usage: link VARIANT [timed]
link() {
  local variant=$1 bfd=$wrap_bfd lld=$wrap_lld
  [ $# -lt 2 ] || { bfd=$work/timed-bfd/gcc-wrapper; lld=$work/timed-lld/gcc-wrapper; }
  case $variant in
    "plain GNU ld") $triplet-gcc "$objects"/*.o -o "$work/out.exe" ;;
    "lld --gc-sections") $triplet-gcc "$objects"/*.o -o "$work/out.exe" -wrapper "$work/lld-alone" -Wl,--gc-sections ;;
    "sectrim+GNU ld") $triplet-gcc "$objects"/*.o -o "$work/out.exe" -wrapper "$bfd" ;;
    "sectrim+lld") $triplet-gcc "$objects"/*.o -o "$work/out.exe" -wrapper "$lld" ;;
  esac
}

for n in "${sizes[@]}"; do
  objects=$(generated_objects "$root" "$cache" gen "$n")/src
  declare -A times=() after=() own=()
  for variant in "${variants[@]}"; do link "$variant"; done  # the kept copies made
  for _ in 1 2 3 4 5 6 7; do
    for variant in "${variants[@]}"; do
      clock_ns; start=$REPLY
      link "$variant"
      clock_ns; end=$REPLY
      times[$variant]+="$(((end - start) / 1000000)) "
    done
    for variant in "sectrim+GNU ld" "sectrim+lld"; do
      link "$variant" timed
      after[$variant]+="$((($(cat "$work/sectrim-end") - $(cat "$work/linker-end")) / 1000)) "  # µs
      own[$variant]+="$((($(cat "$work/linker-end") - $(cat "$work/linker-start")) / 1000000)) "
    done
  done
  declare -A ms=()
  for variant in "${variants[@]}"; do
    # shellcheck disable=SC2086
    ms[$variant]=$(median ${times[$variant]})
  done
  echo
  echo "== $n objects: link ms (median of 7)"
  for variant in "${variants[@]}"; do printf '  %-20s %8d\n' "$variant" "${ms[$variant]}"; done
  awk -v a="${ms[sectrim+lld]}" -v b="${ms[lld --gc-sections]}" -v c="${ms[sectrim+GNU ld]}" -v d="${ms[plain GNU ld]}" \
    'BEGIN { printf "  sectrim+lld / lld --gc-sections   %5.2fx\n  sectrim+GNU ld / plain GNU ld    %5.2fx\n", a / b, c / d }'
  for variant in "sectrim+GNU ld" "sectrim+lld"; do
    # shellcheck disable=SC2086
    awk -v v="$variant" -v t="$(median ${after[$variant]})" -v l="${ms[$variant]}" \
      'BEGIN { printf "  %-20s after its linker: %.1f ms, %.1f%% of the link\n", v, t / 1000, 100 * t / 1000 / l }'
  done
  # The analysis beside the floor of reading every input once.
  $triplet-gcc "$objects"/*.o -o "$work/out.exe" -wrapper "$work/capture"
  mapfile -t ld_args <"$work/ld-args"
  mapfile -t inputs < <($triplet-gcc "$objects"/*.o -o "$work/out.exe" -Wl,-t 2>&1 | sed -E 's/\(.*\)$//' |
    while read -r f; do [ -f "$f" ] && readlink -f "$f"; done | sort -u)
  floor=() analysis=()
  for _ in 1 2 3 4 5 6 7; do
    clock_ns; start=$REPLY; cat "${inputs[@]}" >/dev/null; clock_ns; floor+=($(((REPLY - start) / 1000000)))
    clock_ns; start=$REPLY
    PATH="$work/wrap-bfd:$PATH" "$work/wrap-bfd/ld" "${ld_args[@]}" --dnrm --linker /bin/true >/dev/null
    clock_ns; analysis+=($(((REPLY - start) / 1000000)))
  done
  awk -v f="$(median "${floor[@]}")" -v a="$(median "${analysis[@]}")" \
    'BEGIN { printf "  analysis %d ms, reading every input once %d ms: %.2fx\n", a, f, a / f }'
  # The least a link through sectrim can take: every input read once, then
  # lld's own work on the trimmed inputs.
  # shellcheck disable=SC2086
  awk -v f="$(median "${floor[@]}")" -v o="$(median ${own[sectrim+lld]})" -v l="${ms[lld --gc-sections]}" \
    'BEGIN { printf "  floor of sectrim+lld: reading every input once %d ms + lld on the trimmed inputs %d ms = %.2fx lld --gc-sections\n", f, o, (f + o) / l }'
  # Peak memory, together.
  peak() { "$root/bench/peak_memory.py" "$@" 2>&1 >/dev/null | sed -n 's/^peak-pss-kib //p' | tail -1; }
  alone=$(peak $triplet-gcc "$objects"/*.o -o "$work/out.exe" -wrapper "$work/lld-alone" -Wl,--gc-sections)
  together=$(peak $triplet-gcc "$objects"/*.o -o "$work/out.exe" -wrapper "$wrap_lld")
  awk -v a="$alone" -v t="$together" \
    'BEGIN { printf "  peak memory: sectrim and lld %d MiB, lld --gc-sections %d MiB: %.2fx\n", t / 1024, a / 1024, t / a }'
  unset times after own ms
done
