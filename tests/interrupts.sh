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

# ended PID: process PID has ended: gone (the shell reaps its background
# jobs as they end) or not yet reaped (state Z).
ended() { [ ! -e "/proc/$1" ] || [ "$(sed 's/.*) //' "/proc/$1/stat" 2> /dev/null | cut -d' ' -f1)" = Z ]; }

# signal_when_waiting PID WCHAN SIGNAL: once process PID sleeps where WCHAN
# (an extended regular expression) matches (the kernel names where a process
# sleeps in wchan), sends it SIGNAL and reaps it, setting $status. A run
# that has not ended 10 seconds later is killed (status 137), so that a
# run that does not stop fails its rows instead of hanging the test.
signal_when_waiting() {
  local pid=$1 wchan=$2 signal=$3
  for _ in $(seq 400); do
    grep -qE "$wchan" /proc/$pid/wchan 2> /dev/null && break
    ! ended "$pid" || break
    sleep 0.05
  done
  kill -s "$signal" "$pid"
  for _ in $(seq 200); do
    ! ended "$pid" || break
    sleep 0.05
  done
  kill -s KILL "$pid" 2> /dev/null || true
  set +e
  wait "$pid"
  status=$?
  set -e
}

# interrupt SIGNAL INPUT BYTES CMD...: runs CMD with its standard input the
# first BYTES bytes of INPUT and a pipe that stays open, sends SIGNAL once
# the bytes are read and CMD waits in read for more, and sets $status and
# $err.
interrupt() {
  local signal=$1 input=$2 bytes=$3
  shift 3
  mkfifo feed
  # The signal's default disposition, whatever the shell gave background jobs.
  perl -e '$SIG{INT} = $SIG{TERM} = $SIG{HUP} = "DEFAULT"; exec @ARGV' "$@" < feed > out.txt 2> err.txt &
  local pid=$!
  exec 3> feed
  head -c "$bytes" "$input" >&3
  signal_when_waiting "$pid" 'pipe_read|pipe_wait' "$signal"
  exec 3>&-
  rm -f feed
  err=$(cat err.txt)
}

for signal in INT:130 TERM:143 HUP:129; do
  name=${signal%%:*}
  interrupt "$name" in.264 600000 "$naltoggle" - cut.264 0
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
interrupt INT in.264 600000 "$nalmark" - cut.264 5:on
expect_true "nalmark: exit status 130" test "$status" -eq 130
units=$(sed -n 's/^nalmark: interrupted; cut.264 holds \([0-9]*\) whole units$/\1/p' err.txt)
expect_true "nalmark: says so" test -n "$units"
expect_true "nalmark: a prefix of the marked stream" cmp -s cut.264 <(head -c "$(stat -c %s cut.264)" marked.264)
size=$(head -n "${units:-0}" marked.txt | sed 's/.*, \([0-9]*\) bytes/\1/' | paste -sd+ | bc)
expect_true "nalmark: whole units, as many as it says" test "$(stat -c %s cut.264)" = "${size:-x}" -a "${units:-0}" -gt 0
interrupt TERM in.264 600000 "$nalmark" - cut.264 strip
expect_true "nalmark strip: exit status 143" test "$status" -eq 143
expect_true "nalmark strip: says so" grep -q '^nalmark: interrupted; cut.264 holds [0-9]* whole units$' err.txt
interrupt INT in.264 600000 "$nalmark" --list -
expect_true "nalmark --list: exit status 130" test "$status" -eq 130
expect_true "nalmark --list: says so" test "$err" = "nalmark: interrupted"

finish
