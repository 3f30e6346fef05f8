#!/bin/bash
# Builds and runs every test twice: a normal build, then one with
# -fsanitize=address,undefined; then runs each fuzz target briefly.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/setup-deps.sh"

jobs=$(nproc 2>/dev/null || echo 2)
for variant in normal sanitize; do
  build="$root/build"
  flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
  if [ "$variant" = sanitize ]; then
    build="$root/build-sanitize"
    flags=(-DCMAKE_BUILD_TYPE=Debug -DSANITIZE=ON -DBUILD_BENCHMARKS=OFF)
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
