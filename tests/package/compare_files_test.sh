#!/bin/sh
# compare_files names the first byte that differs as the file's format
# names it, counts the bytes that differ, and exits 0 (same), 1 (differ) or
# 2 (a file it cannot read). Each row changes one byte of a copy of a
# shipped file, at an offset read from the file's own headers.
#   compare_files_test.sh <compare_files> <objdump> <module folder> <perl> <zip_package.pl> <scratch folder>
set -eu
compare=$1 objdump=$2 module=$3 perl=$4 packer=$5 scratch=$6
status=0
rm -rf "$scratch"
mkdir -p "$scratch/pack/top"
# A zip of two files, as the package is packed.
echo text >"$scratch/pack/top/b.txt"
echo program >"$scratch/pack/top/a.exe"
"$perl" "$packer" "$scratch/pack.zip" 946684800 "$scratch/pack/top"
# u32 FILE OFFSET: the little-endian 32-bit word there.
u32() { od -A n -t u4 -j "$2" -N 4 "$1" | tr -d ' '; }
u16() { od -A n -t u2 -j "$2" -N 2 "$1" | tr -d ' '; }
# row FILE OFFSET WANT: flips the byte at OFFSET of a copy and expects WANT in the verdict.
row() {
  cp "$1" "$scratch/copy"
  byte=$(od -A n -t u1 -j "$2" -N 1 "$1" | tr -d ' ')
  printf "$(printf '\\%03o' $(( (byte + 1) % 256 )))" |
    dd of="$scratch/copy" bs=1 seek="$2" conv=notrunc status=none
  rc=0
  got=$("$compare" "$1" "$scratch/copy") || rc=$?
  case "$got" in
    "1 bytes differ; the first at $(printf '0x%x' "$2"): $3;"*) [ "$rc" -eq 1 ] || { echo "FAIL: exit code $rc for: $got"; status=1; } ;;
    *) echo "FAIL: byte $2 of $(basename "$1"): expected \"$3\", got: $got"; status=1 ;;
  esac
  echo "$(basename "$1") byte $2: $got"
}

dll=$module/braxilon.dll
nt=$(u32 "$dll" 60)
optional=$((nt + 24))
sections=$((optional + $(u16 "$dll" $((nt + 20)))))
text=$(u32 "$dll" $((sections + 20)))
row "$dll" $((nt + 8)) "file header: TimeDateStamp"
row "$dll" $((optional + 64)) "optional header: CheckSum"
row "$dll" $((optional + 70)) "optional header: DllCharacteristics"
row "$dll" $((optional + 96 + 6 * 8 + 4)) "optional header: data directory 6 (debug) size"
row "$dll" $((sections + 36)) "section header 1 (.text): Characteristics"
row "$dll" $((text + 16)) "section .text +0x10"
# The debug directory, its CodeView record and the debug link, where objdump finds them.
set -- $("$objdump" -h "$dll" | awk '$2 == ".buildid" { print $4, $6 }')
directory=$((0x$2 + $(u32 "$dll" $((optional + 96 + 6 * 8))) + $(u32 "$dll" $((optional + 28))) - 0x$1))
row "$dll" $((directory + 4)) "debug directory entry 1: TimeDateStamp"
record=$("$objdump" -p "$dll" | awk '$2 == "CodeView" { print $5 }')
row "$dll" $((0x$record + 4)) "debug directory entry 1: CodeView record: build id (GUID)"
link=$("$objdump" -h "$dll" | awk '$2 == ".gnu_debuglink" { print $6 }')
row "$dll" $((0x$link + 20)) "debug link: CRC of the debug file"
row "$scratch/pack.zip" 10 "entry \"top/a.exe\": local header: modification time"
row "$scratch/pack.zip" 40 "entry \"top/a.exe\": compressed data +0x1"
row "$scratch/pack.zip" $(($(wc -c <"$scratch/pack.zip") - 23)) "central directory, entry \"top/b.txt\": name, extra field or comment"
row "$module/braxilon.txt" $(head -n 2 "$module/braxilon.txt" | wc -c) "line 3, column 1"

rc=0
out=$("$compare" "$dll" "$dll") || rc=$?
[ "$rc" -eq 0 ] && [ -z "$out" ] || { echo "FAIL: a file against itself: exit code $rc, \"$out\""; status=1; }
head -c 1000 "$dll" >"$scratch/short"
rc=0
out=$("$compare" "$dll" "$scratch/short") || rc=$?
case "$out" in *"and the sizes ($(wc -c <"$dll") and 1000); the first at 0x3e8:"*) [ "$rc" -eq 1 ] ;; *) false ;; esac ||
  { echo "FAIL: a file against its first 1000 bytes: exit code $rc, \"$out\""; status=1; }
rc=0
"$compare" "$dll" "$scratch/missing" 2>/dev/null || rc=$?
[ "$rc" -eq 2 ] || { echo "FAIL: a missing file gave exit code $rc"; status=1; }
rm -rf "$scratch"
exit $status
