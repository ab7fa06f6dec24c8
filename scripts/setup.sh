#!/usr/bin/env bash
# Installs what building and testing braxilon.dll need on Debian 12, and nothing
# when it is all there already: the i386 architecture, the mingw-w64 i686
# cross compilers, clang and lld (the second toolchain), Wine 32-bit, the
# GoogleTest sources, CMake, Ninja, and Xvfb for the tests that look at a
# real message box.
set -euo pipefail

need=()
have() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
for p in cmake ninja-build g++-mingw-w64-i686 clang lld googletest wine wine32:i386 \
         xvfb x11-apps imagemagick file binutils-mingw-w64-i686; do
  have "$p" || need+=("$p")
done
[ ${#need[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $sudo dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${need[@]}"
