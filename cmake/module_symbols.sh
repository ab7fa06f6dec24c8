#!/bin/sh
# module_symbols.sh <objdump> <nm> <image.dll> <out.syms>
# Writes the symbol file of a linked, unstripped image: first the image base
# from its header as the symbol __image_base__ (GNU ld puts that symbol in
# the image's table, lld does not), then nm's listing without it.
set -eu
objdump=$1 nm=$2 image=$3 out=$4
base=$("$objdump" -p "$image" | sed -n 's/^ImageBase[[:space:]]*\([0-9a-fA-F]\{8\}\)$/\1/p')
[ -n "$base" ] || { echo "$image: no ImageBase in the header" >&2; exit 1; }
{
  echo "$base A __image_base__"
  "$nm" "$image" | grep -v ' __image_base__$'
} > "$out.tmp"
mv "$out.tmp" "$out"
