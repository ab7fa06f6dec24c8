#!/bin/sh
# gdb finds a function and its source line in each stripped image, only
# through the image's debug link, under the build-independent folder the
# build maps its source tree to; with `set substitute-path` it finds the
# source text itself. Rows: the module's bind_stub in
# binding/lazy_binder.cpp, the tool's main in explain/main.cpp and its
# verdict's judge in explain/model/verdict.cpp (a library of the tool's
# stages, linked into it). For each:
# with the image alone in a folder gdb knows no such function; with its
# .debug beside it, it names <prefix>/<source> and a line of the function
# (the optimiser may start it at its first statement rather than its
# opening line), and cannot list the text until told where the tree is;
# and objdump shows the image and its debug file with one build id.
#   debug_link_test.sh <folder of the images> <source tree> <scratch folder> <prefix> <objdump>
set -eu
images=$1 source=$2 scratch=$3 prefix=$4 objdump=$5
status=0
fail() { echo "FAIL: $*"; status=1; }

check() {
  image=$1 function=$2 file=$3
  # The function's lines: from its opening line to the first closing brace in column 1.
  lines=$(awk -v f="$function" 'index($0, f "(") && $0 !~ /^[ \t]/ && /\) *\{$/ { first = NR; text = $0 }
                                first && /^}/ { print first, NR; exit }' "$source/$file")
  [ -n "$lines" ] || { fail "$function not found in $file"; return; }
  first=${lines% *} last=${lines#* }
  opening=$(sed -n "${first}p" "$source/$file")
  rm -rf "$scratch"
  mkdir -p "$scratch"
  cp "$images/$image" "$scratch/"
  ask() { gdb -nx -batch "$@" "$scratch/$image" 2>&1 || true; }

  alone=$(ask -ex "info line $function")
  echo "$image alone: $alone"
  if echo "$alone" | grep -q "$file"; then fail "gdb found $file without the debug file of $image"; fi

  cp "$images/$image.debug" "$scratch/"
  linked=$(ask -ex "info line $function")
  echo "$image with its debug file: $linked"
  line=$(echo "$linked" | sed -n "s|^Line \([0-9]*\) of \"$prefix/$file\" starts at address 0x[0-9a-f]* <[_A-Za-z0-9]*$function.*|\1|p")
  if [ -z "$line" ] || [ "$line" -lt "$first" ] || [ "$line" -gt "$last" ]; then
    fail "expected a line of $function ($first to $last) in $prefix/$file"
  fi
  unmapped=$(ask -ex "list $function")
  if echo "$unmapped" | grep -qF "$opening"; then fail "gdb read $file without being told where the tree is"; fi
  mapped=$(ask -ex "set substitute-path $prefix $source" -ex "list $function")
  echo "$image, listed with the source tree substituted for $prefix:"
  echo "$mapped" | sed 's/^/  /'
  if ! echo "$mapped" | grep -qF "$opening"; then fail "gdb did not list $function from $source/$file"; fi

  id=$("$objdump" -p "$images/$image" | sed -n 's/.*(format RSDS signature \([0-9a-f]*\) age \([0-9]*\).*/\1 \2/p')
  kept=$("$objdump" -p "$images/$image.debug" | sed -n 's/.*(format RSDS signature \([0-9a-f]*\) age \([0-9]*\).*/\1 \2/p')
  echo "$image build id: $id; in $image.debug: $kept"
  if [ -z "$id" ] || [ "$id" != "$kept" ]; then fail "$image and $image.debug do not show one build id"; fi
  rm -rf "$scratch"
}

check braxilon.dll bind_stub binding/lazy_binder.cpp
check braxilon-explain.exe main explain/main.cpp
check braxilon-explain.exe judge explain/model/verdict.cpp
exit $status
