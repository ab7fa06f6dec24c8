# The tree's toolchains and Windows layouts, written once. Sourced (POSIX
# sh) by scripts/common.sh, scripts/reproduce.sh, scripts/fuzz.sh and the
# build tree's wine-run (cmake/wine-run.in), which each read them from here.

# The toolchains, the default first.
braxilon_toolchains="gcc clang"

# braxilon_toolchain gcc|clang: sets toolchain_file, the CMake toolchain
# file in cmake/ (GCC with GNU ld, or clang with lld, on the same mingw-w64
# headers and libraries), and build_suffix, what the build tree's folder
# takes after its name (build/, build-clang/).
braxilon_toolchain() {
  case "$1" in
    gcc) toolchain_file=i686-w64-mingw32.cmake build_suffix= ;;
    clang) toolchain_file=i686-w64-mingw32-clang.cmake build_suffix=-clang ;;
    *) echo "unknown toolchain $1 (gcc or clang)" >&2; return 2 ;;
  esac
}

# braxilon_layout win32|wow64 BUILD: exports the Wine set-up of a Windows
# layout for the build tree BUILD: win32 is 32-bit Windows, in
# BUILD/wineprefix; wow64 is 64-bit Windows, in BUILD/wineprefix64, where
# the 32-bit programs run as WoW64 processes. The layout is exported as
# BRAXILON_WINE_LAYOUT, so a program can check that it runs in the one it
# was started for. Wine's diagnostics stay off unless WINEDEBUG says
# otherwise, and Wine does not look for its Mono and Gecko add-ons;
# BRAXILON_DLL_OVERRIDES adds load orders of its own (a test that needs
# Windows' order for a library: "version=n,b"). Wine reads them from the
# environment a program starts with, and a program it starts inherits them.
braxilon_layout() {
  case "$1" in
    win32) WINEPREFIX=$2/wineprefix WINEARCH=win32 ;;
    wow64) WINEPREFIX=$2/wineprefix64 WINEARCH=win64 ;;
    *) echo "BRAXILON_WINE_LAYOUT is win32 or wow64, not '$1'" >&2; return 2 ;;
  esac
  BRAXILON_WINE_LAYOUT=$1
  WINEDEBUG=${WINEDEBUG:--all}
  WINEDLLOVERRIDES="mscoree,mshtml=${BRAXILON_DLL_OVERRIDES:+;$BRAXILON_DLL_OVERRIDES}"
  export WINEPREFIX WINEARCH BRAXILON_WINE_LAYOUT WINEDEBUG WINEDLLOVERRIDES
}
