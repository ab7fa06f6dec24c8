#!/usr/bin/env bash
# Builds braxilon-explain and runs it under Wine with the options given
# (braxilon-explain --help lists them: --dll, --entry, --json, --hklm,
# --preload, --dll-directory, --host-dir, --host-cwd, --call). With
# WINEPREFIX set it runs in that prefix, so it reads that machine's registry;
# otherwise in the build tree's own prefix. The build's output goes to the
# error stream, so the report (or its JSON) is all that reaches the output.
source "$(dirname "$0")/common.sh"
setup_and_build >&2
if [ -n "${WINEPREFIX:-}" ]; then
  WINEDEBUG="${WINEDEBUG:--all}" WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}" \
    wine "$build/module/braxilon-explain.exe" "$@"
else
  start_wine
  "$build/wine-run" "$build/module/braxilon-explain.exe" "$@"
fi
