#!/usr/bin/env bash
# Runs interrupted by SIGINT, SIGTERM and SIGHUP stop at the next block,
# cut a regular output back to its last whole unit, say how many whole
# units it holds, and exit with 128 plus the signal's number. Each run reads
# part of a stream through a pipe that then stays open, so that it is
# waiting for more when the signal comes, with part of a unit written.
#   tests/interrupts.sh NALTOGGLE NALMARK
set -euo pipefail
naltoggle=$(realpath "$1")
nalmark=$(realpath "$2")
. "$(dirname "$0")/lib.sh"
cd "$work"

# Units of 1000 to 40000 bytes, so that a pipe's worth ends inside one.
{ for i in $(seq 300); do printf '\x00\x00\x01\x41\x88'; head -c $(( 1000 + i * 7919 % 39000 )) /dev/zero | tr '\000' '\132'; done; } > in.264
"$naltoggle" in.264 full.264 0 > full.txt

# interrupt SIGNAL CMD...: runs CMD with its standard input the first
# 600000 bytes of in.264 and a pipe that stays open, sends SIGNAL once the
# bytes are read, and sets $status and $err.
interrupt() {
  local signal=$1
  shift
  mkfifo feed
  # The signal's default disposition, whatever the shell gave background jobs.
  perl -e '$SIG{INT} = $SIG{TERM} = $SIG{HUP} = "DEFAULT"; exec @ARGV' "$@" < feed > out.txt 2> err.txt &
  local pid=$!
  exec 3> feed
  head -c 600000 in.264 >&3
  # Wait until the program has read what there is and waits in read for
  # more (the kernel names where a process sleeps in wchan).
  for _ in $(seq 400); do
    grep -qE 'pipe_read|pipe_wait' /proc/$pid/wchan 2> /dev/null && break
    sleep 0.05
  done
  kill -s "$signal" "$pid"
  set +e
  wait "$pid"
  status=$?
  set -e
  exec 3>&-
  rm -f feed
  err=$(cat err.txt)
}

for signal in INT:130 TERM:143 HUP:129; do
  name=${signal%%:*}
  interrupt "$name" "$naltoggle" - cut.264 0
  expect_true "naltoggle, SIG$name: exit status ${signal#*:}" test "$status" -eq "${signal#*:}"
  units=$(sed -n 's/^naltoggle: interrupted; cut.264 holds \([0-9]*\) whole units$/\1/p' out.txt)
  expect_true "naltoggle, SIG$name: says so" test -n "$units"
  size=$(head -n "${units:-0}" full.txt | sed 's/.*, \([0-9]*\) bytes/\1/' | paste -sd+ | bc)
  expect_true "naltoggle, SIG$name: whole units, as many as it says" test "$(stat -c %s cut.264)" = "${size:-x}" -a "${units:-0}" -gt 0
  expect_true "naltoggle, SIG$name: the units it wrote" cmp -s cut.264 <(head -c "${size:-0}" full.264)
done

# A pass marker, so that naltoggle lists every unit of the marked stream.
"$nalmark" in.264 marked.264 5:on > /dev/null
"$naltoggle" marked.264 /dev/null 0 > marked.txt
interrupt INT "$nalmark" - cut.264 5:on
expect_true "nalmark: exit status 130" test "$status" -eq 130
units=$(sed -n 's/^nalmark: interrupted; cut.264 holds \([0-9]*\) whole units$/\1/p' err.txt)
expect_true "nalmark: says so" test -n "$units"
expect_true "nalmark: a prefix of the marked stream" cmp -s cut.264 <(head -c "$(stat -c %s cut.264)" marked.264)
size=$(head -n "${units:-0}" marked.txt | sed 's/.*, \([0-9]*\) bytes/\1/' | paste -sd+ | bc)
expect_true "nalmark: whole units, as many as it says" test "$(stat -c %s cut.264)" = "${size:-x}" -a "${units:-0}" -gt 0
interrupt TERM "$nalmark" - cut.264 strip
expect_true "nalmark strip: exit status 143" test "$status" -eq 143
expect_true "nalmark strip: says so" grep -q '^nalmark: interrupted; cut.264 holds [0-9]* whole units$' err.txt
interrupt INT "$nalmark" --list -
expect_true "nalmark --list: exit status 130" test "$status" -eq 130
expect_true "nalmark --list: says so" test "$err" = "nalmark: interrupted"

finish
