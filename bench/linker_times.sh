#!/bin/bash
# Either final linker behind sectrim, against the linkers alone, in one run:
# for googletest's samples (-static, googletest as a static library) and the
# generated program of bench/gen_sources.sh (N files, default 1000), x86_64,
# -O2 -ffunction-sections -fdata-sections, default unwind tables. Prints the
# median of 7 interleaved runs of each link through gcc and the stripped
# size: the plain GNU ld link, lld --gc-sections alone, secsplit+sectrim with
# GNU ld and with lld. Then, for the same links, sectrim's own analysis
# (sectrim run directly on the linker's arguments with --dnrm and a linker
# that does nothing) beside the floor (reading every input of the link once,
# page cache warm), and the bundled sample through sectrim with either
# linker against its plain link with that linker.
# sectrim keeps its library copies in a cache folder of this run's own: the
# first link of each variant (the one measured for size) fills it, and the
# timed ones find their copies kept, as a relink does; the sample is also
# timed with nothing kept. Objects are compiled once into
# $SECTRIM_BENCH_CACHE (default /tmp/sectrim-bench-cache).
# Usage: bench/linker_times.sh BUILD_DIR [N]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?build folder}" && pwd)
n=${2:-1000}
source "$root/bench/common.sh"
bench_workspace
gxx=$triplet-g++-posix  # googletest needs std::mutex: the POSIX thread model
# $work/capture writes the linker's arguments to $work/ld-args, links nothing.
link_setup "$root" "$build" "$work"

# Compiles sources into FOLDER/plain and FOLDER/split (through secsplit) once
# per source set and compiler. Usage: compile_once FOLDER DRIVER ARGS -- SOURCES
compile_once() {
  local folder=$1 driver=$2 args=() source
  shift 2
  while [ "$1" != -- ]; do args+=("$1"); shift; done
  shift
  [ -f "$folder/done" ] && return
  rm -rf "$folder"
  mkdir -p "$folder/plain" "$folder/split"
  for source in "$@"; do
    printf '%s\0' "$source"
  done | xargs -0 -P "$(nproc)" -I{} sh -c 'src=$1; shift; b=$(basename "${src%.*}"); '"$driver"' "$@" -c "$src" -o "'"$folder"'/plain/$b.o" &&
      '"$driver"' "$@" -wrapper "'"$wrap_bfd"'" -c "$src" -o "'"$folder"'/split/$b.o"' sh {} "${args[@]}"
  touch "$folder/done"
}

declare -A link_args
rows=()
key=$( (cat "$root/bench/gen_sources.sh"; echo "$n ${flags[*]}"; "$triplet-gcc" --version) | md5sum | cut -c1-12)
gen="$cache/lt-gen-$n-$key"
if [ ! -f "$gen/obj/done" ]; then
  echo "compiling $n generated sources into $gen (once)"
  rm -rf "$gen"
  "$root/bench/gen_sources.sh" "$n" "$gen/src"
fi
compile_once "$gen/obj" "$triplet-gcc" "${flags[@]}" -- "$gen"/src/*.c
rows+=(generated)
driver_generated=$triplet-gcc
objects_generated=$gen/obj
link_args[generated]=""

gtest=/usr/src/googletest/googletest
if [ -d "$gtest" ] && command -v $gxx >/dev/null; then
  key=$( (echo "${flags[*]}"; $gxx --version; ls -l "$gtest/src") | md5sum | cut -c1-12)
  gt="$cache/lt-gtest-$key"
  if [ ! -f "$gt/tests/done" ]; then
    echo "compiling googletest into $gt (once)"
    gtest_sources "$gtest"
    library=("${gtest_library[@]}")
    compile_once "$gt/lib" $gxx "${flags[@]}" -I"$gtest/include" -I"$gtest" -- "${library[@]}"
    rm -f "$gt/libgtest.a"
    $triplet-ar rcs "$gt/libgtest.a" "$gt"/lib/plain/*.o
    tests=("${gtest_tests[@]}")
    compile_once "$gt/tests" $gxx "${flags[@]}" -I"$gtest/include" -- "${tests[@]}"
  fi
  rows+=(googletest)
  driver_googletest=$gxx
  objects_googletest=$gt/tests
  link_args[googletest]="-L$gt -lgtest -static"
else
  echo "(googletest's sources or $gxx are missing: no googletest row)"
fi

variants=("plain GNU ld" "lld --gc-sections" "secsplit+sectrim" "secsplit+sectrim+lld")
# Links PROGRAM the way VARIANT says into $work/out.exe.
link() {
  local program=$1 variant=$2 driver objects extra=() args
  driver=driver_$program
  objects=objects_$program
  read -r -a args <<<"${link_args[$program]}"
  case $variant in
    "plain GNU ld") set -- "${!objects}"/plain/*.o ;;
    "lld --gc-sections") set -- "${!objects}"/plain/*.o; extra=(-wrapper "$work/lld-alone" -Wl,--gc-sections) ;;
    "secsplit+sectrim") set -- "${!objects}"/split/*.o; extra=(-wrapper "$wrap_bfd") ;;
    "secsplit+sectrim+lld") set -- "${!objects}"/split/*.o; extra=(-wrapper "$wrap_lld") ;;
  esac
  "${!driver}" "$@" "${args[@]}" -o "$work/out.exe" "${extra[@]}"
}

now_ms() { clock_ns; echo $((REPLY / 1000000)); }

echo "x86_64, ${flags[*]}; median of 7 runs, the variants of a program in turn"
printf '%-11s %-22s %9s %10s %12s %12s\n' program link "link ms" "stripped" "vs plain ld" "vs lld --gc"
for program in "${rows[@]}"; do
  declare -A times=() sizes=()
  for variant in "${variants[@]}"; do
    link "$program" "$variant"
    $triplet-strip --strip-all -o "$work/stripped.exe" "$work/out.exe"
    sizes[$variant]=$(stat -c %s "$work/stripped.exe")
  done
  for _ in 1 2 3 4 5 6 7; do
    for variant in "${variants[@]}"; do
      start=$(now_ms)
      link "$program" "$variant"
      times[$variant]+="$(($(now_ms) - start)) "
    done
  done
  declare -A median_of=()
  for variant in "${variants[@]}"; do
    # shellcheck disable=SC2086
    median_of[$variant]=$(median ${times[$variant]})
  done
  for variant in "${variants[@]}"; do
    awk -v p="$program" -v v="$variant" -v t="${median_of[$variant]}" -v s="${sizes[$variant]}" \
      -v a="${median_of[plain GNU ld]}" -v l="${median_of[lld --gc-sections]}" \
      'BEGIN { printf "%-11s %-22s %9d %10d %11.2fx %11.2fx\n", p, v, t, s, t / a, t / l }'
  done
  unset times sizes median_of
done

# sectrim's own analysis beside the floor, on the linker's arguments as gcc
# gives them (GNU ld's: the library search then asks nothing of lld).
echo
printf '%-11s %10s %12s %7s\n' program "floor ms" "analysis ms" ratio
read_all() { cat "$@" >/dev/null; }
for program in "${rows[@]}"; do
  driver=driver_$program
  objects=objects_$program
  read -r -a args <<<"${link_args[$program]}"
  "${!driver}" "${!objects}"/plain/*.o "${args[@]}" -o "$work/out.exe" -wrapper "$work/capture"
  mapfile -t ld_args <"$work/ld-args"
  mapfile -t inputs < <("${!driver}" "${!objects}"/plain/*.o "${args[@]}" -o "$work/out.exe" -Wl,-t 2>&1 |
    sed -E 's/\(.*\)$//' | while read -r f; do [ -f "$f" ] && readlink -f "$f"; done | sort -u)
  floor=() analysis=()
  for _ in 1 2 3 4 5 6 7; do
    start=$(now_ms); read_all "${inputs[@]}"; floor+=($(($(now_ms) - start)))
    start=$(now_ms)
    PATH="${wrap_bfd%/*}:$PATH" "${wrap_bfd%/*}/ld" "${ld_args[@]}" --dnrm --linker /bin/true >/dev/null
    analysis+=($(($(now_ms) - start)))
  done
  awk -v p="$program" -v f="$(median "${floor[@]}")" -v a="$(median "${analysis[@]}")" \
    'BEGIN { printf "%-11s %10d %12d %6.2fx\n", p, f, a, a / f }'
done

# The bundled sample through sectrim against its plain link, per linker.
echo
mkdir -p "$work/sample"
for f in main mathutil strutil table; do
  "$triplet-gcc" "${flags[@]}" -c "$root/sample/$f.c" -o "$work/sample/$f.o"
done
printf '%-8s %10s %12s %7s %20s %7s\n' linker "plain ms" "sectrim ms" ratio "nothing kept ms" ratio
for linker in bfd lld; do
  plain=() trimmed=() cold=()
  plain_extra=()
  [ $linker = lld ] && plain_extra=(-wrapper "$work/lld-alone")
  wrapper=$wrap_bfd
  [ $linker = lld ] && wrapper=$wrap_lld
  for _ in 1 2 3 4 5 6 7; do
    start=$(now_ms); "$triplet-gcc" "$work"/sample/*.o -o "$work/out.exe" "${plain_extra[@]}"
    plain+=($(($(now_ms) - start)))
    start=$(now_ms); "$triplet-gcc" "$work"/sample/*.o -o "$work/out.exe" -wrapper "$wrapper"
    trimmed+=($(($(now_ms) - start)))
    start=$(now_ms); SECTRIM_CACHE_DIR= "$triplet-gcc" "$work"/sample/*.o -o "$work/out.exe" -wrapper "$wrapper"
    cold+=($(($(now_ms) - start)))
  done
  awk -v l="$linker" -v a="$(median "${plain[@]}")" -v b="$(median "${trimmed[@]}")" -v c="$(median "${cold[@]}")" \
    'BEGIN { printf "%-8s %10d %12d %6.2fx %20d %6.2fx\n", l, a, b, b / a, c, c / a }'
done
