#!/usr/bin/env bash
# Builds everything and runs every test under Wine.
# Options: -j N (parallel test processes, default: the number of cores);
# --toolchain gcc|clang (default gcc; clang builds with clang and lld into
# build-clang/); anything else goes to ctest (for example -R Tokenizer).
source "$(dirname "$0")/common.sh"
jobs=$(nproc)
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    -j) jobs=$2; shift 2 ;;
    --toolchain) use_toolchain "$2"; shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done
setup_and_build
start_wine
cd "$build"
ctest --output-on-failure -j "$jobs" "${args[@]}"
