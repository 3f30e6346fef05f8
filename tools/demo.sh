#!/bin/bash
# The main job: builds sectrim and secsplit, then links three x86_64
# programs built with the compilers' default flags (-O2 -ffunction-sections
# -fdata-sections, unwind tables on) eight ways, and shows for each link the
# stripped executable's size against the plain link, its link time, and
# whether the program does what the plain build does:
#   - the bundled sample (sample/), with what sectrim took out of it;
#   - minizip, zlib's zip tool (C, 19 objects; the zlib sources that Debian's
#     binutils-source package ships, fetched without installing anything);
#   - googletest's samples 1 to 8 with googletest as a static library (C++,
#     12 objects and a library of 9; Debian's googletest package).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# The program lists it shares with the benchmarks.
source "$root/bench/common.sh"
# One line per step, so that a long step is seen to be one.
step() { echo "-- $*"; }
step "checking the packages the demo needs"
"$root/tools/setup-deps.sh" demo
triplet=x86_64-w64-mingw32
if ! command -v $triplet-gcc >/dev/null; then
  echo "demo: $triplet-gcc is needed (package gcc-mingw-w64-x86-64); install it and run again" >&2
  exit 1
fi
source "$root/tools/jobs.sh"
jobs=$(job_count)

build="$root/build-demo"
step "building sectrim and secsplit (Release, in build-demo/)"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target sectrim secsplit >/dev/null

work=$(mktemp -d)
# sectrim keeps its library copies between links in a folder of the demo's
# own: the first link of each way fills it, the timed ones are relinks.
export SECTRIM_CACHE_DIR="$work/kept"
cleanup() {
  if [ -d "$work/wine" ] && command -v wineserver >/dev/null; then
    WINEPREFIX="$work/wine" wineserver -k 2>/dev/null || true
    # wine's server folder for the prefix lives outside it, named after the
    # prefix folder's device and inode: /tmp/wine-XXXXXX/server-DEV-INODE.
    local server folder
    server=$(printf 'server-%x-%x' "$(stat -c %d "$work/wine")" "$(stat -c %i "$work/wine")")
    for folder in /tmp/wine-* "${TMPDIR:-/tmp}"/wine-*; do
      [ -d "$folder/$server" ] || continue
      rm -rf "${folder:?}/$server"
      rmdir "$folder" 2>/dev/null || true
    done
  fi
  rm -rf "$work"
}
trap cleanup EXIT
wrapper=$("$root/tools/mingw-wrap" --bin "$build" "$triplet" "$work/wrap")
flags=(-O2 -ffunction-sections -fdata-sections)

# lld through gcc's -wrapper: Debian's gcc ignores -fuse-ld=lld.
lld=
if command -v ld.lld >/dev/null; then
  lld="$work/lld-wrapper"
  printf '#!/bin/sh\nprogram=$1\nshift\ncase "${program##*/}" in\n  collect2) exec ld.lld "$@" ;;\n  *) exec "$program" "$@" ;;\nesac\n' >"$lld"
  chmod +x "$lld"
fi
# The wrapper folder with lld behind sectrim.
wrapper_lld=
if [ -n "$lld" ]; then
  wrapper_lld=$("$root/tools/mingw-wrap" --bin "$build" --linker lld "$triplet" "$work/wrap-lld" 2>/dev/null) || wrapper_lld=
fi
run=
if command -v wine >/dev/null; then
  export WINEPREFIX="$work/wine" WINEDEBUG=-all
  run=wine
fi

# Compiles the sources given after "--" into FOLDER with DRIVER and the
# arguments before "--", several at once.
compile() {
  local folder=$1 driver=$2
  shift 2
  local args=()
  while [ "$1" != -- ]; do args+=("$1"); shift; done
  shift
  mkdir -p "$folder"
  local pids=() source
  for source in "$@"; do
    "$driver" "${args[@]}" -c "$source" -o "$folder/$(basename "${source%.*}").o" &
    pids+=($!)
    if [ ${#pids[@]} -ge "$jobs" ]; then
      wait "${pids[0]}"
      pids=("${pids[@]:1}")
    fi
  done
  for source in "${pids[@]}"; do wait "$source"; done
}

# Runs "$@" five times, quietly; prints "MEDIAN MIN MAX", wall times in ms.
quietly() { "$@" 2>/dev/null; }
time_ms() { run_times_ms 5 quietly "$@"; }

# A bar for SIZE on a scale from the smallest size (one mark) to the largest
# (40 marks): the differences show, not the sizes.
bar() {
  local size=$1 least=$2 most=$3 width=1 out=
  [ "$most" -gt "$least" ] && width=$((1 + (size - least) * 39 / (most - least)))
  for _ in $(seq "$width"); do out+='#'; done
  printf '%-40s' "$out"
}

# The links that do without sectrim: the peers a verdict compares with.
is_peer() { case $1 in plain | "ld --gc-sections" | "lld --gc-sections") return 0 ;; esac; return 1; }

programs_done=0
programs_total=3
verdicts=()

# Links PROGRAM eight ways (six without lld) and prints its table. The objects are in
# $work/PROGRAM/plain and $work/PROGRAM/split (through secsplit); `driver`,
# `link_args` (after the objects) and the function `check EXE` (prints what
# the program does) come from the caller.
show() {
  local program=$1 title=$2 name=${3:-$1}
  local plain_objects=("$work/$program"/plain/*.o) split_objects=("$work/$program"/split/*.o)
  local variants=(plain "ld --gc-sections")
  [ -n "$lld" ] && variants+=("lld --gc-sections")
  variants+=(sectrim "secsplit+sectrim" "secsplit+sectrim+gc-sections")
  [ -n "$wrapper_lld" ] && variants+=("sectrim+lld" "secsplit+sectrim+lld")
  programs_done=$((programs_done + 1))
  step "linking $name ${#variants[@]} ways, five times each (program $programs_done of $programs_total)"
  local -A sizes=() times=() verdicts_of=() failed=()
  local expected= variant objects extra exe all_same=yes loaded=
  for variant in "${variants[@]}"; do
    objects=("${plain_objects[@]}")
    extra=()
    case $variant in
      "ld --gc-sections") extra=(-Wl,--gc-sections) ;;
      "lld --gc-sections") extra=(-wrapper "$lld" -Wl,--gc-sections) ;;
      sectrim) extra=(-wrapper "$wrapper") ;;
      "secsplit+sectrim") objects=("${split_objects[@]}"); extra=(-wrapper "$wrapper") ;;
      "secsplit+sectrim+gc-sections") objects=("${split_objects[@]}"); extra=(-wrapper "$wrapper" -Wl,--gc-sections) ;;
      "sectrim+lld") extra=(-wrapper "$wrapper_lld") ;;
      "secsplit+sectrim+lld") objects=("${split_objects[@]}"); extra=(-wrapper "$wrapper_lld") ;;
    esac
    exe="$work/$program/$program.exe"
    if ! "$driver" "${objects[@]}" "${link_args[@]}" -o "$exe" "${extra[@]}" 2>"$work/link.err"; then
      failed[$variant]="link failed: $(head -1 "$work/link.err")"
      all_same=no
      continue
    fi
    times[$variant]=$(time_ms "$driver" "${objects[@]}" "${link_args[@]}" -o "$exe" "${extra[@]}")
    $triplet-strip --strip-all -o "$work/stripped.exe" "$exe"
    sizes[$variant]=$(stat -c %s "$work/stripped.exe")
    verdicts_of[$variant]="(not run: wine is not installed)"
    if [ -n "$run" ]; then
      check "$exe" >"$work/$program/out.txt" 2>&1 || echo "exit status $?" >>"$work/$program/out.txt"
      if [ "$variant" = plain ]; then
        expected=$(cat "$work/$program/out.txt")
        verdicts_of[$variant]="(the reference)"
      elif [ "$(cat "$work/$program/out.txt")" = "$expected" ]; then
        verdicts_of[$variant]=yes
      else
        verdicts_of[$variant]="NO: $(diff <(echo "$expected") "$work/$program/out.txt" | sed -n 2p)"
        is_peer "$variant" || all_same=no
      fi
    fi
  done
  local base=${sizes[plain]:-0} least= most=0 best_peer= smallest=
  for variant in "${!sizes[@]}"; do
    [ -z "$least" ] || [ "${sizes[$variant]}" -lt "$least" ] && least=${sizes[$variant]}
    [ "${sizes[$variant]}" -gt "$most" ] && most=${sizes[$variant]}
  done
  echo
  echo "== $title"
  printf '%-30s %10s %8s  %-40s %16s  %s\n' link "stripped" "vs plain" "(the bar: from smallest to largest)" \
    "link ms (range)" "does what the plain build does"
  for variant in "${variants[@]}"; do
    if [ -n "${failed[$variant]:-}" ]; then
      printf '%-30s %s\n' "$variant" "${failed[$variant]}"
      continue
    fi
    local size=${sizes[$variant]} median low high mark=" "
    read -r median low high <<<"${times[$variant]}"
    # A spread of more than a third of the median: the machine was busy.
    [ $((high - low)) -gt $((median / 3 + 5)) ] && loaded=yes
    if [ "$size" -eq "$least" ]; then mark="*"; smallest+="${smallest:+, }$variant"; fi
    if is_peer "$variant" && { [ -z "$best_peer" ] || [ "$size" -lt "${sizes[$best_peer]}" ]; }; then
      best_peer=$variant
    fi
    printf '%-29s%s %10s %7s%%  %s %6s (%s-%s)  %s\n' "$variant" "$mark" "$size" \
      "$(awk -v a="$size" -v b="$base" 'BEGIN { printf "%.1f", (a - b) * 100 / b }')" "$(bar "$size" "$least" "$most")" \
      "$median" "$low" "$high" "${verdicts_of[$variant]}"
  done
  echo "(* the smallest; link times: the median of five links and their range)"
  [ -z "$loaded" ] || echo "(the link times of this table spread widely: the machine was busy; compare them with care)"
  local verdict="$name: smallest with $smallest"
  if [ -n "$best_peer" ] && [ "$least" -lt "${sizes[$best_peer]}" ]; then
    verdict+=", $(awk -v a="$least" -v b="${sizes[$best_peer]}" 'BEGIN { printf "%.1f", (b - a) * 100 / b }')% smaller"
    verdict+=" than the best link without sectrim ($best_peer)"
  fi
  if [ -z "$run" ]; then
    verdict+="; not run (no wine)"
  elif [ $all_same = yes ]; then
    verdict+="; every trimmed build did what the plain build does"
  else
    verdict+="; NOT every trimmed build did what the plain build does (see the table)"
  fi
  verdicts+=("$verdict")
}

echo "x86_64, compiled with ${flags[*]} and the compilers' default unwind tables;"
echo "sizes after strip --strip-all."
[ -n "$lld" ] || echo "(ld.lld is not installed: no lld row)"
[ -n "$run" ] || echo "(wine is not installed: the programs are not run, sizes only)"
[ -z "$run" ] || { step "starting wine (its first start sets up a prefix)"; wine cmd /c exit >/dev/null 2>&1 || true; }

# 1. The bundled sample.
sample=("$root"/sample/{main,mathutil,strutil,table}.c)
step "compiling the sample, plainly and through secsplit"
compile "$work/sample/plain" $triplet-gcc "${flags[@]}" -- "${sample[@]}"
compile "$work/sample/split" $triplet-gcc "${flags[@]}" -wrapper "$wrapper" -- "${sample[@]}"
driver=$triplet-gcc
link_args=()
check() { (cd "$work/sample" && $run "$1"); }
show sample "The bundled sample (4 objects)"
$driver "$work"/sample/plain/*.o -o "$work/sample/sample.exe" -wrapper "$wrapper" -Wl,--ddis,--dsum \
  >"$work/sample/report.txt" 2>"$work/sample/summary.txt"
echo "What sectrim took out of it (--dsum, and the sections of --ddis; library members counted per library):"
cat "$work/sample/summary.txt"
awk -F'"' '/<FILE name=/ { n = split($2, parts, "/"); file = parts[n]; next }
  /<SECTION>/ {
    section = $0; gsub(/.*<SECTION>|<\/SECTION>.*/, "", section)
    if (section == ".rdata$zzz") { idents++; next }
    lib = file; sub(/\(.*/, "", lib)
    if (lib != file) {
      if (!(lib in members)) libs[++nlibs] = lib
      if (!((file) in seen)) { seen[file] = 1; members[lib]++ }
      lib_sections[lib]++
      next
    }
    if (!(file in list)) order[++files] = file
    list[file] = list[file] " " section
  }
  END {
    for (i = 1; i <= files; i++) print "  " order[i] ":" list[order[i]]
    for (i = 1; i <= nlibs; i++)
      print "  " libs[i] ": " lib_sections[libs[i]] " sections of " members[libs[i]] " members (code and data that nothing reaches; bytes per library above)"
    print "  and the compiler'"'"'s ident string (.rdata$zzz) of " idents " objects and library members"
  }' "$work/sample/report.txt"

# 2. minizip.
zlib=
tarball=$(ls /usr/src/binutils/binutils-*.tar.xz 2>/dev/null | head -1 || true)
cache="$build/demo-sources"
if [ -z "$tarball" ]; then
  tarball=$(ls "$cache"/binutils-*.tar.xz 2>/dev/null | head -1 || true)
fi
if [ -z "$tarball" ] && command -v apt-get >/dev/null; then
  step "fetching Debian's binutils-source package for zlib's sources (nothing is installed)"
  mkdir -p "$cache"
  if (cd "$cache" && apt-get download binutils-source >/dev/null 2>&1); then
    dpkg-deb --fsys-tarfile "$cache"/binutils-source_*.deb | tar -x -C "$cache" --wildcards --strip-components=4 \
      './usr/src/binutils/binutils-*.tar.xz'
    rm -f "$cache"/binutils-source_*.deb
    tarball=$(ls "$cache"/binutils-*.tar.xz 2>/dev/null | head -1 || true)
  fi
fi
if [ -n "$tarball" ]; then
  tar -C "$work" -xf "$tarball" --wildcards '*/zlib/*'
  zlib=$(ls -d "$work"/binutils-*/zlib)
fi
if [ -n "$zlib" ]; then
  zlib_library "$zlib"
  minizip=("${zlib_sources[@]}")
  for f in ioapi iowin32 zip minizip; do minizip+=("$zlib/contrib/minizip/$f.c"); done
  step "compiling minizip, plainly and through secsplit"
  compile "$work/minizip/plain" $triplet-gcc "${flags[@]}" -I"$zlib" -- "${minizip[@]}"
  compile "$work/minizip/split" $triplet-gcc "${flags[@]}" -I"$zlib" -wrapper "$wrapper" -- "${minizip[@]}"
  cp "$zlib/ChangeLog" "$work/minizip/input.txt"
  touch -d '2024-01-02 03:04:05' "$work/minizip/input.txt"
  # Zips one file at each level; prints what it says and the archive's
  # checksum.
  check() {
    (cd "$work/minizip" && rm -f out.zip && $run "$1" -o -9 out.zip input.txt && $run "$1" -a out.zip input.txt &&
      md5sum out.zip)
  }
  show minizip "minizip, zlib's zip tool (C, ${#minizip[@]} objects): zips a file twice, the archive compared"
else
  echo
  echo "(zlib's sources could not be fetched: no minizip)"
fi

# 3. googletest's samples.
gtest=/usr/src/googletest/googletest
gxx=$triplet-g++-posix  # googletest needs std::mutex: the POSIX thread model
if [ -d "$gtest" ] && command -v $gxx >/dev/null; then
  gtest_sources "$gtest"
  library=("${gtest_library[@]}")
  tests=("${gtest_tests[@]}")
  step "compiling googletest and its samples, plainly and through secsplit (the longest step)"
  compile "$work/gtest-lib" $gxx "${flags[@]}" -I"$gtest/include" -I"$gtest" -- "${library[@]}"
  $triplet-ar rcs "$work/libgtest.a" "$work"/gtest-lib/*.o
  compile "$work/gtest/plain" $gxx "${flags[@]}" -I"$gtest/include" -- "${tests[@]}"
  compile "$work/gtest/split" $gxx "${flags[@]}" -I"$gtest/include" -wrapper "$wrapper" -- "${tests[@]}"
  driver=$gxx
  link_args=(-L"$work" -lgtest -static)
  # The tests' report without its timings.
  check() { (cd "$work/gtest" && $run "$1" | sed -E 's/ \([0-9]+ ms( total)?\)//'); }
  show gtest "googletest's samples (C++, ${#tests[@]} objects and libgtest.a of ${#library[@]} members, -static): their tests' report compared" googletest
else
  echo
  echo "(googletest's sources or $gxx are missing: no C++ program)"
fi

echo
echo "== In short"
for verdict in "${verdicts[@]}"; do echo "$verdict"; done
