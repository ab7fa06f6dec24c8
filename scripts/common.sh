# Shared by test.sh and demo.sh: install what is missing, build the tree,
# and give it a private Wine prefix with a persistent server that stops when
# the calling script ends, on every path.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/maps.sh"

# use_toolchain gcc|clang: the compilers and linker of the build, and its
# tree: build/ (or $BRAXILON_BUILD) for gcc, the same with -clang for clang
# (scripts/maps.sh).
use_toolchain() {
  braxilon_toolchain "$1" || exit 2
  build=${BRAXILON_BUILD:-$root/build}$build_suffix
}
use_toolchain gcc

setup_and_build() {
  "$root/scripts/setup.sh"
  cmake -S "$root" -B "$build" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/$toolchain_file" \
        -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
  cmake --build "$build"
}

xvfb_pid=""
stop_all() {
  wineserver -k >/dev/null 2>&1 || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
}

# An X display of its own for the cases that look at a real message box;
# exported as BRAXILON_XVFB.
start_xvfb() {
  command -v Xvfb >/dev/null || return 0
  local n
  for n in $(seq 90 120); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || break
  done
  Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp </dev/null >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 50); do
    [ -e "/tmp/.X11-unix/X$n" ] && break
    sleep 0.1
  done
  export BRAXILON_XVFB=":$n"
}

# The Windows layout is BRAXILON_WINE_LAYOUT (read by the build's wine-run
# as well): win32 (the default) or wow64, set up as scripts/maps.sh says,
# with Wine's diagnostics off.
start_wine() {
  unset WINEDEBUG DISPLAY
  braxilon_layout "${BRAXILON_WINE_LAYOUT:-win32}" "$build" || exit 2
  trap stop_all EXIT
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    if [ "$WINEARCH" = win64 ]; then
      /usr/lib/wine/wine64 wineboot -i </dev/null >/dev/null 2>&1
    else
      wineboot -i </dev/null >/dev/null 2>&1
    fi
    wineserver -w
  fi
  wineserver -p </dev/null >/dev/null 2>&1 || true  # one may be running already
  # Wine starts its background services with the first program; start them
  # here, away from any pipe a test runner reads, or it waits on them.
  start_xvfb
  DISPLAY="${BRAXILON_XVFB:-}" wine wineboot </dev/null >/dev/null 2>&1 || true
  # The desktop keeps the display of the program that first needed it. Hold
  # it with a window on Xvfb for the whole run, so that a program given
  # DISPLAY shows real windows, while one without it gets none.
  if [ -n "${BRAXILON_XVFB:-}" ]; then
    DISPLAY="$BRAXILON_XVFB" wine notepad </dev/null >/dev/null 2>&1 &
    sleep 1
  fi
}
