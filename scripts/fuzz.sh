#!/usr/bin/env bash
# Fuzzes the PE file parser (peimage/pe_file.cpp, with the version
# resource's reader, pe_version.cpp), also over images as a process maps
# them (peimage/mapped_image.cpp), natively, with the host's
# clang, libFuzzer and the address and undefined-behaviour sanitizers, for a
# bounded time. The seeds are the images the builds made (the module of
# each tree, its unstripped copy and the stand-in libraries) when they are
# there. A finding stops the run with exit 1 and leaves the input in
# build-fuzz/ (crash-*, timeout-*, oom-*); keep each as a row of
# tests/explain/explain_corrupt_test.cpp once fixed.
# Usage: scripts/fuzz.sh [SECONDS]   (default 60)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
out=$root/build-fuzz
mkdir -p "$out/corpus"

"$root/scripts/setup.sh"
clang++ -std=c++17 -g -O1 -Wall -Wextra -Werror \
        -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
        -I"$root" "$root/peimage/pe_file.cpp" "$root/peimage/pe_version.cpp" "$root/peimage/mapped_image.cpp" \
        "$root/peimage/pe_file_fuzz.cpp" -o "$out/pe_file_fuzz"

seeds=()
source "$root/scripts/maps.sh"
for toolchain in $braxilon_toolchains; do
  braxilon_toolchain "$toolchain"
  tree=${BRAXILON_BUILD:-$root/build}$build_suffix
  [ -f "$tree/module/braxilon.dll" ] && seeds+=("$tree/module/braxilon.dll")
  for f in "$tree"/tests/modules/*/braxilon.dll; do [ -f "$f" ] && seeds+=("$f"); done
  for f in "$tree"/tests/rt/*/*.DLL "$tree"/tests/rt/*/*.dll; do [ -f "$f" ] && seeds+=("$f"); done
done
i=0
for f in "${seeds[@]}"; do cp "$f" "$out/corpus/seed-$i"; i=$((i + 1)); done

cd "$out"
rc=0
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ./pe_file_fuzz -max_total_time="$seconds" -max_len=131072 -timeout=10 -rss_limit_mb=2048 \
                 -print_final_stats=1 corpus >fuzz.log 2>&1 || rc=$?
grep -E "^(#[0-9]+[[:space:]]+(INITED|DONE)|Done |==[0-9]+==|SUMMARY|artifact_prefix|stat::(number_of_executed_units|peak_rss_mb))" fuzz.log || true
[ "$rc" -eq 0 ] || echo "fuzz.sh: the parser failed on an input (see build-fuzz/fuzz.log)" >&2
exit "$rc"
