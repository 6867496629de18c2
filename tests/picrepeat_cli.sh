#!/usr/bin/env bash
# End-to-end tests of the built picrepeat: usage, refused sizes, short input
# and large frames; faults.sh has the file-handling faults.
#   tests/picrepeat_cli.sh PATH_TO_PICREPEAT VERSION
set -euo pipefail
picrepeat=$(realpath "$1")
VERSION=$2
. "$(dirname "$0")/lib.sh"
cd "$work"

# Three 4x2 frames (12 bytes each) of the letters a, b and c.
for f in a b c; do printf "$f%.0s" $(seq 12); done > in.yuv

usage="usage: $picrepeat input output width height frm dup"
run "$picrepeat" in.yuv out.yuv 4 2 1
expect "five arguments print the usage" 1 "$usage"
expect_true "usage creates no output" test ! -e out.yuv

run "$picrepeat" in.yuv out.yuv 4 2 2 3
expect "frm 2, dup 3" 0 ""
expect_true "frm 2, dup 3 writes aaabbb" test "$(tr -s 'abc' < out.yuv)" = "ab" -a "$(stat -c %s out.yuv)" -eq 72
expect_true "frames in order" test "$(head -c 36 out.yuv | tr -d a)" = "" -a "$(tail -c 36 out.yuv | tr -d b)" = ""

# Sizes that are not positive, or frames beyond the signed 32-bit range:
# refused before the output is created.
for case in "0 2|width and height must be positive, not 0 x 2" \
            "4 -2|width and height must be positive, not 4 x -2" \
            "65536 65536|a 65536 x 65536 frame is larger than 2147483647 bytes" \
            "4294967297 1|a 4294967297 x 1 frame is larger than 2147483647 bytes"; do
  read -r width height <<< "${case%%|*}"
  rm -f out.yuv
  run "$picrepeat" in.yuv out.yuv "$width" "$height" 1 1
  expect "size $width x $height" 1 "picrepeat: ${case#*|}"
  expect_true "no output for size $width x $height" test ! -e out.yuv
done

# The numbers are read as atoi reads them. An argument that is not a plain
# decimal number (a sign, then digits) is read so too, with a warning, one
# per argument in their order, before anything else; the run goes on as
# before. The frames written by their letters, or - for no output.
while IFS='|' read -r width height frm dup status frames said; do
  rm -f out.yuv
  name="numbers '$width' '$height' '$frm' '$dup'"
  run "$picrepeat" in.yuv out.yuv "$width" "$height" "$frm" "$dup"
  expect "$name" "$status" "$(printf '%b' "$said")"
  if [ "$frames" = - ]; then
    expect_true "$name: no output" test ! -e out.yuv
  else
    expect_true "$name: writes $frames" test -e out.yuv -a "$(fold -w 12 out.yuv | cut -c1 | tr -d '\n')" = "$frames"
  fi
done <<'ROWS'
4|2|all|3|0||picrepeat: frm 'all' is not a number; read as 0
4x2|2|1|1|0|a|picrepeat: width '4x2' is not a number; read as 4
4|2|1e3|2|0|aa|picrepeat: frm '1e3' is not a number; read as 1
+4|2|-1|+2|0||
 4|2.0||3 |0||picrepeat: width ' 4' is not a number; read as 4\npicrepeat: height '2.0' is not a number; read as 2\npicrepeat: frm '' is not a number; read as 0\npicrepeat: dup '3 ' is not a number; read as 3
4|2|--1|-|0||picrepeat: frm '--1' is not a number; read as 0\npicrepeat: dup '-' is not a number; read as 0
0x|2|1|1|1|-|picrepeat: width '0x' is not a number; read as 0\npicrepeat: width and height must be positive, not 0 x 2
ROWS
run sh -c "'$picrepeat' in.yuv - 4 2 2x 1 > piped.yuv"
expect_stderr "a warning, with the frames on standard output" 0 "" "picrepeat: frm '2x' is not a number; read as 2"
expect_true "a warning, with the frames on standard output: the frames" test "$(fold -w 12 piped.yuv | cut -c1 | tr -d '\n')" = "ab"

# Short input: whole frames are written, a partial one never; status 1. A
# file that is no whole number of frames gets a warning first.
head -c 30 in.yuv > short.yuv  # two whole frames and 6 bytes of the third
for case in "in.yuv|5|in.yuv holds 3 whole frames of 12 bytes, 5 asked for|aabbcc" \
            "short.yuv|3|short.yuv is 30 bytes, not a whole number of 12-byte frames; is 4x2 its size?
picrepeat: short.yuv holds 2 whole frames of 12 bytes, 3 asked for|aabb"; do
  IFS='|' read -r -d '' input frm message frames <<< "$case" || true
  frames=${frames%$'\n'}
  run "$picrepeat" "$input" out.yuv 4 2 "$frm" 2
  expect "short input $input" 1 "picrepeat: $message"
  expect_true "short input $input keeps the whole frames" test "$(fold -w 12 out.yuv | cut -c1 | tr -d '\n')" = "$frames"
done

# A size that does not divide the file: a warning, and the run as asked.
head -c $(( 720 * 576 * 3 / 2 * 5 )) /dev/zero > pal.yuv
run "$picrepeat" pal.yuv out.yuv 1280 720 2 1
expect "a size that does not divide the file" 0 "picrepeat: pal.yuv is 3110400 bytes, not a whole number of 1382400-byte frames; is 1280x720 its size?"
expect_true "the run goes on after the warning" test "$(stat -c %s out.yuv)" -eq $(( 2 * 1382400 ))
run "$picrepeat" pal.yuv out.yuv 720 576 2 1
expect "the right size: no warning" 0 ""
# ffmpeg's 3x3 yuv420p frames are 17 bytes, these 13.
head -c $(( 17 * 4 )) /dev/zero > odd.yuv
run "$picrepeat" odd.yuv out.yuv 3 3 1 1
expect "odd sizes computed the other way" 0 "picrepeat: odd.yuv is 68 bytes, not a whole number of 13-byte frames; is 3x3 its size?"
run sh -c "'$picrepeat' in.yuv - 4 2 3 1 >&-"
expect_stderr "frames to a closed standard output" 1 "" "picrepeat: can't write the frames to standard output: Bad file descriptor"

rm -f out.yuv
run "$picrepeat" missing.yuv out.yuv 4 2 1 1
expect_true "no output after a missing input" test ! -e out.yuv

# Large frames go through in one piece each: 1280x720, 3 frames, 4 copies.
head -c $(( 1382400 * 3 )) /dev/urandom > hd.yuv
run "$picrepeat" hd.yuv hd-out.yuv 1280 720 3 4
expect "1280x720" 0 ""
for f in 0 1 2; do
  for copy in 0 1 2 3; do
    cmp -s <(tail -c +$(( f * 1382400 + 1 )) hd.yuv | head -c 1382400) \
           <(tail -c +$(( (f * 4 + copy) * 1382400 + 1 )) hd-out.yuv | head -c 1382400) || { fail "1280x720 frame $f copy $copy"; continue; }
    pass
  done
done

# "-" is standard input and standard output; with the frames on standard
# output the messages go to standard error.
run sh -c "'$picrepeat' - - 4 2 2 3 < in.yuv > piped.yuv"
expect "stdin to stdout" 0 ""
expect_true "stdin to stdout: the frames" test "$(fold -w 12 piped.yuv | cut -c1 | tr -d '\n')" = "aaabbb"
run bash -o pipefail -c "'$picrepeat' in.yuv /dev/stdout 4 2 5 1 | cat > piped.yuv"
expect_stderr "short input, frames on standard output" 1 "" "picrepeat: in.yuv holds 3 whole frames of 12 bytes, 5 asked for"
run sh -c "'$picrepeat' - out.yuv 4 2 5 1 < in.yuv"
expect "short standard input" 1 "picrepeat: standard input holds 3 whole frames of 12 bytes, 5 asked for"
run sh -c "'$picrepeat' in.yuv - 0 2 1 1 > piped.yuv"
expect_stderr "refused size, frames on standard output" 1 "" "picrepeat: width and height must be positive, not 0 x 2"

for flag in --help -h; do
  run "$picrepeat" "$flag"
  expect_true "$flag exits 0 with the usage first" test "$status" = 0 -a "$(head -n 1 <<< "$out")" = "usage: $picrepeat input output width height frm dup" -a -z "$err"
  expect_true "$flag ends with examples" grep -q "^  picrepeat clip.yuv slow.yuv 176 144 300 3$" <<< "$out"
done
for flag in --version -V; do
  run "$picrepeat" "$flag"
  expect "$flag" 0 "picrepeat $VERSION"
done

finish
