# Shared by the benchmark scripts (sourced).

# The sources of the programs the benchmarks and the demo build, in one
# place. zlib's library in folder ZLIB, into the array `zlib_sources`.
zlib_library() {
  local f
  zlib_sources=()
  for f in adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback inffast inflate inftrees trees uncompr \
    zutil; do zlib_sources+=("$1/$f.c"); done
}

# googletest in folder GTEST (googletest's own folder): its library's
# sources into `gtest_library`, gtest_main and samples 1 to 8 with the
# samples' own sources into `gtest_tests`.
gtest_sources() {
  local f n
  gtest_library=()
  for f in gtest gtest-assertion-result gtest-death-test gtest-filepath gtest-matchers gtest-port gtest-printers \
    gtest-test-part gtest-typed-test; do gtest_library+=("$1/src/$f.cc"); done
  gtest_tests=("$1/src/gtest_main.cc")
  for f in sample1 sample2 sample4; do gtest_tests+=("$1/samples/$f.cc"); done
  for n in 1 2 3 4 5 6 7 8; do gtest_tests+=("$1/samples/sample${n}_unittest.cc"); done
}

# The one clock of the benchmarks and the demo: the time in ns since the
# epoch, in REPLY, from bash's own clock (no process started to read it).
clock_ns() {
  local t=$EPOCHREALTIME
  REPLY=$((10#${t/[.,]/} * 1000))
}

# The median of the numbers given.
median() { printf '%s\n' "$@" | sort -n | sed -n "$((($# + 1) / 2))p"; }

# Runs "$@" N times (first argument), its standard output dropped; prints
# "MEDIAN MIN MAX", wall times in ms.
run_times_ms() {
  local runs=$1 times=() start
  shift
  for _ in $(seq "$runs"); do
    clock_ns; start=$REPLY
    "$@" >/dev/null
    clock_ns; times+=($(((REPLY - start) / 1000000)))
  done
  local sorted=($(printf '%s\n' "${times[@]}" | sort -n))
  echo "$(median "${times[@]}") ${sorted[0]} ${sorted[$((runs - 1))]}"
}

# Runs "$@" N times (first argument), prints the median wall time in ms.
median_ms() {
  local times
  times=$(run_times_ms "$@")
  echo "${times%% *}"
}

# Fills the associative array `programs` with the sources of the bundled
# sample and, when Debian's binutils-source package is installed, of zlib's
# minigzip and minizip (unpacked into the folder given); `program_flags`
# with what compiling each needs besides.
declare -A programs program_flags
find_programs() {
  local root=$1 work=$2
  programs[sample]="$root/sample/main.c $root/sample/mathutil.c $root/sample/strutil.c $root/sample/table.c"
  # Installed, or as the demo fetched it.
  local tarball
  tarball=$(ls /usr/src/binutils/binutils-*.tar.xz "$root"/build-demo/demo-sources/binutils-*.tar.xz 2>/dev/null |
    head -1 || true)
  if [ -n "$tarball" ]; then
    tar -C "$work" -xf "$tarball" --wildcards '*/zlib/*'
    local z f
    z=$(ls -d "$work"/binutils-*/zlib)
    zlib_library "$z"
    programs[minigzip]="${zlib_sources[*]} $z/minigzip.c"
    programs[minizip]="${zlib_sources[*]} $(for f in ioapi iowin32 zip minizip; do printf '%s ' "$z/contrib/minizip/$f.c"; done)"
    program_flags[minizip]="-I$z"
  else
    echo "(zlib's sources not found: install binutils-source, or run tools/demo.sh once, for the zlib rows)"
  fi
}

# Compiles the sources of programs[PROGRAM] into FOLDER with "$triplet-gcc",
# "${flags[@]}" and any further arguments; the objects go to the array
# `objects`. Usage: compile_program PROGRAM FOLDER [ARG...]
compile_program() {
  local program=$1 folder=$2 source object
  shift 2
  mkdir -p "$folder"
  objects=()
  for source in ${programs[$program]}; do
    object="$folder/$(basename "${source%.c}").o"
    # shellcheck disable=SC2086
    "$triplet-gcc" "${flags[@]}" ${program_flags[$program]:-} -c "$source" -o "$object" "$@"
    objects+=("$object")
  done
}

# Writes to FILE a script for gcc's -wrapper that links with lld alone
# (Debian's gcc ignores -fuse-ld=lld). Usage: write_lld_alone FILE
write_lld_alone() {
  printf '#!/bin/sh\nprogram=$1\nshift\ncase "${program##*/}" in\n  collect2) exec ld.lld "$@" ;;\n  *) exec "$program" "$@" ;;\nesac\n' \
    >"$1"
  chmod +x "$1"
}

# Writes WORK/capture, a script for gcc's -wrapper that writes the linker's
# arguments to WORK/ld-args, one per line, and links nothing.
write_capture() {
  printf '#!/bin/bash\nprogram=$1\nshift\ncase "${program##*/}" in\n  collect2) printf "%%s\\n" "$@" >"%s/ld-args" ;;\n  *) exec "$program" "$@" ;;\nesac\n' \
    "$1" >"$1/capture"
  chmod +x "$1/capture"
}

# The wrapper folders of both linkers (sets wrap_bfd and wrap_lld) and the
# -wrapper scripts WORK/lld-alone and WORK/capture, for $triplet.
# Usage: link_setup ROOT BUILD WORK
link_setup() {
  local root=$1 build=$2 work=$3
  command -v ld.lld >/dev/null || { echo "ld.lld is needed" >&2; exit 1; }
  wrap_bfd=$("$root/tools/mingw-wrap" --bin "$build" "$triplet" "$work/wrap-bfd")
  wrap_lld=$("$root/tools/mingw-wrap" --bin "$build" --linker lld "$triplet" "$work/wrap-lld")
  write_lld_alone "$work/lld-alone"
  write_capture "$work"
}

# The program of bench/gen_sources.sh at N sources, compiled with
# "$triplet-gcc" "${flags[@]}" once per generator, count, flags and
# compiler into a folder of the cache, each object beside its source in
# src/; prints the folder. Usage: generated_objects ROOT CACHE PREFIX N
generated_objects() {
  local root=$1 cache=$2 prefix=$3 n=$4 key folder
  key=$( (cat "$root/bench/gen_sources.sh"; echo "$n ${flags[*]}"; "$triplet-gcc" --version) | md5sum | cut -c1-12)
  folder="$cache/$prefix-$n-$key"
  if [ ! -f "$folder/done" ]; then
    echo "compiling $n generated sources into $folder (once)" >&2
    rm -rf "$folder"
    "$root/bench/gen_sources.sh" "$n" "$folder/src" >&2
    ls "$folder"/src/*.c | xargs -P "$(nproc)" -I{} sh -c 'f=$1; '"$triplet-gcc ${flags[*]}"' -c "$f" -o "${f%.c}.o"' sh {}
    touch "$folder/done"
  fi
  echo "$folder"
}

# What the link benchmarks share: x86_64, the compilers' default flags, the
# cache of compiled objects, and a work folder removed at exit in which
# sectrim keeps its library copies.
bench_workspace() {
  triplet=x86_64-w64-mingw32
  flags=(-O2 -ffunction-sections -fdata-sections)
  cache=${SECTRIM_BENCH_CACHE:-/tmp/sectrim-bench-cache}
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  export SECTRIM_CACHE_DIR="$work/kept"
}
