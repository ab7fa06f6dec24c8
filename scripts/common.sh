# Shared by test.sh and demo.sh: install what is missing, build the tree,
# and give it a private Wine prefix with a persistent server that stops when
# the calling script ends, on every path.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BRAXILON_BUILD:-$root/build}

setup_and_build() {
  "$root/scripts/setup.sh"
  cmake -S "$root" -B "$build" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/i686-w64-mingw32.cmake" \
        -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
  cmake --build "$build"
}

start_wine() {
  export WINEPREFIX="$build/wineprefix" WINEARCH=win32 WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml="
  unset DISPLAY
  trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    wineboot -i </dev/null >/dev/null 2>&1
    wineserver -w
  fi
  wineserver -p </dev/null >/dev/null 2>&1 || true  # one may be running already
  # Wine starts its background services with the first program; start them
  # here, away from any pipe a test runner reads, or it waits on them.
  wine wineboot </dev/null >/dev/null 2>&1 || true
}
