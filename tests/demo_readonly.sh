#!/usr/bin/env bash
# The demo in a checkout its user cannot write: it builds beside its
# outputs under $TMPDIR instead of failing in CMake, says so, and runs to
# the end. As root the copy is run as nobody, whom the permissions bind.
# Exits 77 (skipped) where no other user can be taken.
#   tests/demo_readonly.sh SOURCE_DIR
set -euo pipefail
source_dir=$(realpath "$1")
. "$(dirname "$0")/lib.sh"
as_user=()
if [ "$(id -u)" -eq 0 ]; then
  command -v setpriv > /dev/null || { echo "setpriv not found: skipped"; exit 77; }
  as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
fi
mkdir "$work/tree" "$work/tmp"
chmod 777 "$work/tmp"
# The tracked files only, as a fresh checkout holds them.
git -C "$source_dir" ls-files -z | (cd "$source_dir" && xargs -0 tar -cf -) | tar -xf - -C "$work/tree"
chmod -R a-w "$work/tree"
set +e
out=$(cd "$work/tree" && "${as_user[@]}" env HOME="$work/tmp" TMPDIR="$work/tmp" bash scripts/demo.sh 2>&1)
status=$?
set -e
chmod -R u+w "$work/tree"
expect_true "the demo runs to the end in a tree it cannot write (status $status)" test "$status" -eq 0
expect_true "it says where it builds" grep -q "^(the source tree is not writable: building in $work/tmp/" <<< "$out"
expect_true "it names its outputs" grep -q "^(outputs in $work/tmp/" <<< "$out"
finish
