#!/usr/bin/env bash
# The layers of the tree, drawn from the includes: a file may include
# headers of its own folder and of the folders below its floor, never one
# above. Floors, from the ground up: bytestream/ and h26x/; h264/ and
# h265/ on h26x/; access/ on those; streamio/ on bytestream/ alone;
# naltoggle/ on streamio/; nalmark/ on access/ and streamio/. picrepeat/
# stands apart and includes nothing of the others. A unit test (*_test.cc)
# may also include test_support/; test_support/, fuzz/, tests/ and bench/
# stand on top. Includes name headers bare, and each header name is unique
# in the tree, so a name tells its folder.
#   layering.sh SOURCE_DIR
set -uo pipefail
cd "$1" || exit 1
declare -A may_use=(
  [bytestream]="bytestream"
  [h26x]="h26x"
  [h264]="h26x h264"
  [h265]="h26x h265"
  [access]="bytestream h26x h264 h265 access"
  [streamio]="bytestream streamio"
  [naltoggle]="bytestream streamio naltoggle"
  [nalmark]="bytestream h26x h264 h265 access streamio nalmark"
  [picrepeat]="picrepeat"
)
# Headers the build generates (version.h) belong to no folder.
declare -A folder_of=()
for dir in "${!may_use[@]}" test_support; do
  for header in "$dir"/*.h; do
    name=$(basename "$header")
    [ -z "${folder_of[$name]:-}" ] || { echo "header $name is in ${folder_of[$name]}/ and $dir/"; exit 1; }
    folder_of[$name]=$dir
  done
done
status=0
for dir in "${!may_use[@]}"; do
  for file in "$dir"/*.h "$dir"/*.cc; do
    allowed=" ${may_use[$dir]} "
    case $file in *_test.cc) allowed+="test_support " ;; esac
    while IFS= read -r name; do
      owner=${folder_of[$name]:-}
      [ -n "$owner" ] || continue
      if [[ $allowed != *" $owner "* ]]; then
        echo "$file includes $name of $owner/, which $dir/ does not stand on"
        status=1
      fi
    done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
  done
done
[ "$status" -eq 0 ] && echo "no include runs up a floor"
exit "$status"
