#!/usr/bin/env bash
# Builds everything and runs the stress of first calls: [processes] fresh
# processes (default 1000), each racing [threads] threads (default 16)
# through every stub while the run-time is discovered through the registry.
# Prints the figures; exits non-zero on any loss. Other options go to the
# tool (--pool N: processes at a time).
source "$(dirname "$0")/common.sh"
setup_and_build
start_wine
"$build/wine-run" "$build/tests/stress_binding.exe" "${1:-1000}" "${2:-16}" "${@:3}"
