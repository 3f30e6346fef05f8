#!/bin/bash
# Cross-builds the Windows programs, builds and runs every test twice (a
# normal build, then one with -fsanitize=address,undefined; both run the
# Windows programs under wine too), then runs each fuzz target briefly.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/setup-deps.sh" test

source "$root/tools/jobs.sh"
jobs=$(job_count)

# The Windows programs, cross-built; the end-to-end tests run the 64-bit
# ones under wine against stand-in tools built for Windows too.
windows=()
if command -v x86_64-w64-mingw32-g++ >/dev/null; then
  for arch in x86_64 i686; do
    command -v $arch-w64-mingw32-g++ >/dev/null || continue
    echo "=== Windows build, $arch ($root/build-windows-$arch)"
    cmake -S "$root" -B "$root/build-windows-$arch" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-$arch.cmake" \
      -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
    cmake --build "$root/build-windows-$arch" -j "$jobs"
  done
  windows=(-DWINDOWS_BUILD="$root/build-windows-x86_64")
else
  echo "=== Windows build skipped: x86_64-w64-mingw32-g++ is not installed"
fi

for variant in normal sanitize; do
  build="$root/build"
  flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "${windows[@]}")
  if [ "$variant" = sanitize ]; then
    build="$root/build-sanitize"
    flags=(-DCMAKE_BUILD_TYPE=Debug -DSANITIZE=ON "${windows[@]}")
  fi
  echo "=== $variant build ($build)"
  cmake -S "$root" -B "$build" "${flags[@]}" >/dev/null
  cmake --build "$build" -j "$jobs"
  (cd "$build" && ctest --output-on-failure -j "$jobs")
done
# A short run of each fuzz target, where clang with libFuzzer is at hand.
if command -v clang++ >/dev/null && ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  echo "=== fuzz targets"
  bash "$root/tests/fuzz/run.sh" "${FUZZ_SECONDS:-30}"
else
  echo "=== fuzz targets skipped: clang with libFuzzer is not installed"
fi
echo "All tests passed in both builds."
