#!/usr/bin/env bash
# Runs interrupted by SIGINT, SIGTERM and SIGHUP stop at the next block,
# cut a regular output back to its last whole unit (picrepeat: frame), say
# how many whole units it holds, and exit with 128 plus the signal's number.
# Each run reads part of a stream through a pipe that then stays open, so
# that it is waiting for more when the signal comes, with part of a unit
# written; a picrepeat run and a naltoggle run wait in a write instead (the
# naltoggle one having written part of it), and a picrepeat run gets the
# signal in a write that a file system cuts short (tests/tools/fail_calls.cc, the
# preload library, which a cross-build goes without).
#   tests/interrupts.sh NALTOGGLE NALMARK PICREPEAT [FAIL_CALLS_LIBRARY]
set -euo pipefail
naltoggle=$(realpath "$1")
nalmark=$(realpath "$2")
picrepeat=$(realpath "$3")
fail_calls=${4:+$(realpath "$4")}
. "$(dirname "$0")/lib.sh"
cd "$work"

# Units of 1000 to 40000 bytes, so that a pipe's worth ends inside one.
{ for i in $(seq 300); do printf '\x00\x00\x01\x41\x88'; head -c $(( 1000 + i * 7919 % 39000 )) /dev/zero | tr '\000' '\132'; done; } > in.264
"$naltoggle" in.264 full.264 0 > full.txt

# The signals' default dispositions, whatever the shell gave background
# jobs, but for those named in $IGNORED, which the run starts with ignored.
with_signals=(perl -e '$SIG{$_} = "DEFAULT" for qw(INT TERM HUP); $SIG{$_} = "IGNORE" for split " ", $ENV{IGNORED} // ""; exec @ARGV')

# ended PID: process PID has ended: gone (the shell reaps its background
# jobs as they end) or not yet reaped (state Z).
ended() { [ ! -e "/proc/$1" ] || [ "$(sed 's/.*) //' "/proc/$1/stat" 2> /dev/null | cut -d' ' -f1)" = Z ]; }

# signal_when_waiting PID WCHAN SIGNAL...: each time process PID sleeps
# where WCHAN (an extended regular expression) matches (the kernel names
# where a process sleeps in wchan), sends it the next SIGNAL; then reaps
# it, setting $status. A run that has not ended 10 seconds after the last
# is killed (status 137), so that a run that does not stop fails its rows
# instead of hanging the test.
signal_when_waiting() {
  local pid=$1 wchan=$2 signal
  shift 2
  for signal in "$@"; do
    for _ in $(seq 400); do
      grep -qE "$wchan" /proc/$pid/wchan 2> /dev/null && break
      ! ended "$pid" || break
      sleep 0.05
    done
    kill -s "$signal" "$pid" 2> /dev/null || true
  done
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

# interrupt SIGNALS INPUT BYTES CMD...: runs CMD with its standard input
# the first BYTES bytes of INPUT and a pipe that stays open, sends each of
# SIGNALS (a list) once the bytes are read and CMD waits in read for more
# (or where $WCHAN says), and sets $status and $err.
interrupt() {
  local signals=$1 input=$2 bytes=$3
  shift 3
  mkfifo feed
  "${with_signals[@]}" "$@" < feed > out.txt 2> err.txt &
  local pid=$!
  exec 3> feed
  head -c "$bytes" "$input" >&3
  # shellcheck disable=SC2086 # a list of signals
  signal_when_waiting "$pid" "${WCHAN:-pipe_read|pipe_wait}" $signals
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

# A live source that has sent less than an input block: the whole units
# are out before the run waits for more (a regular output is cut back to
# them), and a pipe keeps all that reached it, the part of the unit after
# them too.
interrupt INT in.264 100000 "$naltoggle" - cut.264 0
units=$(sed -n 's/^naltoggle: interrupted; cut.264 holds \([0-9]*\) whole units$/\1/p' out.txt)
size=$(head -n "${units:-0}" full.txt | sed 's/.*, \([0-9]*\) bytes/\1/' | paste -sd+ | bc)
expect_true "naltoggle, SIGINT before a block's worth: the whole units it read" \
  test "$status" -eq 130 -a "${units:-0}" -gt 0 -a "$(stat -c %s cut.264)" = "${size:-x}"
mkfifo feed drain
cat drain > piped.264 &
reader=$!
"${with_signals[@]}" "$naltoggle" - - 0 < feed > drain 2> err.txt &
pid=$!
exec 3> feed
head -c 100000 in.264 >&3
signal_when_waiting "$pid" 'pipe_read|pipe_wait' INT
exec 3>&-
wait "$reader"
rm -f feed drain
units=$(sed -n 's/^naltoggle: interrupted; standard output holds \([0-9]*\) whole units$/\1/p' err.txt)
size=$(head -n "${units:-0}" full.txt | sed 's/.*, \([0-9]*\) bytes/\1/' | paste -sd+ | bc)
expect_true "naltoggle, SIGINT writing a pipe: exit status 130" test "$status" -eq 130
expect_true "naltoggle, SIGINT writing a pipe: the whole units it says, and what it read of the next" \
  test "${units:-0}" -gt 0 -a "$(stat -c %s piped.264)" -gt "${size:-0}" -a "$(stat -c %s piped.264)" -le 100000
expect_true "naltoggle, SIGINT writing a pipe: the bytes of the stream" cmp -s piped.264 <(head -c "$(stat -c %s piped.264)" full.264)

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
# strip and keep of a stream without markers write its units as they
# are: an interrupt leaves the first whole ones.
for way in "TERM:143:strip" "INT:130:keep 0-"; do
  IFS=: read -r name code mode <<< "$way"
  # shellcheck disable=SC2086 # the mode's words
  interrupt "$name" in.264 600000 "$nalmark" - cut.264 $mode
  expect_true "nalmark $mode: exit status $code" test "$status" -eq "$code"
  units=$(sed -n 's/^nalmark: interrupted; cut.264 holds \([0-9]*\) whole units$/\1/p' err.txt)
  expect_true "nalmark $mode: says so" test -n "$units"
  size=$(head -n "${units:-0}" full.txt | sed 's/.*, \([0-9]*\) bytes/\1/' | paste -sd+ | bc)
  expect_true "nalmark $mode: whole units, as many as it says" \
    test "$(stat -c %s cut.264)" = "${size:-x}" -a "${units:-0}" -gt 0
  expect_true "nalmark $mode: the units it wrote" cmp -s cut.264 <(head -c "${size:-0}" full.264)
done
# keep frames: reads through a scout on a thread of its own that takes no
# signal: the run's thread takes it, waiting for the scout's decisions, and
# the scout's read, waiting for more, stops too. (These units have no
# order count, so nothing is kept.)
WCHAN=futex interrupt INT in.264 600000 "$nalmark" - cut.264 keep frames:0-
expect_true "nalmark keep frames:: exit status 130" test "$status" -eq 130
expect_true "nalmark keep frames:: says so" test "$err" = "nalmark: interrupted; cut.264 holds 0 whole units"
interrupt INT in.264 600000 "$nalmark" --list -
expect_true "nalmark --list: exit status 130" test "$status" -eq 130
expect_true "nalmark --list: says so" test "$err" = "nalmark: interrupted"

# A named FIFO that nobody opens for writing: the run waits in open, and
# an interrupt there stops it as it would anywhere else.
mkfifo lonely
for p in naltoggle nalmark picrepeat; do
  case $p in
    naltoggle) run_args=("$naltoggle" lonely cut.out 0) ;;
    nalmark) run_args=("$nalmark" lonely cut.out keep 0-) ;;
    picrepeat) run_args=("$picrepeat" lonely cut.out 16 16 1 1) ;;
  esac
  "${with_signals[@]}" "${run_args[@]}" > out.txt 2> err.txt &
  signal_when_waiting $! 'fifo_open|wait_for_partner' INT
  expect_true "$p, interrupted opening a FIFO: exit status 130" test "$status" -eq 130
  expect_true "$p, interrupted opening a FIFO: says so" test "$(cat out.txt err.txt)" = "$p: interrupted"
  expect_true "$p, interrupted opening a FIFO: no output created" test ! -e cut.out
done
rm -f lonely

# picrepeat reads 2.5 frames of 1280x720, writes the two whole ones twice
# each, and waits for the rest of the third.
fs=$(( 1280 * 720 * 3 / 2 ))
head -c $(( fs * 3 )) /dev/urandom > hd.yuv
"$picrepeat" hd.yuv full.yuv 1280 720 3 2
for signal in INT:130 TERM:143 HUP:129; do
  name=${signal%%:*}
  interrupt "$name" hd.yuv $(( fs * 5 / 2 )) "$picrepeat" - cut.yuv 1280 720 3 2
  expect_true "picrepeat, SIG$name: exit status ${signal#*:}" test "$status" -eq "${signal#*:}"
  expect_true "picrepeat, SIG$name: says so, and only that" \
    test "$(cat out.txt)" = "picrepeat: interrupted; cut.yuv holds 4 whole frames" -a -z "$err"
  expect_true "picrepeat, SIG$name: the 4 whole frames" cmp -s cut.yuv <(head -c $(( fs * 4 )) full.yuv)
done
# A signal ignored when the run began (nohup, a shell's background job)
# stays ignored: the run goes on waiting until another stops it.
IGNORED=INT interrupt "INT TERM" hd.yuv $(( fs * 5 / 2 )) "$picrepeat" - cut.yuv 1280 720 3 2
expect_true "picrepeat: SIGINT ignored from the start stays so" test "$status" -eq 143

# Frames to a pipe that nobody reads yet. 11x1 frames are 16 bytes, so that
# the batches of 1024 copies fill the pipe exactly and the signal comes to
# a write that waits having written nothing; the message goes to standard
# error, away from the frames.
"$picrepeat" hd.yuv full.yuv 11 1 1 20000
mkfifo drain
"${with_signals[@]}" "$picrepeat" hd.yuv - 11 1 1 20000 > drain 2> err.txt &
pid=$!
exec 4< drain
signal_when_waiting "$pid" 'pipe_write|pipe_wait' INT
cat <&4 > piped.yuv
exec 4<&-
expect_true "picrepeat, a write that waits: exit status 130" test "$status" -eq 130
frames=$(sed -n 's/^picrepeat: interrupted; standard output holds \([0-9]*\) whole frames$/\1/p' err.txt)
size=$(stat -c %s piped.yuv)
expect_true "picrepeat, a write that waits: says so" test -n "$frames"
expect_true "picrepeat, a write that waits: the whole frames it says, and maybe part of one" \
  test "${frames:-0}" -gt 0 -a "$size" -ge $(( ${frames:-0} * 16 )) -a "$size" -lt $(( ${frames:-0} * 16 + 16 ))
expect_true "picrepeat, a write that waits: the frames of the whole run" cmp -s piped.yuv <(head -c "$size" full.yuv)


# A unit batch to a pipe that nobody reads: the write takes a pipe's worth
# and waits for the rest, and the signal then ends it with a short count,
# no EINTR; the run must stop all the same (held open here, the pipe
# never fails the write).
mkfifo partial
exec 5<> partial
"${with_signals[@]}" "$naltoggle" in.264 partial 0 > out.txt &
pid=$!
signal_when_waiting "$pid" 'pipe_write|pipe_wait' TERM
exec 5<&-
expect_true "naltoggle, a write to a pipe cut short by the signal: exit status 143" test "$status" -eq 143
expect_true "naltoggle, a write to a pipe cut short by the signal: says so" grep -q '^naltoggle: interrupted; ' out.txt

# The signal comes while a write to a regular file is cut short, half of
# three 12-byte copies written: the output is cut back to the one whole.
if [ -n "$fail_calls" ]; then
  run env LD_PRELOAD="$fail_calls" FAIL_CALLS=writev ASAN_OPTIONS=verify_asan_link_order=0 \
    "$picrepeat" hd.yuv cut.yuv 4 2 1 3
  expect "picrepeat, a write cut short: exit status and message" 130 "picrepeat: interrupted; cut.yuv holds 1 whole frames"
  expect_true "picrepeat, a write cut short: cut back to the whole frame" cmp -s cut.yuv <(head -c 12 hd.yuv)
fi

finish
