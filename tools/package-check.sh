#!/bin/bash
# Builds the Debian package with nothing but a compiler and CMake (no test
# tools), installs it on this machine, and has the installed mingw-wrap set
# up a wrapper folder through which the sample program builds trimmed. Run
# as root (CI does).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-package"
cmake -S "$root" -B "$build" -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)"
(cd "$build" && cpack -G DEB >/dev/null)
package=$(ls "$build"/sectrim_*.deb)
echo "=== package $package"
dpkg-deb --contents "$package" | awk '{ print $NF }'
DEBIAN_FRONTEND=noninteractive apt-get install -y "$package" >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for target in i686 x86_64; do
  triplet=$target-w64-mingw32
  command -v "$triplet-gcc" >/dev/null || continue
  wrapper=$(/usr/bin/mingw-wrap "$triplet" "$work/wrap $target")
  "$triplet-gcc" -O2 -ffunction-sections -fdata-sections -fno-asynchronous-unwind-tables "$root"/sample/*.c \
    -o "$work/sample-$target.exe" -wrapper "$wrapper" -Wl,--dsum
  if "$triplet-objdump" -t "$work/sample-$target.exe" | grep -q 'table_product$'; then
    echo "package-check: the installed wrappers left an unused function in the $target link" >&2
    exit 1
  fi
done
echo "The installed package trims links."
