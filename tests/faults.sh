#!/usr/bin/env bash
# Faults a user meets, run against all three programs: each row of the table
# below is one condition, run once per program, so that a drift between the
# stream tools' shared file handling and picrepeat's own copy of it fails a
# row. Each run checks the exit status, the one message (and where it went)
# and that the input files are unchanged; the rows whose output matters
# (size limits, closed streams, no stand-in) check it after the table.
#   tests/faults.sh NALTOGGLE NALMARK PICREPEAT [FAIL_CALLS_LIBRARY]
set -euo pipefail
naltoggle=$(realpath "$1")
nalmark=$(realpath "$2")
picrepeat=$(realpath "$3")
fail_calls=${4:+$(realpath "$4")}
export NONBLOCKING_PIPE
NONBLOCKING_PIPE=$(realpath "$(dirname "$0")/nonblocking_pipe.py")
. "$(dirname "$0")/lib.sh"
cd "$work"

# Inputs: a stream of three units (the second a pass marker, which nalmark
# reads as access unit 1), and three 4x2 frames (12 bytes each); larger
# ones for the rows that must fill a pipe or a size limit.
printf '\x00\x00\x00\x01\x41\x9a\x00\x00\x01\x26\x1c\x01\xa0\x00\x00\x01\x65\x88\x80' > in.264
for f in a b c; do printf "$f%.0s" $(seq 12); done > in.yuv
{ for i in $(seq 3000); do printf '\x00\x00\x01\x41\x9a\x9b'; done; } > many.264
{ for i in $(seq 20000); do printf '\x00\x00\x01\x41\x9a\x9b'; done; } > lots.264
{ for i in $(seq 4000); do printf '\x00\x00\x01\x41'; head -c $(( 10 + i % 31 )) /dev/urandom | tr '\000' '\001'; done; } > rnd.264
for f in $(seq 0 9); do head -c 10000 /dev/urandom; done > ten.yuv
# Inputs each program must hold more than a MiB of, for the rows where
# large allocations fail: for naltoggle a 2 MiB unit shaped like a pass
# marker after an off marker, whose fate waits on its end; for nalmark a
# 2 MiB SEI between two pictures (the SPS, PPS and IDR of mark.264, then
# its first P slice); for picrepeat a frame of 1.5 MiB.
{ printf '\x00\x00\x00\x01\x41\x9a\x00\x00\x01\x26\x1c\x01\x00\x80\x00\x00\x01\x26\x1c\x01\xa0'
  head -c 2097152 /dev/zero | tr '\0' 'U'; printf '\x00\x00\x01\x41\x9a'; } > huge.264
{ printf '\x00\x00\x00\x01\x67\x42\x00\x1e\xed\x05\x89\xc8\x00\x00\x00\x01\x68\xce\x3c\x80\x00\x00\x01\x45\x88\x84\x03\x4b\x4b'
  printf '\x00\x00\x01\x06'; head -c 2097152 /dev/zero | tr '\0' 'U'; printf '\x00\x00\x01\x41\x9a\x21\x0d\x2d\x2c'; } > huge-mark.264
head -c $(( 1024 * 1024 * 3 / 2 )) /dev/urandom > huge.yuv
# nalmark's: SPS, PPS, IDR, P, P with parameter sets it reads.
printf '\x00\x00\x00\x01\x67\x42\x00\x1e\xed\x05\x89\xc8\x00\x00\x00\x01\x68\xce\x3c\x80\x00\x00\x01\x45\x88\x84\x03\x4b\x4b' > mark.264
printf '\x00\x00\x01\x41\x9a\x21\x0d\x2d\x2c\x00\x00\x01\x41\x9a\x42\x0d\x2d\x2c' >> mark.264
inputs="in.264 mark.264 in.yuv many.264 lots.264 rnd.264 ten.yuv huge.264 huge-mark.264 huge.yuv"
for f in $inputs; do cp "$f" "keep-$f"; done
inputs_unchanged() { for f in $inputs; do cmp -s "$f" "keep-$f" || return 1; done; }
mkdir adir
mkfifo outfifo
ln in.264 hard.264
ln -s in.264 soft.264
ln in.yuv hard.yuv
ln -s in.yuv soft.yuv
ln mark.264 hard-mark.264
ln -s mark.264 soft-mark.264
chmod 000 "$(cp in.264 secret.264; echo secret.264)"
chmod 000 "$(cp mark.264 secret-mark.264; echo secret-mark.264)"
chmod 000 "$(cp in.yuv secret.yuv; echo secret.yuv)"
mkdir -m 555 readonly
# Permissions bind only a user who is not root: root runs those rows as nobody.
as_user=""
[ "$(id -u)" -eq 0 ] && as_user="setpriv --reuid=nobody --regid=nogroup --clear-groups"
can_drop=true
[ -n "$as_user" ] && ! command -v setpriv > /dev/null && can_drop=false

# The three programs: what a row's command stands for with each of them.
#   {P} the program, {IN} its input, {BIG} a larger one, {ARGS} its other
#   arguments and {BIGARGS} those for {BIG}, {LINK} its input's hard link,
#   {SOFT} its symbolic link, {SECRET} an unreadable copy, {AS} the command
#   that drops root for the permission rows; in an expectation {N} is its
#   name and {LIST} what it lists of {IN}. A placeholder is a word in
#   braces, which no command or message holds.
declare -A program input big args link soft secret listing
program[NT]=$naltoggle input[NT]=in.264 big[NT]=rnd.264 args[NT]=0 link[NT]=hard.264 soft[NT]=soft.264 secret[NT]=secret.264
listing[NT]=$(printf 'nalu 0, 6 bytes\nnalu 1, 7 bytes\nnalu 2, 6 bytes')
program[NM]=$nalmark input[NM]=mark.264 big[NM]=rnd.264 args[NM]=1:off link[NM]=hard-mark.264 soft[NM]=soft-mark.264
secret[NM]=secret-mark.264 listing[NM]="marker 0x00 at access unit 1, before nalu 3"
program[PR]=$picrepeat input[PR]=in.yuv big[PR]=ten.yuv args[PR]="4 2 3 1" link[PR]=hard.yuv soft[PR]=soft.yuv secret[PR]=secret.yuv
listing[PR]=""
# The big inputs need their own arguments for picrepeat: 100x100 frames.
declare -A big_args=([NT]=0 [NM]="1:off 1000:on" [PR]="100 100 10 5")
# Inputs whose output to "-" fills a pipe many times (120000, 120016 and
# 450000 bytes), and their arguments.
declare -A fill=([NT]=lots.264 [NM]=lots.264 [PR]=ten.yuv) fill_args=([NT]=0 [NM]="1:off 1000:on" [PR]="100 100 6 5")
# The inputs to hold more than a MiB of, and their arguments.
declare -A huge=([NT]=huge.264 [NM]=huge-mark.264 [PR]=huge.yuv) huge_args=([NT]=0 [NM]=1:off [PR]="1024 1024 1 1")
# The prefix that makes allocations above 1 MiB fail (tests/tools/fail_calls.cc),
# and memfd_create with them, since naltoggle moves a unit it must hold past
# a MiB to an anonymous file; {NOFILE} makes allocations fail alone. A
# cross-build's static programs take no preload, and skip those rows.
no_memory="" no_large_allocation=""
if [ -n "$fail_calls" ]; then
  no_memory="env LD_PRELOAD=$fail_calls FAIL_CALLS=realloc,aligned_alloc,memfd_create ASAN_OPTIONS=verify_asan_link_order=0"
  no_large_allocation="env LD_PRELOAD=$fail_calls FAIL_CALLS=realloc,aligned_alloc ASAN_OPTIONS=verify_asan_link_order=0"
fi

# nonblocking in|out PROGRAM ARGS...: PROGRAM with standard input or output
# on a non-blocking pipe, held empty or full until PROGRAM is seen waiting
# for it in poll (exit 3 when it never is): tests/nonblocking_pipe.py. It
# needs python3 and a /proc that shows where a process waits.
nonblocking() { python3 "$NONBLOCKING_PIPE" "$@"; }
can_watch=false
if command -v python3 > /dev/null && python3 "$NONBLOCKING_PIPE" check; then
  can_watch=true
else
  echo "the non-blocking rows are skipped: no python3, or no /proc/PID/wchan or /proc/PID/syscall to see a wait in"
fi

# The table: condition ¦ command ¦ then one expectation per program (NT, NM,
# PR): "STATUS MESSAGE", "STATUS err:MESSAGE" for a message on standard
# error alone, "=" for the first one's, "-" where the row does not apply. A
# MESSAGE that begins with ~ is a pattern (*, ?) the message must match.
# nalmark's messages are looked for on standard error whatever the row
# says, but where the row sends standard error into the stream.
# matches STATUS PATTERN QUIET SAID: the last run's status is STATUS, what it
# said matches PATTERN and the other stream is empty.
matches() { [ "$status" = "$1" ] && [[ $4 == $2 ]] && [ -z "$3" ]; }
# placeholders TEXT PROGRAM: TEXT with the program's files and arguments.
placeholders() {
  local t=$1 p=$2
  t=${t//"{HUGEARGS}"/${huge_args[$p]}}
  t=${t//"{HUGE}"/${huge[$p]}}
  t=${t//"{NOMEM}"/$no_memory}
  t=${t//"{NOALLOC}"/$no_large_allocation}
  t=${t//"{FILLARGS}"/${fill_args[$p]}}
  t=${t//"{FILL}"/${fill[$p]}}
  t=${t//"{BIGARGS}"/${big_args[$p]}}
  t=${t//"{ARGS}"/${args[$p]}}
  t=${t//"{BIG}"/${big[$p]}}
  t=${t//"{SECRET}"/${secret[$p]}}
  t=${t//"{SOFT}"/${soft[$p]}}
  t=${t//"{LINK}"/${link[$p]}}
  t=${t//"{IN}"/${input[$p]}}
  t=${t//"{P}"/${program[$p]}}
  t=${t//"{AS}"/$as_user}
  printf '%s' "$t"
}
fields() { local rest=$1; shift; for name in "$@"; do printf -v "$name" '%s' "$(sed 's/^ *//; s/ *$//' <<< "${rest%%¦*}")"; rest=${rest#*¦}; done; }
while IFS= read -r row; do
  [ -n "$row" ] && [[ $row != \#* ]] || continue
  fields "$row" condition command want_NT want_NM want_PR
  [[ $command == *"{AS}"* ]] && ! $can_drop && continue
  [[ $command == *nonblocking* ]] && ! $can_watch && continue
  [[ $command == *"{NOMEM}"* || $command == *"{NOALLOC}"* ]] && [ -z "$no_memory" ] && continue
  for p in NT NM PR; do
    want_var=want_$p want=${!want_var}
    [ "$want" = = ] && want=$want_NT
    [ "$want" = - ] && continue
    name=$(basename "${program[$p]}")
    cmd=$(placeholders "$command" "$p")
    want=$(placeholders "$want" "$p")
    want=${want//"{N}"/$name}
    want=${want//"{LIST}"/${listing[$p]}}
    status_want=${want%% *} message=${want#"$status_want"}
    message=${message# }
    # nalmark says everything on standard error (its lines alone go to
    # standard output), unless the row sends standard error into the
    # stream's pipe or file.
    if [ "$p" = NM ] && [[ $command != *"2>&1"* ]] && [[ $message == "$name:"* || $message == "~$name:"* ]]; then
      message=err:$message
    fi
    run bash -o pipefail -c "$(declare -f nonblocking); $cmd"
    if [[ $message == err:~* ]]; then
      expect_true "$condition, $name: $cmd (status $status, standard output: $out, standard error: $err)" \
        matches "$status_want" "${message#err:~}" "$out" "$err"
    elif [[ $message == "~"* ]]; then
      expect_true "$condition, $name: $cmd (status $status, standard output: $out, standard error: $err)" \
        matches "$status_want" "${message#"~"}" "$err" "$out"
    elif [[ $message == err:* ]]; then
      expect_stderr "$condition, $name: $cmd" "$status_want" "" "${message#err:}"
    else
      expect "$condition, $name: $cmd" "$status_want" "$message"
    fi
    inputs_unchanged || { fail "$condition, $name: an input changed"; for f in $inputs; do cp "keep-$f" "$f"; done; }
  done
done <<'ROWS'
# condition ¦ command ¦ naltoggle ¦ nalmark ¦ picrepeat
a full disk ¦ {P} {IN} /dev/full {ARGS} ¦ 1 {N}: can't write /dev/full: No space left on device ¦ = ¦ =
a reader that leaves ¦ (head -c 1 outfifo > /dev/null &); {P} {BIG} outfifo {BIGARGS} 2>&1 | tail -n 1 ¦ 1 {N}: can't write outfifo: Broken pipe ¦ = ¦ =
a directory as output ¦ {P} {IN} adir {ARGS} ¦ 1 {N}: can't create adir: Is a directory ¦ = ¦ =
a missing folder ¦ {P} {IN} no/dir/out {ARGS} ¦ 1 {N}: can't create no/dir/out: No such file or directory ¦ = ¦ =
a read-only folder ¦ {AS} {P} {IN} readonly/out {ARGS} ¦ 1 {N}: can't create readonly/out: Permission denied ¦ = ¦ =
a directory as input ¦ {P} adir out {ARGS} ¦ 1 {N}: can't open adir: Is a directory ¦ = ¦ =
a missing input ¦ {P} missing out {ARGS} ¦ 1 {N}: can't open missing: No such file or directory ¦ = ¦ =
an unreadable input ¦ {AS} {P} {SECRET} out {ARGS} ¦ 1 {N}: can't open {SECRET}: Permission denied ¦ = ¦ =
a read error ¦ {P} /proc/self/mem out {ARGS} ¦ 1 {N}: can't read /proc/self/mem: Input/output error ¦ = ¦ =
the output is the input ¦ {P} {IN} {IN} {ARGS} ¦ 1 {N}: input and output are the same file: {IN} ¦ = ¦ =
the output is a hard link of the input ¦ {P} {IN} {LINK} {ARGS} ¦ 1 {N}: input and output are the same file: {LINK} ¦ = ¦ =
the output is a symbolic link to the input ¦ {P} {IN} {SOFT} {ARGS} ¦ 1 {N}: input and output are the same file: {SOFT} ¦ = ¦ =
standard output appends to the input ¦ {P} {IN} out {ARGS} >> {IN} ¦ 1 err:{N}: standard output is the input file {IN} ¦ = ¦ =
- appends to the input ¦ {P} {IN} - {ARGS} >> {IN} ¦ 1 err:{N}: input and output are the same file: standard output ¦ = ¦ =
/dev/stdout appends to the input ¦ {P} {IN} /dev/stdout {ARGS} >> {IN} ¦ 1 err:{N}: input and output are the same file: /dev/stdout ¦ = ¦ =
/dev/fd/1 appends to the input ¦ {P} {IN} /dev/fd/1 {ARGS} >> {IN} ¦ 1 err:{N}: input and output are the same file: /dev/fd/1 ¦ = ¦ =
/proc/self/fd/1 appends to the input ¦ {P} {IN} /proc/self/fd/1 {ARGS} >> {IN} ¦ 1 err:{N}: input and output are the same file: /proc/self/fd/1 ¦ = ¦ =
- appends to a file ¦ printf old > ex; {P} {IN} - {ARGS} >> ex 2> /dev/null; s=$?; head -c 3 ex; exit $s ¦ 0 old ¦ = ¦ =
- appends to a file up to a size limit ¦ printf old > ex; (ulimit -f 64; {P} {BIG} - {BIGARGS} >> ex 2> /dev/null); s=$?; echo $(head -c 3 ex) $(stat -c %s ex); exit $s ¦ 1 old 65536 ¦ = ¦ =
the output and standard output both /dev/null ¦ {P} {IN} /dev/null {ARGS} > /dev/null ¦ 0 ¦ = ¦ =
a missing input, the output on /dev/stdout ¦ {P} missing /dev/stdout {ARGS} > /dev/null ¦ 1 err:{N}: can't open missing: No such file or directory ¦ = ¦ =
the stream and standard error in one pipe ¦ {P} {IN} - {ARGS} 2>&1 | cat ¦ 1 {N}: standard error goes where the stream goes (standard output), so the listing and messages would run into the stream; send standard error elsewhere ¦ = ¦ 1 {N}: standard error goes where the frames go (standard output), so messages would run into them; send standard error elsewhere
the stream and standard error in one file ¦ {P} {IN} out {ARGS} > out 2>&1; s=$?; cat out; exit $s ¦ 1 {N}: standard error goes where the stream goes (out), so the listing and messages would run into the stream; send standard error elsewhere ¦ = ¦ 1 {N}: standard error goes where the frames go (out), so messages would run into them; send standard error elsewhere
a closed standard output ¦ {P} {IN} out {ARGS} >&- ¦ 1 err:{N}: can't write the listing to standard output: Bad file descriptor ¦ = ¦ 0
a closed standard output as the output ¦ {P} {IN} - {ARGS} >&- ¦ 1 err:{N}: can't write the stream to standard output: Bad file descriptor ¦ = ¦ 1 err:{N}: can't write the frames to standard output: Bad file descriptor
a closed standard output named as the output ¦ {P} {IN} /dev/stdout {ARGS} >&- ¦ 1 err:{N}: can't create /dev/stdout: No such file or directory ¦ = ¦ =
a closed standard output named /dev/fd/1 ¦ {P} {IN} /dev/fd/1 {ARGS} >&- ¦ 1 err:{N}: can't create /dev/fd/1: No such file or directory ¦ = ¦ =
a non-blocking standard input ¦ nonblocking in {P} - out {ARGS} < {IN} ¦ 0 {LIST} ¦ = ¦ =
a non-blocking standard output ¦ nonblocking out {P} {FILL} - {FILLARGS} 2> /dev/null | wc -c ¦ 0 120000 ¦ 0 120016 ¦ 0 450000
out of memory for what must be held ¦ {NOMEM} {P} {HUGE} out {HUGEARGS} | tail -n 1 ¦ 1 {N}: out of memory holding a unit of {HUGE} ¦ 1 ~{N}: *out of memory*{HUGE}* ¦ 1 {N}: out of memory for a frame of 1572864 bytes
no large allocation, a unit held in an anonymous file ¦ {NOALLOC} {P} {HUGE} out {HUGEARGS} | tail -n 1; {P} {HUGE} whole {HUGEARGS} > /dev/null; cmp out whole ¦ 0 nalu 3, 5 bytes ¦ - ¦ -
out of memory, nalmark listing ¦ {NOMEM} {P} --list {HUGE} > /dev/null ¦ - ¦ 1 err:~{N}: *out of memory*{HUGE}* ¦ -
out of memory, nalmark keeping ¦ {NOMEM} {P} {HUGE} out keep 0- > /dev/null ¦ - ¦ 1 err:~{N}: *out of memory*{HUGE}* ¦ -
out of memory, nalmark stripping, which holds nothing ¦ {NOMEM} {P} {HUGE} out strip && cmp out {HUGE} ¦ - ¦ 0 ¦ -
ROWS

# A file size limit, with SIGXFSZ at its default and ignored: the write
# fails with EFBIG, the output is cut back to what was reported (whole
# units, whole frames) and the last line says why.
limited() { (eval "$signal"; ulimit -f 64; "$@"); }  # 64 KiB
for signal in : "trap '' XFSZ"; do
for p in NT NM PR; do
  name="$(basename "${program[$p]}") (${signal/:/SIGXFSZ by default})"
  set +e
  lines=$(limited "${program[$p]}" "${big[$p]}" out ${big_args[$p]} 2> "$work/.limit-err")
  status=$?
  set -e
  expect_true "$name at a size limit fails with status 1 (got $status)" test "$status" -eq 1
  # nalmark says why on standard error, the others after their lines.
  said=$(printf '%s\n' "$lines" | tail -n 1)
  [ "$p" = NM ] && said=$(tail -n 1 "$work/.limit-err")
  expect_true "$name at a size limit says why" test "$said" = "$(basename "${program[$p]}"): can't write out: File too large"
  case $p in
    NT)
      listed=$(printf '%s\n' "$lines" | sed -n 's/^nalu [0-9]*, \([0-9]*\) bytes$/\1/p' | paste -sd+ | bc)
      expect_true "naltoggle output cut back to the listed units" test "$(stat -c %s out)" = "$listed"
      expect_true "naltoggle output is a prefix of the input" cmp -s out <(head -c "$listed" rnd.264) ;;
    NM)
      "$nalmark" rnd.264 whole.264 ${big_args[NM]} > /dev/null
      expect_true "nalmark output is a prefix of the whole marked stream" cmp -s out <(head -c "$(stat -c %s out)" whole.264)
      # It ends where a unit ends: the next bytes of the whole stream are a
      # start code.
      expect_true "nalmark output ends at a unit's end" \
        test "$(tail -c +$(( $(stat -c %s out) + 1 )) whole.264 | head -c 3 | od -An -tx1 | tr -d ' \n')" = 000001
      expect_true "nalmark lists only the markers in its output" \
        test "$(printf '%s\n' "$lines" | grep -c '^marker')" -eq "$(LC_ALL=C grep -obUaP '\x00\x00\x01\x26\x1c\x01' out | wc -l)" ;;
    PR)
      expect_true "picrepeat output cut back to whole frames" test $(( $(stat -c %s out) % 15000 )) -eq 0 -a "$(stat -c %s out)" -gt 0 ;;
  esac
done
done

# A read that fails in the middle of the input (after 300000 bytes, past
# the first block): the run says why and exits 1, and the output is cut
# back to what was reported, as after a failed write: whole units (or
# frames), whose lines were printed.
if [ -n "$fail_calls" ]; then
  cat rnd.264 rnd.264 rnd.264 rnd.264 rnd.264 > long.264
  head -c 900000 /dev/urandom > long.yuv
  declare -A long_input=([NT]=long.264 [NM]=long.264 [PR]=long.yuv) long_args=([NT]=0 [NM]="1:off 1000:on" [PR]="100 100 60 1")
  for p in NT NM PR; do
    name=$(basename "${program[$p]}")
    set +e
    lines=$(env LD_PRELOAD="$fail_calls" FAIL_CALLS=read ASAN_OPTIONS=verify_asan_link_order=0 \
      "${program[$p]}" "${long_input[$p]}" out ${long_args[$p]} 2> "$work/.read-err")
    status=$?
    set -e
    said=$(printf '%s\n' "$lines" | tail -n 1)
    [ "$p" = NM ] && said=$(tail -n 1 "$work/.read-err")
    expect_true "$name, a read error mid-input: status 1 (got $status)" test "$status" -eq 1
    expect_true "$name, a read error mid-input: says why ($said)" \
      test "$said" = "$name: can't read ${long_input[$p]}: Input/output error"
    case $p in
      NT)
        listed=$(printf '%s\n' "$lines" | sed -n 's/^nalu [0-9]*, \([0-9]*\) bytes$/\1/p' | paste -sd+ | bc)
        expect_true "naltoggle, a read error mid-input: the output holds the listed units ($listed bytes)" \
          test "$(stat -c %s out)" = "$listed" ;;
      NM)
        "$nalmark" long.264 whole.264 ${long_args[NM]} > /dev/null
        expect_true "nalmark, a read error mid-input: the output is a prefix of the whole marked stream" \
          cmp -s out <(head -c "$(stat -c %s out)" whole.264)
        expect_true "nalmark, a read error mid-input: the output ends at a unit's end" \
          test "$(tail -c +$(( $(stat -c %s out) + 1 )) whole.264 | head -c 3 | od -An -tx1 | tr -d ' \n')" = 000001 ;;
      PR)
        expect_true "picrepeat, a read error mid-input: whole frames" \
          test $(( $(stat -c %s out) % 15000 )) -eq 0 -a "$(stat -c %s out)" -gt 0 ;;
    esac
  done
  # strip, which holds nothing, likewise.
  set +e
  env LD_PRELOAD="$fail_calls" FAIL_CALLS=read ASAN_OPTIONS=verify_asan_link_order=0 "$nalmark" long.264 out strip \
    2> /dev/null
  status=$?
  set -e
  expect_true "nalmark strip, a read error mid-input: status 1" test "$status" -eq 1
  expect_true "nalmark strip, a read error mid-input: the output ends at a unit's end" \
    test "$(tail -c +$(( $(stat -c %s out) + 1 )) long.264 | head -c 3 | od -An -tx1 | tr -d ' \n')" = 000001
fi

# A listing that fills a regular file: it is cut back to its last whole line.
set +e
(trap '' XFSZ; ulimit -f 4; "$naltoggle" many.264 /dev/null 0 > lst 2> /dev/null)
set -e
expect_true "a listing cut by a size limit ends in a whole line" test "$(tail -c 1 lst | od -An -c | tr -d ' ')" = '\n'
expect_true "a listing cut by a size limit keeps its lines" test "$(wc -l < lst)" -gt 100

# A reader that stops early: the listing is cut, the output is still whole,
# and the run succeeds. The listing (20000 lines, 340 KB) is larger than a
# pipe holds, so that its writes surely meet the reader's leaving.
run bash -o pipefail -c "'$naltoggle' lots.264 out 0 | head -n 1"
expect "listing read by head" 0 "nalu 0, 6 bytes"
expect_true "output whole after the reader left" cmp -s lots.264 out
run sh -c "'$naltoggle' many.264 out 0 > /dev/full"
expect_stderr "listing to a full disk" 1 "" "naltoggle: can't write the listing to standard output: No space left on device"
expect_true "output whole after the listing failed" cmp -s many.264 out

# Closed standard streams must not hand descriptors 1 and 2 to the files
# (with standard input closed too, the input would take 0 and the output 1),
# with the memory file that stands in for them, or without it (a kernel or
# sandbox without memfd_create, or without pipes either).
stand_ins=("")
[ -n "$fail_calls" ] && stand_ins+=(memfd_create memfd_create,pipe)
for failing in "${stand_ins[@]}"; do
  preload=()
  [ -n "$failing" ] && preload=(env "LD_PRELOAD=$fail_calls" "FAIL_CALLS=$failing" ASAN_OPTIONS=verify_asan_link_order=0)
  label=${failing:+, $failing failing}
  run sh -c "${preload[*]} '$naltoggle' many.264 out 0 <&- >&-"
  expect_stderr "listing to a closed standard output$label" 1 "" "naltoggle: can't write the listing to standard output: Bad file descriptor"
  expect_true "naltoggle output whole and clean with standard output closed$label" cmp -s many.264 out
  run sh -c "${preload[*]} '$naltoggle' many.264 out 0 <&- >&- 2>&-"
  expect "naltoggle with standard output and error closed$label" 1 ""
  expect_true "naltoggle output clean with standard output and error closed$label" cmp -s many.264 out
  run sh -c "${preload[*]} '$nalmark' mark.264 out 1:off 9:on <&- >&- 2>&-"
  expect "nalmark with standard output and error closed$label" 1 ""
  expect_true "nalmark output clean with standard output and error closed$label" \
    test "$(stat -c %s out)" -eq $(( $(stat -c %s mark.264) + 8 ))
  run sh -c "${preload[*]} '$picrepeat' in.yuv out 4 2 5 1 <&- >&- 2>&-"
  expect "picrepeat with standard output and error closed$label" 1 ""
  expect_true "picrepeat output clean with standard output and error closed$label" cmp -s in.yuv out
done
run sh -c "'$picrepeat' in.yuv out 4 2 5 1 <&- >&-"
expect_stderr "picrepeat message to a closed standard output" 1 "" "picrepeat: in.yuv holds 3 whole frames of 12 bytes, 5 asked for"

# Failed inputs create no output file.
rm -f out
run "$naltoggle" missing out 0
expect_true "no output after a missing input" test ! -e out
run "$picrepeat" /dev/zero /dev/null 4 2 1 1
expect "/dev/zero to /dev/null is no same-file case" 0 ""

# A path far longer than PATH_MAX: the message is printed whole.
long=$(printf 'x%.0s' $(seq 6000))
for p in NT NM PR; do
  name=$(basename "${program[$p]}")
  run "${program[$p]}" "$long" out ${args[$p]}
  if [ "$p" = NM ]; then
    expect_stderr "$name message for a 6000-byte path" 1 "" "$name: can't open $long: File name too long"
  else
    expect "$name message for a 6000-byte path" 1 "$name: can't open $long: File name too long"
  fi
done

# The listing on a non-blocking standard output that fills: EAGAIN is
# waited out, not taken for a failure, and no line is lost or cut.
if $can_watch; then
  run bash -c "$(declare -f nonblocking); nonblocking out '$naltoggle' lots.264 out 0 > listing.txt"
  expect "naltoggle listing on a non-blocking pipe" 0 ""
  expect_true "listing whole on a non-blocking pipe" \
    test "$(wc -l < listing.txt)" -eq 20000 -a "$(tail -n 1 listing.txt)" = "nalu 19999, 6 bytes"
fi

finish
