#!/usr/bin/env bash
# End-to-end tests of the built naltoggle: command line, exit statuses,
# messages and the file handling a user meets (pipes, full disks, links).
#   tests/naltoggle_cli.sh PATH_TO_NALTOGGLE
set -euo pipefail
naltoggle=$(realpath "$1")
. "$(dirname "$0")/lib.sh"
cd "$work"

# A small stream: U, off marker, U, pass marker, U.
U='\x00\x00\x00\x01\x41\x9a'
printf "$U\x00\x00\x01\x26\x1c\x01\x55$U\x00\x00\x01\x26\x1c\x01\xa0$U" > markers.264
cp markers.264 markers.orig

# Usage: fewer than three arguments open and create nothing.
run "$naltoggle" markers.264 out.264
expect "usage with two arguments" 1 "usage: $naltoggle input output mode"
expect_true "usage creates no output" test ! -e out.264
run "$naltoggle"
expect "usage without arguments" 1 "usage: $naltoggle input output mode"

# The mode is read as text to integer: only a value of 1 latches at 0x55.
for mode in "1" " 1abc" "+1"; do
  run "$naltoggle" markers.264 out.264 "$mode"
  expect "mode '$mode' latches" 0 "$(printf 'nalu 0, 6 bytes\nnalu 1, 7 bytes\nnalu 2, 6 bytes\nnalu 3, 7 bytes\nnalu 4, 6 bytes')"
done
for mode in "0" "2" "-1" "x" ""; do
  run "$naltoggle" markers.264 out.264 "$mode"
  expect "mode '$mode' does not latch" 0 "$(printf 'nalu 0, 6 bytes\nnalu 3, 7 bytes\nnalu 4, 6 bytes')"
done
run "$naltoggle" markers.264 out.264 0 extra arguments
expect "arguments beyond the third are ignored" 0 "$(printf 'nalu 0, 6 bytes\nnalu 3, 7 bytes\nnalu 4, 6 bytes')"

# Format violations: the message, exit status 0, an output file that exists.
: > empty.264
for case in "empty.264|can't read start code" "bad.264|no Start Code at the begin of the NALU, return -1"; do
  input=${case%%|*} message=${case#*|}
  [ "$input" = bad.264 ] && printf '\x05\x06' > bad.264
  rm -f out.264
  run "$naltoggle" "$input" out.264 0
  expect "format violation: $input" 0 "$message"
  expect_true "format violation leaves an empty output: $input" test -f out.264 -a ! -s out.264
done

# Pipes, FIFOs and /dev/stdin behave like the same bytes in a file.
run "$naltoggle" markers.264 from-file.264 1
from_file_listing=$out
run sh -c "cat markers.264 | '$naltoggle' /dev/stdin from-pipe.264 1"
expect "a pipe lists like a file" 0 "$from_file_listing"
expect_true "a pipe writes like a file" cmp -s from-file.264 from-pipe.264
mkfifo fifo
(cat markers.264 > fifo &)
run "$naltoggle" fifo from-fifo.264 1
expect "a FIFO lists like a file" 0 "$from_file_listing"
expect_true "a FIFO writes like a file" cmp -s from-file.264 from-fifo.264

# A unit larger than a megabyte, and a zero run across block edges.
{ printf '\x00\x00\x00\x01\x65'; head -c 3000000 /dev/zero | tr '\0' 'U'; head -c 300000 /dev/zero; printf '\x44\x00\x00\x01\x41\x9a'; } > big.264
run "$naltoggle" big.264 big-out.264 0
expect "a 3 MB unit" 0 "$(printf 'nalu 0, 3300006 bytes\nnalu 1, 5 bytes')"
expect_true "a 3 MB unit is copied whole" cmp -s big.264 big-out.264

# Files that cannot be opened or created: one line naming the path and the
# reason, status 1, and no output file when the input fails.
mkdir adir
for case in "missing.264|can't open missing.264: No such file or directory" "adir|can't open adir: Is a directory"; do
  input=${case%%|*}
  rm -f out.264
  run "$naltoggle" "$input" out.264 0
  expect "input $input" 1 "${case#*|}"
  expect_true "no output after a failed input: $input" test ! -e out.264
done
run "$naltoggle" markers.264 no/such/dir/out.264 0
expect "output in a missing folder" 1 "can't create no/such/dir/out.264: No such file or directory"
run "$naltoggle" markers.264 /dev/full 0
expect "output on a full disk" 1 "can't write /dev/full: No space left on device"

# The output is the input, directly or through links: refused, input intact.
ln markers.264 hardlink.264
ln -s markers.264 symlink.264
for output in markers.264 hardlink.264 symlink.264 ./markers.264; do
  run "$naltoggle" markers.264 "$output" 0
  expect "same file as $output" 1 "input and output are the same file: $output"
  expect_true "input intact after $output" cmp -s markers.264 markers.orig
done

# Permissions only bind a user who is not root.
if [ "$(id -u)" -ne 0 ] || command -v setpriv > /dev/null; then
  as_user=()
  [ "$(id -u)" -eq 0 ] && as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
  cp markers.264 secret.264
  chmod 000 secret.264
  mkdir -m 555 readonly
  run "${as_user[@]}" "$naltoggle" secret.264 out-user.264 0
  expect "unreadable input" 1 "can't open secret.264: Permission denied"
  run "${as_user[@]}" "$naltoggle" markers.264 readonly/out.264 0
  expect "output in a folder without write permission" 1 "can't create readonly/out.264: Permission denied"
fi

finish
