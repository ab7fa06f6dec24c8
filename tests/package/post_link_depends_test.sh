#!/bin/sh
# Every shipped image is linked and finished again when the post-link tool
# changes: the tool (host/post_link) is an input of the step that links each
# image, whose POST_BUILD commands run it (an order-only dependency, "||",
# only builds the tool first and would leave an image finished by the old
# one), and the tool is built again when its source or a header it includes
# changes. Read from the build graph, as ninja would act on it.
#   post_link_depends_test.sh <ninja> <build tree> <source tree>
set -eu
ninja=$1 build=$2 source=$3
status=0
for image in module/braxilon.dll module/braxilon-explain.exe tests/modules/rule00/braxilon.dll; do
  if ! "$ninja" -C "$build" -t query "$image" | grep -qx '    | host/post_link'; then
    echo "FAIL: $image is not linked again when host/post_link changes:"
    "$ninja" -C "$build" -t query "$image" | sed -n '/input:/,/outputs:/p'
    status=1
  fi
done
inputs=$("$ninja" -C "$build" -t query host/post_link | sed -n '/input:/,/outputs:/p')
for f in shipping/post_link.cpp shipping/image_layout.h peimage/pe_file.cpp peimage/pe_file.h peimage/pe_format.h \
         binding/binding_layout.h; do
  printf '%s\n' "$inputs" | grep -qx "    $source/$f" || { echo "FAIL: host/post_link is not built again when $f changes"; status=1; }
done
[ "$status" -ne 0 ] || echo "every shipped image depends on host/post_link, and it on its sources"
exit $status
