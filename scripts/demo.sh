#!/usr/bin/env bash
# Builds the module and runs the demo host against the stand-in run-time.
# --bench runs the benchmarks instead, which print what calls and binding cost.
# --no-runtime runs a host with no run-time installed under Xvfb: it prints
# the text read from the module's real message box, the exit code, and where
# the screenshot is.
# --package makes the zip a user gets (braxilon-<version>-win32.zip in the
# build tree: the stripped module, its debug file, braxilon.txt and
# braxilon-explain.exe) and lists it.
# --explain runs braxilon-explain on the demo's install (the product's keys
# naming the stand-in's folder, in a key of their own that HKLM is mapped
# onto) and on a machine with nothing installed, and prints both reports.
# --toolchain gcc|clang (default gcc), with any of the above, builds and
# runs on that tree, as test.sh does (clang: build-clang/).
source "$(dirname "$0")/common.sh"
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --toolchain) [ $# -ge 2 ] || { echo "--toolchain needs gcc or clang" >&2; exit 2; }
                 use_toolchain "$2"; shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done
set -- "${args[@]}"
setup_and_build
if [ "${1:-}" = "--package" ]; then
  rm -f "$build"/braxilon-*-win32.zip
  cmake --build "$build" --target package >/dev/null
  for zip in "$build"/braxilon-*-win32.zip; do
    echo "$zip:"
    cmake -E tar tf "$zip"
  done
  exit 0
fi
start_wine
if [ "${1:-}" = "--bench" ]; then
  "$build/wine-run" "$build/tests/bench_binding.exe"
  echo
  "$build/wine-run" "$build/tests/bench_program.exe"
  echo
  "$build/wine-run" "$build/tests/bench_live.exe"
elif [ "${1:-}" = "--no-runtime" ]; then
  shot="$build/demo/message_box.bmp"
  rm -f "$shot" "${shot%.bmp}.png"
  code=0
  BRAXILON_DISPLAY="${BRAXILON_XVFB:-}" "$build/wine-run" "$build/demo/no_runtime_host.exe" \
    "$(winepath -w "$shot" 2>/dev/null)" || code=$?
  echo "exit code: $code (Wine shows the module's exit(-1) as 255)"
  if [ -f "$shot" ] && command -v convert >/dev/null && convert "$shot" "${shot%.bmp}.png" 2>/dev/null; then
    echo "screenshot: ${shot%.bmp}.png"
  elif [ -f "$shot" ]; then
    echo "screenshot: $shot"
  fi
elif [ "${1:-}" = "--explain" ]; then
  demo_key='HKCU\Software\BraxilonDemo\explain'
  cobol="$demo_key\installed\Software\Talverin\Quillmere\5.1\COBOL"
  reg() { "$build/wine-run" reg "$@" </dev/null >/dev/null 2>&1; }
  reg delete "$demo_key" /f || true
  reg add "$cobol" /v Version /d 5.1 /f
  reg add "$cobol\5.1\Install" /v BIN /d "$(winepath -w "$build/tests/rt/v51s")" /f
  reg add "$demo_key\empty" /f
  trap 'reg delete "$demo_key" /f || true; stop_all' EXIT
  echo "=== braxilon-explain on the demo's install"
  "$build/wine-run" "$build/module/braxilon-explain.exe" --hklm "${demo_key#HKCU\\}\installed" || true
  echo
  echo "=== braxilon-explain on a machine with nothing installed"
  "$build/wine-run" "$build/module/braxilon-explain.exe" --hklm "${demo_key#HKCU\\}\empty" || true
else
  "$build/wine-run" "$build/demo/demo_host.exe" "$@"
fi
