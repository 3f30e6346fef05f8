#!/bin/bash
# Builds the Debian package with nothing but a compiler and CMake (no test
# tools), has lintian check it (no error, no warning), installs it on this
# machine, and has the installed mingw-wrap set up a wrapper folder through
# whose compiler driver the sample program builds trimmed. Run as root (CI
# does).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-package"
cmake -S "$root" -B "$build" -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)"
(cd "$build" && cpack -G DEB >/dev/null)
package=$(ls "$build"/sectrim_*.deb)
echo "=== package $package"
dpkg-deb --contents "$package" | awk '{ print $NF }'
if command -v lintian >/dev/null; then
  lintian --fail-on error,warning "$package" 2>&1 | grep -v 'running with root privileges' || true
  lintian --fail-on error,warning "$package" >/dev/null 2>&1 || { echo "package-check: lintian finds fault with the package" >&2; exit 1; }
  echo "lintian: no error, no warning"
else
  echo "package-check: lintian is not installed; the package goes unchecked" >&2
  exit 1
fi
DEBIAN_FRONTEND=noninteractive apt-get install -y "$package" >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for target in i686 x86_64; do
  triplet=$target-w64-mingw32
  command -v "$triplet-gcc" >/dev/null || continue
  /usr/bin/mingw-wrap "$triplet" "$work/wrap $target" >/dev/null
  "$work/wrap $target/$triplet-gcc" -O2 -fno-asynchronous-unwind-tables "$root"/sample/*.c \
    -o "$work/sample-$target.exe" -Wl,--dsum
  if "$triplet-objdump" -t "$work/sample-$target.exe" | grep -q 'table_product$'; then
    echo "package-check: the installed wrappers left an unused function in the $target link" >&2
    exit 1
  fi
done
man -w sectrim secsplit mingw-wrap >/dev/null
echo "The installed package trims links; its manual pages are found."
