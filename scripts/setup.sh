#!/usr/bin/env bash
# Installs what building and testing braxilon.dll need on Debian 12, and nothing
# when it is all there already: the i386 architecture, the mingw-w64 i686
# cross compilers, clang and lld (the second toolchain), Wine 32-bit and
# 64-bit (the tests run in a 32-bit and in a 64-bit Windows layout), the
# GoogleTest sources, CMake, Ninja, Xvfb for the tests that look at a real
# message box, gdb for the test that reads the module's debug symbols,
# clang's run-time libraries (libFuzzer and the sanitizers) for scripts/fuzz.sh,
# and python3-jsonschema for the check of the report schema on the build machine.
set -euo pipefail

need=()
have() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
for p in cmake ninja-build g++-mingw-w64-i686 clang lld googletest wine wine32:i386 wine64 \
         xvfb x11-apps imagemagick file binutils-mingw-w64-i686 gdb libclang-rt-14-dev \
         python3-jsonschema; do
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
