#!/bin/sh
# post_link's two steps undo what the linker and objcopy leave, and nothing
# else: the linked module with its stub section's header as the linker wrote
# it (named, its virtual size rounded up) is finished back into the build's
# linked module byte for byte; the shipped module with .rsrc writable and
# no checksum is sealed back into the shipped module. An image without the
# stub table's symbols is refused with exit code 1 and left as it was; bad
# use is exit code 2.
#   post_link_test.sh <post_link> <linked module> <shipped module> <scratch folder>
set -eu
tool=$1 linked=$2 shipped=$3 scratch=$4
status=0
rm -rf "$scratch"
mkdir -p "$scratch"
u32() { od -A n -t u4 -j "$2" -N 4 "$1" | tr -d ' '; }
u16() { od -A n -t u2 -j "$2" -N 2 "$1" | tr -d ' '; }
# put FILE OFFSET WORD: the little-endian 32-bit word there.
put() {
  printf "$(printf '\\%03o\\%03o\\%03o\\%03o' $(($3 & 255)) $(($3 >> 8 & 255)) $(($3 >> 16 & 255)) $(($3 >> 24 & 255)))" |
    dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}
# section_header FILE NAME: the file offset of the header of the section so
# named in its first 8 bytes ("" for the empty name).
section_header() {
  nt=$(u32 "$1" 60)
  count=$(u16 "$1" $((nt + 6)))
  table=$((nt + 24 + $(u16 "$1" $((nt + 20)))))
  i=0
  while [ $i -lt "$count" ]; do
    name=$(dd if="$1" bs=1 skip=$((table + 40 * i)) count=8 status=none | tr -d '\000')
    [ "$name" = "$2" ] && { echo $((table + 40 * i)); return; }
    i=$((i + 1))
  done
  echo "no section \"$2\" in $1" >&2
  exit 1
}
expect() {  # expect WHAT COMMAND...: the command's exit code and output, for the record
  what=$1
  shift
  rc=0
  out=$("$@" 2>&1) || rc=$?
  echo "$what: exit code $rc${out:+, \"$out\"}"
}

# The stub section's header as GNU ld and lld leave it.
cp "$linked" "$scratch/linked.dll"
stubs=$(section_header "$linked" "")
printf '.qxstubs' | dd of="$scratch/linked.dll" bs=1 seek="$stubs" conv=notrunc status=none
put "$scratch/linked.dll" $((stubs + 8)) 4096
expect "stubs on the linked module" "$tool" stubs "$scratch/linked.dll"
cmp -s "$scratch/linked.dll" "$linked" || { echo "FAIL: the finished stub section is not the build's"; cmp -l "$scratch/linked.dll" "$linked" | head -5; status=1; }

# .rsrc as objcopy leaves it: writable, and a checksum of the old header.
cp "$shipped" "$scratch/shipped.dll"
rsrc=$(section_header "$shipped" .rsrc)
put "$scratch/shipped.dll" $((rsrc + 36)) $(($(u32 "$shipped" $((rsrc + 36))) | 0x80000000))
put "$scratch/shipped.dll" $(($(u32 "$shipped" 60) + 24 + 64)) 0
expect "seal on the shipped module" "$tool" seal "$scratch/shipped.dll"
cmp -s "$scratch/shipped.dll" "$shipped" || { echo "FAIL: the sealed module is not the build's"; cmp -l "$scratch/shipped.dll" "$shipped" | head -5; status=1; }

# The stripped module has no symbols: refused, and not touched.
cp "$shipped" "$scratch/stripped.dll"
rc=0
out=$("$tool" stubs "$scratch/stripped.dll" 2>&1) || rc=$?
[ "$rc" -eq 1 ] && [ "$out" = "post_link: $scratch/stripped.dll: no stub_table and stub_table_end among its symbols" ] ||
  { echo "FAIL: stubs on a stripped image: exit code $rc, \"$out\""; status=1; }
cmp -s "$scratch/stripped.dll" "$shipped" || { echo "FAIL: a refused image was changed"; status=1; }
for use in "" "finish $scratch/stripped.dll" "seal"; do
  rc=0
  # shellcheck disable=SC2086
  "$tool" $use 2>/dev/null || rc=$?
  [ "$rc" -eq 2 ] || { echo "FAIL: \"post_link $use\" gave exit code $rc, not 2 (bad use)"; status=1; }
done
rm -rf "$scratch"
exit $status
