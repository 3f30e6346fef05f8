# Shared by the benchmark scripts (sourced).

# Runs "$@" N times (first argument), prints the median wall time in ms.
median_ms() {
  local runs=$1
  shift
  local times=()
  for _ in $(seq "$runs"); do
    local start end
    start=$(date +%s%N)
    "$@" >/dev/null
    end=$(date +%s%N)
    times+=($(((end - start) / 1000000)))
  done
  printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p"
}

# Fills the associative array `programs` with the sources of the bundled
# sample and, when Debian's binutils-source package is installed, of zlib's
# minigzip (unpacked into the folder given).
declare -A programs
find_programs() {
  local root=$1 work=$2
  programs[sample]="$root/sample/main.c $root/sample/mathutil.c $root/sample/strutil.c $root/sample/table.c"
  local tarball=/usr/src/binutils/binutils-2.40.tar.xz
  if [ -f "$tarball" ]; then
    tar -C "$work" -xf "$tarball" binutils-2.40/zlib
    local z="$work/binutils-2.40/zlib" f
    programs[minigzip]=$(for f in adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback inffast inflate \
      inftrees trees uncompr zutil minigzip; do printf '%s ' "$z/$f.c"; done)
  else
    echo "($tarball not found: install binutils-source for the minigzip rows)"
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
    "$triplet-gcc" "${flags[@]}" -c "$source" -o "$object" "$@"
    objects+=("$object")
  done
}
