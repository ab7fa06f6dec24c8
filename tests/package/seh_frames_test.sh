#!/bin/sh
# Each shipped image carries NO_SEH, and rightly: none registers a
# structured exception handler. On 32-bit x86 a handler is registered by
# putting a frame on the list whose head is fs:[0], and the images' code
# never touches fs:[0] and never stores through fs at all; the only fs
# operands allowed are reads of other fields of the thread's block (the C
# run-time's start-up reads its own address at fs:[0x18] to take its
# start-up lock; the module reads the process block at fs:[0x30] and
# compares the thread's id at fs:[0x24] to see whether it holds the
# loader lock). The stub section is left out: its names are data, and so
# are the C++ run-time's exception tables, which GNU ld puts at the end of
# the code section, after the code: the code is read up to the first of
# them, as the section symbols of the image's debug file place them.
#   seh_frames_test.sh <objdump> <nm> <image>...
set -eu
objdump=$1
nm=$2
shift 2
status=0
for image in "$@"; do
  if ! "$objdump" -p "$image" | grep -q '^[[:space:]]*NO_SEH$'; then
    echo "FAIL: $image does not carry NO_SEH"
    status=1
  fi
  stop=""
  if [ -f "$image.debug" ]; then
    tables=$("$nm" "$image.debug" | awk '$3 == ".gcc_except_table" { print $1 }' | sort | head -n 1)
    [ -n "$tables" ] && stop="--stop-address=0x$tables"
  fi
  code=$("$objdump" -d -j .text $stop "$image")
  [ -n "$code" ] || { echo "FAIL: no code in $image"; exit 1; }
  uses=$(echo "$code" | grep '%fs:' || true)
  bad=$(echo "$uses" | grep -v -E '^ *[0-9a-f]+:.*[[:space:]](mov|cmp) +%fs:0x([1-9a-f][0-9a-f]*),%e[a-z]{2}$' | grep . || true)
  if [ -n "$bad" ]; then
    echo "FAIL: $image registers or reads a handler frame, or stores through fs:"
    echo "$bad"
    status=1
  else
    echo "$image: $(echo "$uses" | grep -c . || true) reads through fs, none of fs:[0]"
  fi
done
exit $status
