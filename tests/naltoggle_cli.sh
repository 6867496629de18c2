#!/usr/bin/env bash
# End-to-end tests of the built naltoggle: command line, mode, format
# violations and a unit larger than the input block; faults.sh has the
# file-handling faults.
#   tests/naltoggle_cli.sh PATH_TO_NALTOGGLE VERSION
set -euo pipefail
naltoggle=$(realpath "$1")
VERSION=$2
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

# The mode is read as text to integer: only a value of 1 latches at 0x55. A
# mode that is no plain decimal number is said to be read so, first.
latched=$(printf 'nalu 0, 6 bytes\nnalu 1, 7 bytes\nnalu 2, 6 bytes\nnalu 3, 7 bytes\nnalu 4, 6 bytes')
dropped=$(printf 'nalu 0, 6 bytes\nnalu 3, 7 bytes\nnalu 4, 6 bytes')
for case in "1|1|" " 1abc|1|1" "+1|1|" "0|0|" "2|0|" "-1|0|" "x|0|0" "|0|0" "1e3|1|1" "out.264|0|0"; do
  IFS='|' read -r mode value read_as <<< "$case"
  run "$naltoggle" markers.264 out.264 "$mode"
  want=$dropped
  [ "$value" = 1 ] && want=$latched
  [ -n "$read_as" ] && want="naltoggle: mode '$mode' is not a number; read as $read_as
$want"
  expect "mode '$mode'" 0 "$want"
done
run "$naltoggle" markers.264 out.264 0 extra arguments
expect "arguments beyond the third are ignored" 0 "$(printf 'nalu 0, 6 bytes\nnalu 3, 7 bytes\nnalu 4, 6 bytes')"

# Format violations: the message, a line on what the input is (empty, a
# container, with how to get a stream from it, or other data), exit status
# 1, an output file that exists.
: > empty.264
printf '\x00\x00\x00\x18ftypisom\x00\x00\x02\x00isomiso2avc1mp41' > movie.mp4
printf '\x1a\x45\xdf\xa3\x9f\x42\x86\x81\x01' > movie.mkv
{ for i in 1 2 3; do printf '\x47\x40\x00\x10'; head -c 184 /dev/zero | tr '\0' '\377'; done; } > movie.ts
printf 'hello, world\n' > notes.txt
printf '\x00\x00\x00\x00' > zeros.264
# These containers' first bytes do not tell the codec: both hints.
hint() { echo "naltoggle: $1 is not an H.264 or H.265 Annex B byte stream; from a container, get one with: ffmpeg -i $1 -c:v copy -bsf:v h264_mp4toannexb -f h264 OUT (H.264) or ffmpeg -i $1 -c:v copy -bsf:v hevc_mp4toannexb -f hevc OUT (H.265)"; }
no_start="no Start Code at the begin of the NALU, return -1"
for case in "empty.264|can't read start code|naltoggle: empty.264 is empty" \
            "zeros.264|can't read start code|naltoggle: zeros.264 is not an H.264 Annex B byte stream" \
            "movie.mp4|$no_start|$(hint movie.mp4)" "movie.mkv|$no_start|$(hint movie.mkv)" "movie.ts|$no_start|$(hint movie.ts)" \
            "notes.txt|$no_start|naltoggle: notes.txt is not an H.264 Annex B byte stream"; do
  IFS='|' read -r input message what <<< "$case"
  rm -f out.264
  run "$naltoggle" "$input" out.264 0
  expect "format violation: $input" 1 "$message
$what"
  expect_true "format violation leaves an empty output: $input" test -f out.264 -a ! -s out.264
done
run sh -c "'$naltoggle' - out.264 0 < /dev/null"
expect "empty standard input" 1 "can't read start code
naltoggle: standard input is empty"

# "-" is standard input and standard output; with the stream on standard
# output (also by the path /dev/stdout or the file it was redirected to) the
# unit lines go to standard error, and nothing but the stream to standard
# output.
listing=$(printf 'nalu 0, 6 bytes\nnalu 3, 7 bytes\nnalu 4, 6 bytes')
"$naltoggle" markers.264 expected.264 0 > /dev/null
run sh -c "'$naltoggle' - - 0 < markers.264 > piped.264"
expect_stderr "stdin to stdout" 0 "" "$listing"
expect_true "stdin to stdout: the stream" cmp -s piped.264 expected.264
for path in /dev/stdout /dev/fd/1; do
  run bash -o pipefail -c "'$naltoggle' markers.264 $path 0 | cat > piped.264"
  expect_stderr "stream to $path" 0 "" "$listing"
  expect_true "stream to $path: the stream" cmp -s piped.264 expected.264
done
run sh -c "'$naltoggle' markers.264 redirected.264 0 > redirected.264"
expect_stderr "stream to the file standard output goes to" 0 "" "$listing"
expect_true "stream to the file standard output goes to: the stream" cmp -s redirected.264 expected.264
run sh -c "'$naltoggle' markers.264 - 0 >> markers.264"
expect_stderr "appending to the input through standard output" 1 "" "naltoggle: input and output are the same file: standard output"
run sh -c "printf '\x05' | '$naltoggle' - - 0"
expect_stderr "format violation on standard input" 1 "" "no Start Code at the begin of the NALU, return -1
naltoggle: standard input is not an H.264 Annex B byte stream"
run sh -c "cat movie.mp4 | '$naltoggle' - - 0"
expect_stderr "a container on standard input" 1 "" "no Start Code at the begin of the NALU, return -1
$(hint IN | sed 's/^naltoggle: IN/naltoggle: standard input/')"
run sh -c "'$naltoggle' markers.264 - 0 >&-"
expect_stderr "stdout closed" 1 "" "naltoggle: can't write the stream to standard output: Bad file descriptor"


# --help and --version alone; anything else short is a usage error.
for flag in --help -h; do
  run "$naltoggle" "$flag"
  expect_true "$flag exits 0 with the usage first" test "$status" = 0 -a "$(head -n 1 <<< "$out")" = "usage: $naltoggle input output mode" -a -z "$err"
  expect_true "$flag says what mode does" grep -q "mode" <<< "$out"
  expect_true "$flag ends with examples" grep -q "^  naltoggle camera.264 cut.264 0$" <<< "$out"
done
for flag in --version -V; do
  run "$naltoggle" "$flag"
  expect "$flag" 0 "naltoggle $VERSION"
done
run "$naltoggle" --help extra
expect "--help with another argument is a usage error" 1 "usage: $naltoggle input output mode"

# A unit larger than a megabyte, and a zero run across block edges.
{ printf '\x00\x00\x00\x01\x65'; head -c 3000000 /dev/zero | tr '\0' 'U'; head -c 300000 /dev/zero; printf '\x44\x00\x00\x01\x41\x9a'; } > big.264
run "$naltoggle" big.264 big-out.264 0
expect "a 3 MB unit" 0 "$(printf 'nalu 0, 3300006 bytes\nnalu 1, 5 bytes')"
expect_true "a 3 MB unit is copied whole" cmp -s big.264 big-out.264

# A write failure says what failed: the stream on standard output, or the
# listing. A reader that leaves the stream early fails the run, since the
# stream was not written whole (one that leaves the listing does not).
run bash -c "'$naltoggle' big.264 - 0 2> err.txt | head -c 1 > /dev/null; status=\${PIPESTATUS[0]}; cat err.txt; exit \$status"
expect "the stream's reader leaves" 1 "naltoggle: can't write the stream to standard output: Broken pipe"
run sh -c "'$naltoggle' markers.264 out.264 0 > /dev/full"
expect_stderr "the listing to a full disk" 1 "" "naltoggle: can't write the listing to standard output: No space left on device"

finish
