#!/bin/bash
# Installs what the build, the tests and the demo need on Debian, when it
# runs as root; otherwise says what to install. The cross tool chain and
# wine are wanted but not required: without them the real tool-chain tests
# are skipped and the demo cannot run.
set -euo pipefail

required=(cmake make g++ libgtest-dev)
wanted=(libbenchmark-dev binutils gcc-mingw-w64-i686 gcc-mingw-w64-x86-64 g++-mingw-w64-i686 g++-mingw-w64-x86-64
        wine wine64 clang libclang-rt-14-dev meson ninja-build binutils-source)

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
