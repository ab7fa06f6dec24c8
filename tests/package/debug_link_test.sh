#!/bin/sh
# gdb finds bind_stub and the line it begins on in the stripped module, and
# only through the module's debug link: with the module alone in a folder
# it knows no such function; with braxilon.dll.debug beside it, it names
# lazy_binder.cpp and a line of bind_stub there (the optimiser may start the
# function at its first statement rather than its opening line).
#   debug_link_test.sh <module folder> <source tree> <scratch folder>
set -eu
module=$1 source=$2 scratch=$3
# bind_stub's lines: from its opening line to the first closing brace in column 1.
lines=$(awk '/^void bind_stub\(/ { first = NR } first && /^}/ { print first, NR; exit }' "$source/binding/lazy_binder.cpp")
[ -n "$lines" ] || { echo "bind_stub not found in lazy_binder.cpp"; exit 1; }
first=${lines% *} last=${lines#* }
rm -rf "$scratch"
mkdir -p "$scratch"
cp "$module/braxilon.dll" "$scratch/"
ask() { gdb -nx -batch -ex 'info line bind_stub' "$scratch/braxilon.dll" 2>&1 || true; }

alone=$(ask)
echo "module alone: $alone"
if echo "$alone" | grep -q 'lazy_binder.cpp'; then
  echo "FAIL: gdb found the source line without the debug file"
  exit 1
fi

cp "$module/braxilon.dll.debug" "$scratch/"
linked=$(ask)
echo "with braxilon.dll.debug: $linked"
line=$(echo "$linked" | sed -n 's/^Line \([0-9]*\) of ".*binding\/lazy_binder\.cpp" starts at address 0x[0-9a-f]* <bind_stub.*/\1/p')
if [ -z "$line" ] || [ "$line" -lt "$first" ] || [ "$line" -gt "$last" ]; then
  echo "FAIL: expected a line of bind_stub ($first to $last) in binding/lazy_binder.cpp"
  exit 1
fi
rm -rf "$scratch"
