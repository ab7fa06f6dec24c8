#!/usr/bin/env bash
# Checks that the package a user receives builds to the same bytes whatever
# the folders, the clock, the user and the locale: builds it twice, from two
# copies of this checkout in temporary folders of different paths and
# lengths (one build tree inside its source tree, one outside), one after the
# other, with different file times in the copies, time zones, locales and
# umasks, and as root also as another user; then compares the two zips and
# every file in them byte for byte, and prints for each file that differs
# how many bytes do and the first one, named as its format names it (a PE
# header field, a section, the debug directory, a zip entry's header field;
# shipping/compare_files.cpp).
# The copies hold HEAD and the working tree's changes to tracked files and
# new ones (or REVISION alone when given). SOURCE_DATE_EPOCH is unset for
# both builds, so both take the default: the commit's time.
# Usage: scripts/reproduce.sh [--toolchain gcc|clang] [--keep] [REVISION]
#   --keep leaves the temporary folder (named at the end) in place.
# Exit code 0: every file is the same; 1: some differ; 2: bad use or a
# build failed (its log is printed).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
toolchain=gcc keep="" revision=""
while [ $# -gt 0 ]; do
  case "$1" in
    --toolchain) [ $# -ge 2 ] || { echo "--toolchain needs gcc or clang" >&2; exit 2; }
                 toolchain=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    -*) echo "usage: $0 [--toolchain gcc|clang] [--keep] [REVISION]" >&2; exit 2 ;;
    *) revision=$1; shift ;;
  esac
done
case "$toolchain" in
  gcc) toolchain_file=i686-w64-mingw32.cmake ;;
  clang) toolchain_file=i686-w64-mingw32-clang.cmake ;;
  *) echo "unknown toolchain $toolchain (gcc or clang)" >&2; exit 2 ;;
esac
"$root/scripts/setup.sh"
command -v git >/dev/null || { echo "reproduce.sh needs git" >&2; exit 2; }
commit=$(git -C "$root" rev-parse --verify "${revision:-HEAD}^{commit}") || exit 2

tmp=$(mktemp -d "${TMPDIR:-/tmp}/braxilon-reproduce.XXXXXX")
chmod 755 "$tmp"
finish() { if [ -n "$keep" ]; then echo "kept: $tmp"; else rm -rf "$tmp"; fi; }
trap finish EXIT

# The comparison tool, from this checkout, for the build machine.
clang++ -std=c++17 -O1 -Wall -Wextra -Werror -I"$root" "$root/shipping/compare_files.cpp" \
        "$root/peimage/pe_file.cpp" -o "$tmp/compare_files"

# copy_source DIR: a clone of the commit, and the working tree's changes.
copy_source() {
  git clone --quiet --no-hardlinks --no-checkout "$root" "$1"
  git -C "$1" checkout --quiet --detach "$commit"
  [ -z "$revision" ] || return 0
  (cd "$root" && git ls-files -z --modified --others --exclude-standard) |
    while IFS= read -r -d '' f; do
      [ -f "$root/$f" ] || continue
      mkdir -p "$1/$(dirname "$f")"
      cp "$root/$f" "$1/$f"
    done
  (cd "$root" && git ls-files -z --deleted) | while IFS= read -r -d '' f; do rm -f "$1/$f"; done
}
changes=$( (cd "$root" && git status --porcelain --untracked-files=normal) | wc -l)

first_src=$tmp/a/braxilon
first_build=$first_src/build
second_src=$tmp/second-copy-in-a-longer-folder/of/braxilon-sources
second_build=$tmp/second-build-outside-the-sources
copy_source "$first_src"
copy_source "$second_src"
find "$second_src" -path "$second_src/.git" -prune -o -exec touch -h -d '2001-02-03 04:05:06' {} +

# The second build runs as another user when this is root.
second_user=$(id -un) run_as=()
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
  second_user=54321
  run_as=(setpriv --reuid=54321 --regid=54321 --clear-groups)
fi
mkdir -p "$tmp/home-first" "$tmp/home-second" "$second_build"
[ ${#run_as[@]} -eq 0 ] || chown -R 54321:54321 "$tmp/home-second" "$tmp/second-copy-in-a-longer-folder" "$second_build"

# build LABEL SOURCE BUILD UMASK TZ LOCALE HOME USER [COMMAND PREFIX...]
build() {
  local label=$1 src=$2 out=$3 mask=$4 zone=$5 locale=$6 home=$7 user=$8
  shift 8
  echo "  $label: $src, built in $out, as $user, umask $mask, TZ=$zone, LC_ALL=$locale, from $(date -u '+%H:%M:%S')"
  if ! (umask "$mask"
        env -u SOURCE_DATE_EPOCH TZ="$zone" LC_ALL="$locale" HOME="$home" USER="$user" LOGNAME="$user" "$@" \
          cmake -S "$src" -B "$out" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$src/cmake/$toolchain_file" \
                -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
        env -u SOURCE_DATE_EPOCH TZ="$zone" LC_ALL="$locale" HOME="$home" USER="$user" LOGNAME="$user" "$@" \
          cmake --build "$out" --target package) >"$tmp/$label.log" 2>&1; then
    cat "$tmp/$label.log"
    echo "reproduce.sh: the $label build failed" >&2
    exit 2
  fi
}

echo "reproduce: the $toolchain tree of $(git -C "$root" rev-parse --short "$commit")$([ -n "$revision" ] || [ "$changes" -eq 0 ] || echo " with the working tree's $changes changed files")"
build first "$first_src" "$first_build" 0022 UTC0 C "$tmp/home-first" "$(id -un)"
build second "$second_src" "$second_build" 0077 XYZ-13 C.UTF-8 "$tmp/home-second" "$second_user" "${run_as[@]}"

differ=0 count=0
# same_or_not NAME A B: one line for the pair.
same_or_not() {
  local how rc=0
  count=$((count + 1))
  how=$("$tmp/compare_files" "$2" "$3") || rc=$?
  case $rc in
    0) echo "  same     $1" ;;
    1) echo "  DIFFERS  $1: $how"; differ=$((differ + 1)) ;;
    *) echo "reproduce.sh: cannot compare $2 and $3" >&2; exit 2 ;;
  esac
}

zips=()
for out in "$first_build" "$second_build"; do
  set -- "$out"/braxilon-*-win32.zip
  [ -f "$1" ] || { echo "reproduce.sh: no zip in $out" >&2; exit 2; }
  zips+=("$1")
done
echo "compared:"
same_or_not "$(basename "${zips[0]}")" "${zips[0]}" "${zips[1]}"
for i in 0 1; do
  mkdir -p "$tmp/unpacked-$i"
  (cd "$tmp/unpacked-$i" && cmake -E tar xf "${zips[$i]}")
done
files=$( (cd "$tmp/unpacked-0" && find . -type f | sort) )
if [ "$files" != "$( (cd "$tmp/unpacked-1" && find . -type f | sort) )" ]; then
  echo "  DIFFERS  the zips hold different files:"
  diff <(cd "$tmp/unpacked-0" && find . -type f | sort) <(cd "$tmp/unpacked-1" && find . -type f | sort) | sed 's/^/    /' || true
  differ=$((differ + 1))
fi
while IFS= read -r f; do
  [ -f "$tmp/unpacked-1/$f" ] && same_or_not "${f#./}" "$tmp/unpacked-0/$f" "$tmp/unpacked-1/$f"
done <<<"$files"
if [ "$differ" -eq 0 ]; then
  echo "reproduce: all $count files are the same"
else
  echo "reproduce: $differ of $count files differ"
  exit 1
fi
