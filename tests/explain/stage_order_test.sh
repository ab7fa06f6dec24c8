#!/bin/sh
# braxilon-explain's stages include only downward: every file under explain/
# includes headers of its own stage and of the stages below it, never of a
# stage above. The stages, bottom first, and their folders:
#
#   1 text     text/
#   2 observe  cli/ host/ observe/
#   3 model    model/
#   4 render   render/
#   5 main     main.cpp
#
# Each include of "explain/..." and each relative include is checked; the
# module's own headers (binding/, program/, module/, peimage/) lie below
# every stage. A folder of explain/ that is in no stage is an error too, so
# that a new one is given its place. Prints every include that goes upward.
# Usage: stage_order_test.sh EXPLAIN_DIR
set -eu
dir=${1:?usage: stage_order_test.sh EXPLAIN_DIR}
cd "$dir"
find . -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.S' \) | sort | while read -r file; do
  grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" | sed "s|^|${file#./}:|" || true
done | awk -F: '
  function stage(folder) {
    if (folder == "text") return 1
    if (folder == "cli" || folder == "host" || folder == "observe") return 2
    if (folder == "model") return 3
    if (folder == "render") return 4
    if (folder == ".") return 5
    return 0
  }
  function name(rank) { return rank == 1 ? "text" : rank == 2 ? "observe" : rank == 3 ? "model" : rank == 4 ? "render" : "main" }
  function folder_of(path,   slash) { slash = match(path, /\/[^\/]*$/); return slash ? substr(path, 1, slash - 1) : "." }
  {
    file = $1
    line = $0
    sub(/^[^:]*:[^:]*:/, "", line)
    match(line, /"[^"]*"/)
    target = substr(line, RSTART + 1, RLENGTH - 2)
    from = folder_of(file)
    if (stage(from) == 0) {
      if (!(file in unplaced)) printf "%s: the folder %s/ is in no stage\n", file, from
      unplaced[file] = 1
      bad = 1
      next
    }
    if (target ~ /^explain\//) {
      target = substr(target, 9)
    } else if (target ~ /^(binding|program|module|peimage)\//) {
      next  # the headers of the module, below every stage
    } else {
      # a relative include, resolved against the including file
      path = (from == "." ? "" : from "/") target
      while (path ~ /(^|\/)[^\/.][^\/]*\/\.\.\//) sub(/[^\/.][^\/]*\/\.\.\//, "", path)
      sub(/^\.\//, "", path)
      if (path ~ /^\.\.\//) { printf "%s: includes \"%s\", outside explain/\n", file, target; bad = 1; next }
      target = path
    }
    to = folder_of(target)
    if (stage(to) == 0) { printf "%s: includes \"%s\", of a folder in no stage\n", file, target; bad = 1; next }
    ++checked
    if (stage(to) > stage(from)) {
      printf "%s: includes \"%s\": %s may not include %s, a stage above it\n", file, target, name(stage(from)), name(stage(to))
      bad = 1
    }
  }
  END {
    if (bad) exit 1
    printf "%d includes of explain/ files checked: none goes to a stage above\n", checked
  }'
