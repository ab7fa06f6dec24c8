#!/usr/bin/env bash
# Builds the module and runs the demo host against the stand-in run-time.
source "$(dirname "$0")/common.sh"
setup_and_build
start_wine
"$build/wine-run" "$build/demo/demo_host.exe" "$@"
