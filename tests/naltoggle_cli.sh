#!/usr/bin/env bash
# End-to-end tests of the built naltoggle: command line, mode, format
# violations and a unit larger than the input block; faults.sh has the
# file-handling faults.
#   tests/naltoggle_cli.sh PATH_TO_NALTOGGLE
set -euo pipefail
naltoggle=$(realpath "$1")
. "$(dirname "$0")/lib.sh"
cd "$work"

# A small stream: U, off marker, U, pass marker, U.
U='\x00\x00\x00\x01\x41\x9a'
printf "$U\x00\x00\x01\x26\x1c\x01\x55$U\x00\x00\x01\x26\x1c\x01\xa0$U" > markers.264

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

# A unit larger than a megabyte, and a zero run across block edges.
{ printf '\x00\x00\x00\x01\x65'; head -c 3000000 /dev/zero | tr '\0' 'U'; head -c 300000 /dev/zero; printf '\x44\x00\x00\x01\x41\x9a'; } > big.264
run "$naltoggle" big.264 big-out.264 0
expect "a 3 MB unit" 0 "$(printf 'nalu 0, 3300006 bytes\nnalu 1, 5 bytes')"
expect_true "a 3 MB unit is copied whole" cmp -s big.264 big-out.264

finish
