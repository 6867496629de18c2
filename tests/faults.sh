#!/usr/bin/env bash
# Faults a user meets, on both built programs, one table per family: each
# row runs a command, then checks its exit status, its one message, that
# nothing went to standard error and that the input file is unchanged.
#   tests/faults.sh PATH_TO_NALTOGGLE PATH_TO_PICREPEAT
set -euo pipefail
naltoggle=$(realpath "$1")
picrepeat=$(realpath "$2")
. "$(dirname "$0")/lib.sh"
cd "$work"

# Inputs: a stream of three units, and three 4x2 frames (12 bytes each).
printf '\x00\x00\x00\x01\x41\x9a\x00\x00\x01\x26\x1c\x01\xa0\x00\x00\x01\x65\x88\x80' > in.264
for f in a b c; do printf "$f%.0s" $(seq 12); done > in.yuv
sums() { md5sum in.264 in.yuv; }
sums > inputs.md5
listing=$(printf 'nalu 0, 6 bytes\nnalu 1, 7 bytes\nnalu 2, 6 bytes')
mkdir adir
mkfifo fifo outfifo
ln in.264 hard.264
ln -s in.264 soft.264
ln in.yuv hard.yuv
ln -s in.yuv soft.yuv
chmod 000 "$(cp in.264 secret.264; echo secret.264)"
mkdir -m 555 readonly
# Permissions bind only a user who is not root: root runs those rows as nobody.
as_user=""
[ "$(id -u)" -eq 0 ] && as_user="setpriv --reuid=nobody --regid=nogroup --clear-groups"
can_drop=true
[ -n "$as_user" ] && ! command -v setpriv > /dev/null && can_drop=false

# table NAME: reads rows "status | message | command" until a blank line;
# in a row, NT and PR stand for the two programs and AS for the user switch.
table() {
  local family=$1 expected_status message command
  while IFS='|' read -r expected_status message command; do
    [ -n "$expected_status" ] || break
    expected_status=$(echo $expected_status) message=$(echo "$message" | sed 's/^ *//; s/ *$//')
    message=${message//\$listing/$listing}
    command=${command//NT/$naltoggle}
    command=${command//PR/$picrepeat}
    if [[ $command == *AS* ]] && ! $can_drop; then continue; fi
    command=${command//AS/$as_user}
    run eval "$command"
    expect "$family:$command" "$expected_status" "$message"
    md5sum --quiet -c inputs.md5 > /dev/null || fail "$family: input changed by $command"
  done
}

table output <<'ROWS'
1 | naltoggle: can't write /dev/full: No space left on device | NT in.264 /dev/full 0
1 | picrepeat: can't write /dev/full: No space left on device | PR in.yuv /dev/full 4 2 2 3
1 | naltoggle: can't create readonly/out: Permission denied   | AS NT in.264 readonly/out 0
1 | picrepeat: can't create readonly/out: Permission denied   | AS PR in.yuv readonly/out 4 2 1 1
1 | naltoggle: can't create no/dir/out: No such file or directory | NT in.264 no/dir/out 0
1 | picrepeat: can't create no/dir/out: No such file or directory | PR in.yuv no/dir/out 4 2 1 1
1 | naltoggle: can't create adir: Is a directory               | NT in.264 adir 0
1 | picrepeat: can't create adir: Is a directory               | PR in.yuv adir 4 2 1 1
1 | picrepeat: can't write outfifo: Broken pipe                | (head -c 1 outfifo > /dev/null &); PR in.yuv outfifo 4 2 3 100000

ROWS

table input <<'ROWS'
1 | naltoggle: can't open adir: Is a directory                | NT adir out 0
1 | picrepeat: can't open adir: Is a directory                | PR adir out 4 2 1 1
1 | naltoggle: can't open missing: No such file or directory  | NT missing out 0
1 | picrepeat: can't open missing: No such file or directory  | PR missing out 4 2 1 1
1 | naltoggle: can't open secret.264: Permission denied       | AS NT secret.264 out 0
1 | naltoggle: can't read /proc/self/mem: Input/output error  | NT /proc/self/mem out 0
1 | picrepeat: can't read /proc/self/mem: Input/output error  | PR /proc/self/mem out 4 2 1 1
1 | picrepeat: can't open secret.264: Permission denied       | AS PR secret.264 out 4 2 1 1
0 | $listing                                       | cat in.264 > fifo & NT fifo out 0
0 | $listing                                       | NT /dev/stdin out 0 < in.264
0 | $listing                                       | cat in.264 | NT /dev/stdin out 0
0 |                                                | cat in.yuv > fifo & PR fifo out 4 2 3 1
0 |                                                | cat in.yuv | PR /dev/stdin out 4 2 3 1
1 | picrepeat: /dev/stdin holds 3 whole frames of 12 bytes, 4 asked for | cat in.yuv | PR /dev/stdin out 4 2 4 1

ROWS

table same-file <<'ROWS'
1 | naltoggle: input and output are the same file: in.264     | NT in.264 in.264 0
1 | naltoggle: input and output are the same file: hard.264   | NT in.264 hard.264 0
1 | naltoggle: input and output are the same file: soft.264   | NT in.264 soft.264 0
1 | naltoggle: input and output are the same file: ./in.264   | NT soft.264 ./in.264 1
1 | picrepeat: input and output are the same file: in.yuv     | PR in.yuv in.yuv 4 2 1 1
1 | picrepeat: input and output are the same file: hard.yuv   | PR in.yuv hard.yuv 4 2 1 1
1 | picrepeat: input and output are the same file: soft.yuv   | PR in.yuv soft.yuv 4 2 1 1
0 |                                                | PR /dev/zero /dev/null 4 2 1 1

ROWS

# Failed inputs create no output file.
rm -f out
run "$naltoggle" missing out 0
expect_true "no output after a missing input" test ! -e out

# A reader that stops early: the listing is cut, the output is still whole.
{ for i in $(seq 3000); do printf '\x00\x00\x01\x41\x9a\x9b'; done; } > many.264
run sh -c "'$naltoggle' many.264 out 0 | head -n 1"
expect "listing read by head" 0 "nalu 0, 6 bytes"
expect_true "output whole after the reader left" cmp -s many.264 out
# A listing that cannot be written: its one message goes to standard error.
run sh -c "'$naltoggle' many.264 out 0 > /dev/full"
expect_stderr "listing to a full disk" 1 "" "naltoggle: can't write standard output: No space left on device"
expect_true "output whole after the listing failed" cmp -s many.264 out
# A closed standard output must not hand its descriptor to the output file
# (with standard input closed too, the input takes 0 and the output 1).
run sh -c "'$naltoggle' many.264 out 0 <&- >&-"
expect_stderr "listing to a closed standard output" 1 "" "naltoggle: can't write standard output: Bad file descriptor"
expect_true "output whole and clean with standard output closed" cmp -s many.264 out
run sh -c "'$picrepeat' in.yuv out 4 2 5 1 <&- >&-"
expect_stderr "picrepeat message to a closed standard output" 1 "" "picrepeat: in.yuv holds 3 whole frames of 12 bytes, 5 asked for"
expect_true "picrepeat output clean with standard output closed" cmp -s in.yuv out

# A write that fails part way (here a file size limit, as a full disk
# would): the output is cut back to what was reported, whole frames for
# picrepeat, and for naltoggle the units whose lines were printed.
limited() { (trap '' XFSZ; ulimit -f 64; "$@"); }  # 64 KiB
for f in $(seq 0 9); do head -c 10000 /dev/urandom; done > ten.yuv
run limited "$picrepeat" ten.yuv out 100 100 10 5
expect "picrepeat at a size limit" 1 "picrepeat: can't write out: File too large"
expect_true "picrepeat output cut back to whole frames" test $(( $(stat -c %s out) % 15000 )) -eq 0 -a "$(stat -c %s out)" -gt 0
{ for i in $(seq 4000); do printf '\x00\x00\x01\x41'; head -c 20 /dev/urandom | tr '\000' '\001'; done; } > rnd.264
set +e
lines=$(limited "$naltoggle" rnd.264 out 0)
status=$?
set -e
expect_true "naltoggle at a size limit fails" test "$status" -eq 1
expect_true "naltoggle at a size limit says why" test "$(printf '%s\n' "$lines" | tail -n 1)" = "naltoggle: can't write out: File too large"
listed=$(printf '%s\n' "$lines" | sed -n 's/^nalu [0-9]*, \([0-9]*\) bytes$/\1/p' | paste -sd+ | bc)
expect_true "naltoggle output cut back to the listed units" test "$(stat -c %s out)" = "$listed"
expect_true "naltoggle output is a prefix of the input" cmp -s out <(head -c "$listed" rnd.264)

# A closed standard output named as the output: it must fail as that path
# fails with descriptor 1 truly closed, not write to the reserved stand-in.
for path in /dev/stdout /dev/fd/1; do
  run sh -c "'$picrepeat' in.yuv $path 4 2 3 2 >&-"
  expect_stderr "picrepeat to $path with standard output closed" 1 "" "picrepeat: can't create $path: No such file or directory"
  run sh -c "'$naltoggle' in.264 $path 0 >&-"
  expect_stderr "naltoggle to $path with standard output closed" 1 "" "naltoggle: can't create $path: No such file or directory"
done

# A path far longer than PATH_MAX: the message is printed whole.
long=$(printf 'x%.0s' $(seq 6000))
for program in "$naltoggle" "$picrepeat"; do
  run "$program" "$long" out 4 2 1 1
  expect "$(basename "$program") message for a 6000-byte path" 1 "$(basename "$program"): can't open $long: File name too long"
done

# Standard output left non-blocking by the parent, read slowly: EAGAIN is
# waited out, not taken for a failure.
{ for i in $(seq 20000); do printf '\x00\x00\x01\x41\x9a\x9b'; done; } > lots.264
nonblocking() {
  python3 -c 'import fcntl, os, sys
fcntl.fcntl(1, fcntl.F_SETFL, fcntl.fcntl(1, fcntl.F_GETFL) | os.O_NONBLOCK)
os.execv(sys.argv[1], sys.argv[1:])' "$@"
}
if command -v python3 > /dev/null; then
  run sh -c "$(declare -f nonblocking); nonblocking '$naltoggle' lots.264 out 0 | (sleep 0.5; cat) | wc -l"
  expect "naltoggle listing on a non-blocking pipe" 0 "20000"
  run bash -c "$(declare -f nonblocking); nonblocking '$naltoggle' lots.264 out 0 | (sleep 0.5; cat > listing.txt); echo \${PIPESTATUS[0]}"
  expect "naltoggle exit on a non-blocking pipe" 0 "0"
  expect_true "listing whole on a non-blocking pipe" test "$(tail -n 1 listing.txt)" = "nalu 19999, 6 bytes"
fi

finish
