#!/bin/bash
# Builds and runs every test twice: a normal build, then one with
# -fsanitize=address,undefined.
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
echo "All tests passed in both builds."
