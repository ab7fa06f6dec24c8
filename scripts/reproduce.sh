#!/usr/bin/env bash
# Checks that the package a user receives builds to the same bytes wherever
# and however a rebuilder builds it. For each toolchain it builds the
# package once as the reference, from a clone of this checkout in a build
# folder `build` inside it, and then again in each variation, one after the
# other, with other file times, time zones, locales and umasks:
#   owner    another clone, owned by another user than the one who builds
#            it (git refuses such a checkout unless told it is safe), in a
#            longer folder, built inside it in `build-clang`;
#   user     the reference's clone built by another user, beside it in `out`;
#   tarball  the sources as an archive unpacks them, without .git, dated by
#            SOURCE_DATE_EPOCH (the commit's time), built by another user
#            beside them in a folder whose name begins with theirs
#            (`braxilon-build-clang` beside `braxilon`).
# The other user is uid 54321, when this runs as root (no account is
# needed); otherwise both are the same user, and the report says so. Each
# variation's zip and every file in it is compared byte for byte with the
# reference's; a file that differs is named with the number of bytes that
# differ and the first one, as its format names it (a PE header field, a
# section, the debug directory, a zip entry's header field;
# shipping/compare_files.cpp).
# The clones hold HEAD and the working tree's changes to tracked files and
# new ones (or REVISION alone when given). SOURCE_DATE_EPOCH is unset but
# for the tarball, so the others take the default: the commit's time.
# Usage: scripts/reproduce.sh [--toolchain gcc|clang] [--keep] [REVISION]
#          both toolchains unless one is named; --keep leaves the temporary
#          folder (named at the end) in place.
#        scripts/reproduce.sh --compare COMPARE_FILES ZIP ZIP
#          only the comparison of two zips and their files, with that
#          compare_files (the test of this script uses it).
# Exit code 0: every file is the same; 1: some differ; 2: bad use or a
# build failed (its log is printed).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/maps.sh"

differ=0 count=0
# same_or_not NAME A B: one line for the pair, counted.
same_or_not() {
  local how rc=0
  count=$((count + 1))
  how=$("$compare" "$2" "$3") || rc=$?
  case $rc in
    0) echo "    same     $1" ;;
    1) echo "    DIFFERS  $1: $how"; differ=$((differ + 1)) ;;
    *) echo "reproduce.sh: cannot compare $2 and $3" >&2; exit 2 ;;
  esac
}

# compare_zips ZIP ZIP SCRATCH: the zips, whether they hold the same files,
# and each file they both hold, unpacked into SCRATCH.
compare_zips() {
  local a=$1 b=$2 scratch=$3 i f files
  same_or_not "$(basename "$a")" "$a" "$b"
  rm -rf "$scratch"
  for i in 0 1; do
    mkdir -p "$scratch/$i"
    (cd "$scratch/$i" && cmake -E tar xf "$([ "$i" = 0 ] && echo "$a" || echo "$b")") ||
      { echo "reproduce.sh: cannot unpack $([ "$i" = 0 ] && echo "$a" || echo "$b")" >&2; exit 2; }
  done
  files=$( (cd "$scratch/0" && find . -type f | sort) )
  if [ "$files" != "$( (cd "$scratch/1" && find . -type f | sort) )" ]; then
    echo "    DIFFERS  the zips hold different files:"
    diff <(cd "$scratch/0" && find . -type f | sort) <(cd "$scratch/1" && find . -type f | sort) | sed 's/^/      /' || true
    differ=$((differ + 1))
  fi
  while IFS= read -r f; do
    [ -n "$f" ] && [ -f "$scratch/1/$f" ] && same_or_not "${f#./}" "$scratch/0/$f" "$scratch/1/$f"
  done <<<"$files"
  rm -rf "$scratch"
}

# verdict SAME DIFFER: the last line, with SAME when every file is the same
# and DIFFER when some are not, and the exit code.
verdict() {
  if [ "$differ" -eq 0 ]; then
    echo "reproduce: all $count files are the same$1"
    exit 0
  fi
  echo "reproduce: $differ of $count files differ$2"
  exit 1
}

if [ "${1:-}" = "--compare" ]; then
  [ $# -eq 4 ] || { echo "usage: $0 --compare COMPARE_FILES ZIP ZIP" >&2; exit 2; }
  compare=$2
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/braxilon-compare.XXXXXX")
  trap 'rm -rf "$scratch"' EXIT
  echo "compared:"
  compare_zips "$3" "$4" "$scratch/unpacked"
  verdict "" ""
fi

toolchains=$braxilon_toolchains keep="" revision=""
while [ $# -gt 0 ]; do
  case "$1" in
    --toolchain) [ $# -ge 2 ] || { echo "--toolchain needs gcc or clang" >&2; exit 2; }
                 braxilon_toolchain "$2" || exit 2
                 toolchains=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    -*) echo "usage: $0 [--toolchain gcc|clang] [--keep] [REVISION] | --compare COMPARE_FILES ZIP ZIP" >&2; exit 2 ;;
    *) revision=$1; shift ;;
  esac
done
"$root/scripts/setup.sh"
command -v git >/dev/null || { echo "reproduce.sh needs git" >&2; exit 2; }
commit=$(git -C "$root" rev-parse --verify "${revision:-HEAD}^{commit}") || exit 2
commit_time=$(git -C "$root" log -1 --format=%ct "$commit")

# The copies must be readable by the other user, whatever this shell's
# umask; each build sets its own.
umask 022
tmp=$(mktemp -d "${TMPDIR:-/tmp}/braxilon-reproduce.XXXXXX")
chmod 755 "$tmp"
finish() { if [ -n "$keep" ]; then echo "kept: $tmp"; else rm -rf "$tmp"; fi; }
trap finish EXIT

# The comparison tool, from this checkout, for the build machine.
compare=$tmp/compare_files
clang++ -std=c++17 -O1 -Wall -Wextra -Werror -I"$root" "$root/shipping/compare_files.cpp" \
        "$root/peimage/pe_file.cpp" -o "$compare"

# add_changes DIR: the working tree's changes to tracked files and new
# ones, unless a revision was named.
add_changes() {
  [ -z "$revision" ] || return 0
  (cd "$root" && git ls-files -z --modified --others --exclude-standard) |
    while IFS= read -r -d '' f; do
      [ -f "$root/$f" ] || continue
      mkdir -p "$1/$(dirname "$f")"
      cp "$root/$f" "$1/$f"
    done
  (cd "$root" && git ls-files -z --deleted) | while IFS= read -r -d '' f; do rm -f "$1/$f"; done
}
# clone DIR: a clone of the commit, with the changes.
clone() {
  git clone --quiet --no-hardlinks --no-checkout "$root" "$1"
  git -C "$1" checkout --quiet --detach "$commit"
  add_changes "$1"
}
# unpack DIR: the commit as its archive unpacks, with the changes; no .git.
unpack() {
  mkdir -p "$1"
  git -C "$root" archive --format=tar "$commit" | tar -x -C "$1"
  add_changes "$1"
}
changes=$( (cd "$root" && git status --porcelain --untracked-files=normal) | wc -l)

# The other user, when this is root.
other_user=$(id -un) run_as=()
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
  other_user=54321
  run_as=(setpriv --reuid=54321 --regid=54321 --clear-groups)
fi
as_other() { [ ${#run_as[@]} -eq 0 ] || chown -R 54321:54321 "$@"; }

reference_src=$tmp/a/braxilon
owner_src=$tmp/second-copy-in-a-longer-folder/of/braxilon-sources
tarball_src=$tmp/unpacked/braxilon
clone "$reference_src"
clone "$owner_src"
unpack "$tarball_src"
for src in "$owner_src" "$tarball_src"; do
  find "$src" -path "$src/.git" -prune -o -exec touch -h -d '2001-02-03 04:05:06' {} +
done
mkdir -p "$tmp/home-reference" "$tmp/home-owner" "$tmp/home-other"
as_other "$tmp/second-copy-in-a-longer-folder" "$tmp/home-other"

# build LABEL SOURCE BUILD UMASK TZ LOCALE HOME USER EPOCH [COMMAND PREFIX...]:
# the package, in a fresh build folder; EPOCH "" leaves SOURCE_DATE_EPOCH unset.
build() {
  local label=$1 src=$2 out=$3 mask=$4 zone=$5 locale=$6 home=$7 user=$8 epoch=$9
  shift 9
  local owner
  owner=$(stat -c %u "$src")
  [ "$owner" != "$(id -u)" ] || owner=$(id -un)
  echo "  $label: $src$([ -d "$src/.git" ] || echo " (no .git)"), owned by $owner, built in $out," \
       "as $user, umask $mask, TZ=$zone, LC_ALL=$locale, SOURCE_DATE_EPOCH=${epoch:-unset}, from $(date -u '+%H:%M:%S')"
  rm -rf "$out"
  mkdir -p "$out"
  [ $# -eq 0 ] || as_other "$out"
  local env=(env -u SOURCE_DATE_EPOCH TZ="$zone" LC_ALL="$locale" HOME="$home" USER="$user" LOGNAME="$user")
  [ -z "$epoch" ] || env+=(SOURCE_DATE_EPOCH="$epoch")
  if ! (umask "$mask"
        "${env[@]}" "$@" cmake -S "$src" -B "$out" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$src/cmake/$toolchain_file" \
                           -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
        "${env[@]}" "$@" cmake --build "$out" --target package) >"$tmp/$label.log" 2>&1; then
    cat "$tmp/$label.log"
    echo "reproduce.sh: the $label build failed" >&2
    exit 2
  fi
  set -- "$out"/braxilon-*-win32.zip
  [ -f "$1" ] || { echo "reproduce.sh: no zip in $out" >&2; exit 2; }
  zip=$1
}

what="$(git -C "$root" rev-parse --short "$commit")$([ -n "$revision" ] || [ "$changes" -eq 0 ] || echo " with the working tree's $changes changed files")"
[ ${#run_as[@]} -gt 0 ] || echo "reproduce: not root, so every build is $(id -un)'s: no checkout owned by another user"
variations=0
for toolchain in $toolchains; do
  braxilon_toolchain "$toolchain"
  echo "reproduce: the $toolchain tree of $what"
  build "$toolchain reference" "$reference_src" "$reference_src/build" 0022 UTC0 C "$tmp/home-reference" "$(id -un)" ""
  reference=$zip
  # The owner's clone is another user's; this user builds it.
  build "$toolchain owner" "$owner_src" "$owner_src/build-clang" 0077 XYZ-13 C.UTF-8 "$tmp/home-owner" "$(id -un)" ""
  owner=$zip
  build "$toolchain user" "$reference_src" "$tmp/a/out" 0027 EST5EDT C.UTF-8 "$tmp/home-other" "$other_user" "" "${run_as[@]}"
  user=$zip
  build "$toolchain tarball" "$tarball_src" "$tarball_src-build-clang" 0077 XYZ-13 C "$tmp/home-other" "$other_user" \
        "$commit_time" "${run_as[@]}"
  tarball=$zip
  for v in owner user tarball; do
    echo "  compared with the reference: $toolchain $v"
    compare_zips "$reference" "${!v}" "$tmp/unpacked-zips"
    variations=$((variations + 1))
  done
  # The next toolchain's builds start from clean sources.
  for out in "$reference_src/build" "$owner_src/build-clang" "$tmp/a/out" "$tarball_src-build-clang"; do rm -rf "$out"; done
done
of="$variations variations of $(echo $toolchains | wc -w) toolchain$([ "$(echo $toolchains | wc -w)" -eq 1 ] || echo s)"
verdict " under every variation ($of)" " ($of)"
