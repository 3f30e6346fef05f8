#!/bin/bash
# Installs what one of the two jobs needs on Debian, when it runs as root;
# otherwise says what to install. Usage: tools/setup-deps.sh demo|test
#   demo: the build, the 64-bit cross tool chain, wine, lld and googletest's
#         sources (the C++ program of the demo)
#   test: the build, GoogleTest, both cross tool chains, wine, clang's
#         fuzzer and sanitizers, meson and ninja, lintian, chromium (the
#         report test renders its page) and python3
# Without the cross tool chain or wine the tool-chain tests are skipped and
# the demo shows what it can.
set -euo pipefail

required=(cmake make g++)
case ${1:-test} in
  demo) wanted=(binutils gcc-mingw-w64-x86-64 g++-mingw-w64-x86-64 wine wine64 lld googletest) ;;
  test)
    required+=(libgtest-dev)
    wanted=(libbenchmark-dev binutils gcc-mingw-w64-i686 gcc-mingw-w64-x86-64 g++-mingw-w64-i686
            g++-mingw-w64-x86-64 wine wine64 clang libclang-rt-14-dev meson ninja-build lintian chromium python3) ;;
  *) echo "usage: tools/setup-deps.sh demo|test" >&2; exit 2 ;;
esac

missing() {
  for package in "$@"; do
    dpkg -s "$package" >/dev/null 2>&1 || echo "$package"
  done
}

mapfile -t lacking < <(missing "${required[@]}" "${wanted[@]}")
[ ${#lacking[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
  echo "Installing: ${lacking[*]}"
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y "${lacking[@]}"
  exit 0
fi

echo "Missing packages: ${lacking[*]}" >&2
echo "Install them with: sudo apt-get install -y ${lacking[*]}" >&2
mapfile -t lacking_required < <(missing "${required[@]}")
if [ ${#lacking_required[@]} -gt 0 ]; then
  exit 1
fi
echo "Going on without them." >&2
