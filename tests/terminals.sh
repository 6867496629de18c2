#!/usr/bin/env bash
# A binary stream is not written to a terminal, nor read from one: with
# "-" for the output and standard output a terminal, or "-" for the input
# and standard input a terminal, the run is refused before anything is
# opened, and exits 1. script(1) gives the program a terminal.
#   tests/terminals.sh NALTOGGLE NALMARK PICREPEAT
set -euo pipefail
naltoggle=$(realpath "$1")
nalmark=$(realpath "$2")
picrepeat=$(realpath "$3")
command -v script > /dev/null || { echo "script(1) not found: skipped"; exit 77; }
. "$(dirname "$0")/lib.sh"
cd "$work"
printf '\x00\x00\x00\x01\x41\x9a\x00\x00\x01\x65\x88\x80' > in.264

# on_terminal CMD: runs CMD with a terminal as its standard input and output;
# $out is what it printed (carriage returns dropped), $status its status.
on_terminal() {
  set +e
  out=$(script -qec "$1" /dev/null < /dev/null | tr -d '\r')
  status=$?
  set -e
}

# For picrepeat the 12 bytes of in.264 are one 4x2 frame.
for tool in "naltoggle|$naltoggle|0" "nalmark|$nalmark|0:on" "picrepeat|$picrepeat|4 2 1 1"; do
  IFS='|' read -r name program args <<< "$tool"
  on_terminal "'$program' in.264 - $args"
  expect_true "$name: no stream to a terminal" \
    test "$status" -eq 1 -a "$out" = "$name: refusing to write a binary stream to a terminal"
  on_terminal "'$program' - out.264 $args"
  expect_true "$name: no stream from a terminal" \
    test "$status" -eq 1 -a "$out" = "$name: refusing to read a binary stream from a terminal"
  expect_true "$name: nothing created" test ! -e out.264
  on_terminal "'$program' in.264 - $args | cat > piped.264"
  expect_true "$name: a pipe behind standard output is no terminal" test "$status" -eq 0 -a -s piped.264
done
# A name of standard output is refused as - is, before the input is
# looked at.
on_terminal "'$picrepeat' missing.yuv /dev/stdout 4 2 1 1"
expect_true "picrepeat: no frames to a terminal named /dev/stdout" \
  test "$status" -eq 1 -a "$out" = "picrepeat: refusing to write a binary stream to a terminal"
on_terminal "'$nalmark' --list in.264"
expect_true "nalmark --list writes text to a terminal" test "$status" -eq 0
finish
