#!/usr/bin/env bash
# Builds everything and runs every test under Wine.
# Options: -j N (parallel test processes, default: the number of cores);
# --wow64 runs the suite in a 64-bit Windows layout (a 64-bit prefix of its
# own, build/wineprefix64, where the tests run as WoW64 processes) instead of
# the 32-bit one; --toolchain gcc|clang (default gcc; clang builds with
# clang and lld into build-clang/); anything else goes to ctest (for
# example -R Tokenizer).
source "$(dirname "$0")/common.sh"
jobs=$(nproc)
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    -j) jobs=$2; shift 2 ;;
    --wow64) export BRAXILON_WINE_LAYOUT=wow64; shift ;;
    --toolchain) use_toolchain "$2"; shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done
setup_and_build
start_wine
cd "$build"
ctest --output-on-failure -j "$jobs" "${args[@]}"
