#!/bin/sh
# How the package's zip dates and marks its entries, through the script
# cpack runs (cmake/braxilon_zip.cmake) and the packer it calls
# (shipping/zip_package.pl), on a small checkout of their own:
# - dated by the commit in a checkout this user owns, and, as root, in one
#   another user owns (which git refuses unless told it is safe); by
#   SOURCE_DATE_EPOCH when it is set; 1980-01-01, said so, in a tree
#   without .git; and no zip, with git's words, from a checkout git cannot
#   read;
# - 0755 for a file its owner may run and 0644 for any other, whatever the
#   group's and others' bits: the files here are made under umask 077.
#   zip_package_test.sh <cmake> <perl> <source tree> <scratch folder>
set -eu
cmake=$1 perl=$2 source=$3 scratch=$4
status=0
fail() { echo "FAIL: $*"; status=1; }
rm -rf "$scratch"
mkdir -p "$scratch/checkout/shipping" "$scratch/top/pkg"
cp "$source/shipping/zip_package.pl" "$source/cmake/braxilon_zip.cmake" "$scratch/checkout/shipping/"
git -C "$scratch/checkout" init -q
git -C "$scratch/checkout" add shipping
GIT_COMMITTER_DATE=@1000000000 GIT_AUTHOR_DATE=@1000000000 \
  git -C "$scratch/checkout" -c user.name=t -c user.email=t@t commit -q -m packer
(
  umask 077
  cd "$scratch/top/pkg"
  for m in 700 600 601 610 711 644 755 500 400; do
    echo "$m" >"f$m"
    chmod "$m" "f$m"
  done
)

# pack WHAT [ENV...]: packs top/pkg with the checkout's script; the zip's
# listing in $listing, cmake's output in $said, its exit code in $rc.
pack() {
  what=$1
  shift
  rm -f "$scratch/pkg.zip"
  rc=0
  said=$(env -u SOURCE_DATE_EPOCH "$@" "$cmake" -DCPACK_BRAXILON_SOURCE_DIR="$scratch/checkout" \
           -DCPACK_PACKAGE_FILES="$scratch/pkg.zip" -DCPACK_TOPLEVEL_DIRECTORY="$scratch/top" \
           -DCPACK_BRAXILON_PERL="$perl" -P "$scratch/checkout/shipping/braxilon_zip.cmake" 2>&1) || rc=$?
  listing=""
  [ ! -f "$scratch/pkg.zip" ] || listing=$(env TZ=UTC0 "$cmake" -E tar tvf "$scratch/pkg.zip")
  echo "$what: exit code $rc${said:+; said: $said}"
}
# dated WHAT DATE: every entry of the zip carries DATE ("9 Sep 2001").
dated() {
  [ "$rc" -eq 0 ] && [ -n "$listing" ] || { fail "$1: no zip"; return; }
  printf '%s\n' "$listing" | awk -v want="$2" '$6 " " $7 " " $8 != want { bad = 1 } END { exit bad }' ||
    fail "$1: not every entry dated $2:
$listing"
}

pack "a checkout of this user's"
dated "a checkout of this user's" "9 Sep 2001"
# The modes, entry by entry.
for m in 700 600 601 610 711 644 755 500 400; do
  case $m in 7?? | 5??) want=-rwxr-xr-x ;; *) want=-rw-r--r-- ;; esac
  printf '%s\n' "$listing" | grep -q "^$want .* pkg/f$m\$" || fail "a file of mode 0$m is not $want in the zip:
$listing"
done

if [ "$(id -u)" -eq 0 ]; then
  chown -R 54321:54321 "$scratch/checkout"
  pack "a checkout owned by uid 54321, packed as root"
  dated "a checkout another user owns" "9 Sep 2001"
  chown -R 0:0 "$scratch/checkout"
else
  echo "not root: no checkout owned by another user"
fi

pack "SOURCE_DATE_EPOCH=946684800" SOURCE_DATE_EPOCH=946684800
dated "SOURCE_DATE_EPOCH" "1 Jan 2000"

mv "$scratch/checkout/.git" "$scratch/git"
pack "a tree without .git"
dated "a tree without .git" "1 Jan 1980"
case "$said" in *"no git checkout and SOURCE_DATE_EPOCH is not set: the zip's entries are dated 1980-01-01"*) ;;
  *) fail "a tree without .git was dated 1980 without saying so" ;; esac

echo "gitdir: $scratch/nowhere" >"$scratch/checkout/.git"
pack "a checkout git cannot read"
[ "$rc" -ne 0 ] && [ -z "$listing" ] || fail "a checkout git cannot read was packed"
case "$said" in *"cannot read the commit's time of the checkout"*"not a git repository"*) ;;
  *) fail "the refusal does not give git's reason: $said" ;; esac

rm -rf "$scratch"
exit $status
