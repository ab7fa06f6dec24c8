#!/usr/bin/env bash
# Builds the module and runs the demo host against the stand-in run-time.
# --bench runs the benchmarks instead, which print what calls and binding cost.
source "$(dirname "$0")/common.sh"
setup_and_build
start_wine
if [ "${1:-}" = "--bench" ]; then
  "$build/wine-run" "$build/tests/bench_binding.exe"
else
  "$build/wine-run" "$build/demo/demo_host.exe" "$@"
fi
