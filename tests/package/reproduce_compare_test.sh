#!/bin/sh
# scripts/reproduce.sh's comparison of a variation's zip with the
# reference's (--compare), on small zips packed as the package is: the
# same zip; a file one byte off (named, with the field); a file more in one
# of them; the same files at another date (only the zip differs); and a zip
# that is not there. Each gives its lines, its count and its exit code.
#   reproduce_compare_test.sh <reproduce.sh> <compare_files> <perl> <zip_package.pl> <module folder> <scratch folder>
set -eu
reproduce=$1 compare=$2 perl=$3 packer=$4 module=$5 scratch=$6
status=0
rm -rf "$scratch"
# pack NAME TIME: top/ as NAME.zip.
pack() { "$perl" "$packer" "$scratch/$1.zip" "$2" "$scratch/$1/top"; }
mkdir -p "$scratch/a/top"
cp "$module/braxilon.dll" "$module/braxilon.txt" "$scratch/a/top/"
pack a 946684800
cp -R "$scratch/a" "$scratch/same" && pack same 946684800
cp -R "$scratch/a" "$scratch/byte" && pack byte 946684800
nt=$(od -A n -t u4 -j 60 -N 4 "$module/braxilon.dll" | tr -d ' ')
printf 'X' | dd of="$scratch/byte/top/braxilon.dll" bs=1 seek=$((nt + 8)) conv=notrunc status=none
pack byte 946684800
cp -R "$scratch/a" "$scratch/more" && echo more >"$scratch/more/top/more.txt" && pack more 946684800
cp -R "$scratch/a" "$scratch/later" && pack later 978307200

# row NAME WANT_RC WANT_LINES...: --compare a.zip NAME.zip exits WANT_RC and
# prints each WANT_LINE (a grep pattern of a whole line); a zip is named
# by the first one's name, as the reference's.
row() {
  name=$1 want=$2
  shift 2
  rc=0
  out=$("$reproduce" --compare "$compare" "$scratch/a.zip" "$scratch/$name.zip" 2>&1) || rc=$?
  echo "--- $name: exit code $rc"
  echo "$out"
  [ "$rc" -eq "$want" ] || { echo "FAIL: $name: exit code $rc, not $want"; status=1; }
  for line in "$@"; do
    printf '%s\n' "$out" | grep -qx -- "$line" || { echo "FAIL: $name: no line \"$line\""; status=1; }
  done
}
row same 0 "    same     a.zip" "    same     top/braxilon.dll" "    same     top/braxilon.txt" \
    "reproduce: all 3 files are the same"
row byte 1 "    DIFFERS  a.zip: .*" \
    "    DIFFERS  top/braxilon.dll: 1 bytes differ; the first at $(printf '0x%x' $((nt + 8))): file header: TimeDateStamp; .*" \
    "    same     top/braxilon.txt" "reproduce: 2 of 3 files differ"
row more 1 "    DIFFERS  a.zip: .*" "    DIFFERS  the zips hold different files:" "      > ./top/more.txt" \
    "    same     top/braxilon.dll" "    same     top/braxilon.txt" "reproduce: 2 of 3 files differ"
row later 1 "    DIFFERS  a.zip: .* entry \"top/braxilon.dll\": local header: modification date; .*" \
    "    same     top/braxilon.dll" "    same     top/braxilon.txt" "reproduce: 1 of 3 files differ"
row missing 2
rc=0
"$reproduce" --compare "$compare" "$scratch/a.zip" >/dev/null 2>&1 || rc=$?
[ "$rc" -eq 2 ] || { echo "FAIL: --compare with one zip: exit code $rc, not 2"; status=1; }
rm -rf "$scratch"
exit $status
