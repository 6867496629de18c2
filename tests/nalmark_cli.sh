#!/usr/bin/env bash
# End-to-end tests of the built nalmark: arguments that do not parse, access
# units past the end, input that is no stream, standard streams, and the
# files it refuses.
#   tests/nalmark_cli.sh PATH_TO_NALMARK PATH_TO_NALTOGGLE VERSION
set -euo pipefail
nalmark=$(realpath "$1")
naltoggle=$(realpath "$2")
VERSION=$3
. "$(dirname "$0")/lib.sh"

# expect_lines NAME STATUS TEXT: as expect, but nalmark's messages and usage
# (lines beginning "nalmark: ", "usage: " or with the usage's indent) are
# expected on standard error and the other lines (placements, removals) on
# standard output, each in the order given.
expect_lines() {
  local want_out want_err
  want_out=$(printf '%s\n' "$3" | grep -Ev '^(nalmark: |usage: |       )' || true)
  want_err=$(printf '%s\n' "$3" | grep -E '^(nalmark: |usage: |       )' || true)
  expect_stderr "$1" "$2" "$want_out" "$want_err"
}
cd "$work"

# Three access units: SPS PPS IDR, P, P (frame_num 0, 1, 2), with parameter
# sets nalmark reads.
SPS='\x00\x00\x00\x01\x67\x42\x00\x1e\xed\x05\x89\xc8'
PPS='\x00\x00\x00\x01\x68\xce\x3c\x80'
IDR='\x00\x00\x01\x45\x88\x84\x03\x4b\x4b'
P1='\x00\x00\x01\x41\x9a\x21\x0d\x2d\x2c'
P2='\x00\x00\x01\x41\x9a\x42\x0d\x2d\x2c'
printf "$SPS$PPS$IDR$P1$P2" > in.264

usage="usage: $nalmark [--strict] [--codec h264|h265] input output [au:code ...]
       $nalmark [--strict] [--codec h264|h265] [--fps rate] input output keep range ...
       $nalmark [--strict] [--codec h264|h265] input output strip
       $nalmark [--codec h264|h265] [--fps rate] --list input"
run "$nalmark" in.264
expect_lines "usage for one argument" 1 "$usage"
# A pair that does not parse is named with why, then the usage; nothing is
# created.
for case in "in.264 out.264 12:maybe|12:maybe|the code is on, off, latch or a byte in hex (0x12)" \
            "in.264 out.264 x:on|x:on|an access unit is a number of decimal digits" \
            "in.264 out.264 1:on 2|2|a pair is AU:CODE" "in.264 out.264 strip 1:on|strip|a pair is AU:CODE" \
            "in.264 out.264 3-1:off|3-1:off|the range ends before it begins" \
            "in.264 out.264 1-2:on|1-2:on|a range takes off: A-B:off"; do
  IFS='|' read -r args bad why <<< "$case"
  rm -f out.264
  run "$nalmark" $args
  expect_lines "usage for: $args" 1 "nalmark: bad pair '$bad': $why
$usage"
  expect_true "nothing created for: $args" test ! -e out.264
done

# An operand that begins with - is an option: --codec and --strict come
# first, then --list.
for case in "-x in.264 out.264;nalmark: unknown option '-x'" "in.264 out.264 -1:on;nalmark: unknown option '-1:on'" \
            "in.264 --list;nalmark: --list comes first: nalmark --list input" \
            "--list --codec h264 in.264;nalmark: --codec comes first: nalmark --codec h264|h265 ..." \
            "in.264 out.264 keep 1 --strict;nalmark: --strict comes first: nalmark --strict ..." \
            "--codec h264 --list --strict in.264;nalmark: --strict comes first: nalmark --strict ..." \
            "--codec vp9 in.264 out.264;nalmark: bad codec 'vp9': the codec is h264 or h265"; do
  IFS=';' read -r args said <<< "$case"
  rm -f out.264 ./--list
  run "$nalmark" $args
  expect_lines "options: $args" 1 "$said
$usage"
  expect_true "options: nothing created for $args" test ! -e out.264 -a ! -e ./--list
done
# --list takes its input alone: with more operands it is a slip, not an
# input named --list (here there is one) copied over the next operand.
cp in.264 ./--list
cp in.264 victim.264
printf 'x' >> ./--list
run "$nalmark" --list victim.264 strip
expect_lines "--list with more operands" 1 "$usage"
expect_true "--list with more operands: the file named second left alone" cmp -s in.264 victim.264
rm -f ./--list victim.264

# keep: the chosen access units alone, no marker; ranges past the end and
# ranges that do not parse are refused.
run "$nalmark" in.264 kept.264 keep 1-
expect_lines "keep to the end, the parameter sets sent again" 0 "SPS 0 of nalu 0 sent again, before access unit 1
PPS 0 of nalu 1 sent again, before access unit 1
nalmark: warning: access unit 1 refers to access unit 0, which the cut drops: it and the pictures that depend on it will not decode (2 pictures, up to access unit 2); start at access unit 0, the IDR picture before it, to make them whole"
expect_true "keep: the access units' bytes" cmp -s kept.264 <(printf "$SPS$PPS$P1$P2")
# A recovery point with recovery_frame_cnt 0 is its own recovery frame:
# only the P after it that is shown before it (frame_num 7, POC -2) is
# incomplete.
RECOVERY_0='\x00\x00\x01\x06\x06\x01\x84\x80'
SHOWN_FIRST='\x00\x00\x01\x41\x9a\xff\x03\x2d\x2c'
printf "$SPS$PPS$IDR$RECOVERY_0$P1$SHOWN_FIRST" > recovery_0.264
run "$nalmark" recovery_0.264 kept.264 keep 1-
expect_lines "keep from a recovery point that is its own recovery frame" 0 "SPS 0 of nalu 0 sent again, before access unit 1
PPS 0 of nalu 1 sent again, before access unit 1
nalmark: warning: pictures after the recovery point at 1 that are shown before it are incomplete (1 picture, up to access unit 2); start at access unit 0, the IDR picture before it, to make it whole"
# A range that ends past the stream's end keeps what there is, with a
# warning; one wholly past it fails the run, named with the others so.
run "$nalmark" in.264 kept.264 keep 0-5
expect_lines "keep partly past the end" 0 "nalmark: warning: in.264 holds 3 access units (0 to 2): keep 0-5 keeps 0 to 2"
expect_true "keep partly past the end: the stream whole" cmp -s kept.264 in.264
run "$nalmark" in.264 kept.264 keep 2-9
expect_lines "keep the last access unit and past it" 0 "SPS 0 of nalu 0 sent again, before access unit 2
PPS 0 of nalu 1 sent again, before access unit 2
nalmark: warning: in.264 holds 3 access units (0 to 2): keep 2-9 keeps 2
nalmark: warning: access unit 2 refers to access unit 1, which the cut drops: it and the pictures that depend on it will not decode (1 picture, up to access unit 2); start at access unit 0, the IDR picture before it, to make it whole"
run "$nalmark" in.264 kept.264 keep 0-5 7 9-
expect_lines "keep wholly past the end" 1 "nalmark: warning: in.264 holds 3 access units (0 to 2): keep 0-5 keeps 0 to 2
nalmark: in.264 holds 3 access units; ranges past its end: 7, 9-"
run "$nalmark" in.264 kept.264 keep 1:on
expect_lines "keep with a pair" 1 "nalmark: bad range '1:on': a range is A, A-B or A-, access units in decimal digits
$usage"
run "$nalmark" in.264 kept.264 keep
expect_lines "keep without a range" 1 "$usage"
run bash -o pipefail -c "'$nalmark' - - keep 0 < in.264 | od -An -tx1 | tr -d ' \n'"
expect_lines "keep through pipes" 0 "$(printf "$SPS$PPS$IDR" | od -An -tx1 | tr -d ' \n')"

# --strict: status 3 when a warning said that the output will show other
# pictures than those asked for (a cut that breaks, a range past the end),
# before or after --codec, marking or keeping; notes that change no
# picture leave 0, --list and strip take it, and a failure's 1 wins.
for case in "in.264 kept.264 keep 1-|0" "--strict in.264 kept.264 keep 1-|3" \
            "--codec h264 --strict in.264 out.264 1-1:off|3" "--strict --codec h264 in.264 kept.264 keep 0-5|3" \
            "--strict in.264 out.264 1-5:off|3" "--strict in.264 out.264 1:on|0" \
            "--strict --codec h265 in.264 out.264|0" "--strict in.264 out.264 strip|0" "--strict --list in.264|0" \
            "--strict in.264 kept.264 keep 0-5 7|1"; do
  IFS='|' read -r args want <<< "$case"
  run "$nalmark" $args
  expect_true "exit status $want: nalmark $args" test "$status" = "$want"
done
run "$nalmark" --strict in.264 kept.264 keep 1-
expect_true "--strict: the cut still written whole" cmp -s kept.264 <(printf "$SPS$PPS$P1$P2")
# An IDR picture alone, its parameter sets sent again: no picture changes.
printf "$SPS$PPS$IDR$P1$IDR" > two_idr.264
run "$nalmark" --strict two_idr.264 kept.264 keep 2
expect_lines "--strict, only parameter sets sent again" 0 "SPS 0 of nalu 0 sent again, before access unit 2
PPS 0 of nalu 1 sent again, before access unit 2"
run "$nalmark" --strict in.264 /dev/full keep 1-
expect_lines "--strict, a cut that breaks on a full disk" 1 "nalmark: can't write /dev/full: No space left on device"
# keep frames: and time: keep the access units of the pictures shown
# there (here in decode order); past the end as for access units, in
# pictures; time: wants a rate, and without one writes nothing.
run "$nalmark" in.264 kept.264 keep frames:1-5
expect_lines "keep frames: partly past the end" 0 "SPS 0 of nalu 0 sent again, before access unit 1
PPS 0 of nalu 1 sent again, before access unit 1
nalmark: warning: in.264 shows 3 pictures (0 to 2): keep frames:1-5 keeps 1 to 2
nalmark: warning: access unit 1 refers to access unit 0, which the cut drops: it and the pictures that depend on it will not decode (2 pictures, up to access unit 2); start at access unit 0, the IDR picture before it, to make them whole
nalmark: start at frames:0 (access unit 0, an IDR picture) for an exact cut: keep frames:0-2"
expect_true "keep frames: the access units' bytes" cmp -s kept.264 <(printf "$SPS$PPS$P1$P2")
run "$nalmark" in.264 kept.264 keep frames:0 frames:5-7
expect_lines "keep frames: wholly past the end" 1 "nalmark: in.264 shows 3 pictures; ranges past its end: frames:5-7"
run bash -o pipefail -c "'$nalmark' --fps 25 - - keep time:0-0.04 time:1- < in.264 | od -An -tx1 | tr -d ' \n'"
expect_lines "keep time: through pipes, and past the end" 1 "$(printf "$SPS$PPS$IDR" | od -An -tx1 | tr -d ' \n')
nalmark: standard input shows 3 pictures, the last at 0.08 s; ranges past its end: time:1-"
printf 'as it was' > kept.264
run "$nalmark" in.264 kept.264 keep time:0-1
expect_lines "keep time: without a rate" 1 "nalmark: in.264 gives no picture rate at access unit 0, which time: ranges need: give one with --fps RATE"
expect_true "keep time: without a rate: the output left as it was" test "$(cat kept.264)" = "as it was"
for case in "keep 0 frames:1|frames:1|access unit, frames: and time: ranges do not mix" \
            "keep time:3|time:3|a time range is time:S-E or time:S-, a time in seconds (3.5) or [HH:]MM:SS.mmm"; do
  IFS='|' read -r args bad why <<< "$case"
  run "$nalmark" in.264 kept.264 $args
  expect_lines "usage for: $args" 1 "nalmark: bad range '$bad': $why
$usage"
done

# A range to the last access unit needs no on marker after it, and one
# open to the end none at all; a marker that changes nothing is said to.
run "$nalmark" in.264 out.264 1-2:off
expect_lines "a range to the last access unit" 0 "marker 0x00 at access unit 1, before nalu 3"
run "$nalmark" in.264 out.264 1-:off
expect_lines "a range to the end" 0 "marker 0x00 at access unit 1, before nalu 3"
# A range that begins in the stream and ends past it cuts out what there
# is, with a warning; markers wholly past the end fail the run.
run "$nalmark" in.264 out.264 1-5:off
expect_lines "a range partly past the end" 0 "marker 0x00 at access unit 1, before nalu 3
nalmark: warning: in.264 holds 3 access units (0 to 2): 1-5:off cuts out 1 to 2"
"$nalmark" in.264 to-end.264 1-:off > /dev/null
expect_true "a range partly past the end: marked as one to the end" cmp -s out.264 to-end.264
run "$nalmark" in.264 out.264 1-5:off 3-4:off 3:on
expect_lines "a range partly past the end, markers wholly past it" 1 "marker 0x00 at access unit 1, before nalu 3
nalmark: warning: in.264 holds 3 access units (0 to 2): 1-5:off cuts out 1 to 2
nalmark: in.264 holds 3 access units; markers not placed: 3-4:off, 3:on"
run "$nalmark" in.264 out.264 1:on 2:off 2:off
expect_lines "markers that change nothing" 0 "marker 0xA0 at access unit 1, before nalu 3
marker 0x00 at access unit 2, before nalu 4
marker 0x00 at access unit 2, before nalu 4
nalmark: warning: the marker 0xA0 before access unit 1 changes nothing: copying is already on there
nalmark: warning: the marker 0x00 before access unit 2 changes nothing: copying is already off there"
# Past the eighth, the markers that change nothing are counted.
run "$nalmark" in.264 out.264 1:on 1:on 1:on 1:on 1:on 1:on 1:on 1:on 1:on
expect_true "one more marker that changes nothing, in the singular" \
  test "$status" = 0 -a "$(tail -n 1 <<< "$err")" = "nalmark: warning: 1 more marker changes nothing"
# After a latch the modes differ: off in mode 0, latched on in mode 1.
run "$nalmark" in.264 out.264 1:latch 2:off
expect_lines "a marker that changes nothing after a latch, said for each mode" 0 "marker 0x55 at access unit 1, before nalu 3
marker 0x00 at access unit 2, before nalu 4
nalmark: warning: naltoggle mode 0: the marker 0x00 before access unit 2 changes nothing: copying is already off there
nalmark: warning: naltoggle mode 1: the marker 0x00 before access unit 2 changes nothing: copying is latched on there"

run "$nalmark" in.264 out.264
expect_lines "no pairs" 0 ""
expect_true "no pairs: the input unchanged" cmp -s in.264 out.264

run "$nalmark" in.264 out.264 2:off 1:on
expect_lines "two markers, the first changing nothing" 0 "marker 0xA0 at access unit 1, before nalu 3
marker 0x00 at access unit 2, before nalu 4
nalmark: warning: the marker 0xA0 before access unit 1 changes nothing: copying is already on there"
run "$naltoggle" out.264 cut.264 0
expect_true "naltoggle sees both markers" test "$(printf '%s\n' "$out" | wc -l)" -eq 5 -a "$(stat -c %s cut.264)" -eq $(( $(stat -c %s in.264) + 8 - 9 ))
run "$nalmark" out.264 back.264 strip
expect_lines "strip" 0 "removed nalu 3, 8 bytes
removed nalu 5, 8 bytes"
expect_true "strip gives back the input" cmp -s in.264 back.264

run "$nalmark" in.264 out.264 1:on 3:off 7:latch
expect_lines "access units past the end" 1 "marker 0xA0 at access unit 1, before nalu 3
nalmark: in.264 holds 3 access units; markers not placed: 3:off, 7:latch"
expect_true "past the end: the stream still written whole" test "$(stat -c %s out.264)" -eq $(( $(stat -c %s in.264) + 8 ))

# Inputs refused at their start (not a byte stream, empty) leave an
# existing output as it was, and --list prints not even its header.
printf 'precious' > kept.264
printf '\x00\x00\x00\x18ftypisom\x00\x00\x02\x00isomiso2avc1mp41' > movie.mp4
run "$nalmark" movie.mp4 kept.264 0:on
expect_lines "no Annex B stream" 1 "nalmark: movie.mp4 is not an H.264 or H.265 Annex B byte stream; from a container, get one with: ffmpeg -i movie.mp4 -c:v copy -bsf:v h264_mp4toannexb -f h264 OUT (H.264) or ffmpeg -i movie.mp4 -c:v copy -bsf:v hevc_mp4toannexb -f hevc OUT (H.265)"
# Containers made by ffmpeg: the hint names the codec where the first
# bytes tell (a Matroska CodecID, a TS PMT stream type, an MP4 moov at
# hand, also at the end of a small file), both where they do not (an MP4
# whose moov lies past the first 256 KiB). Cut short anywhere, a
# container is still hinted at.
encoders=$(command -v ffmpeg > /dev/null && ffmpeg -hide_banner -encoders 2> /dev/null || true)
if grep -q libx264 <<< "$encoders" && grep -q libx265 <<< "$encoders"; then
  make_container() {  # CODEC FORMAT FRAMES OUT [FFMPEG OPTIONS]
    local codec=$1 format=$2 frames=$3 to=$4
    shift 4
    ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -frames:v "$frames" -c:v "lib$codec" \
      -preset ultrafast -x265-params log-level=none:lossless=1 -qp 0 "$@" -f "$format" "$to"
  }
  h264_hint="is not an H.264 Annex B byte stream; from a container, get one with: ffmpeg -i IN -c:v copy -bsf:v h264_mp4toannexb -f h264 OUT"
  h265_hint="is not an H.265 Annex B byte stream; from a container, get one with: ffmpeg -i IN -c:v copy -bsf:v hevc_mp4toannexb -f hevc OUT"
  both_hint="is not an H.264 or H.265 Annex B byte stream; from a container, get one with: ffmpeg -i IN -c:v copy -bsf:v h264_mp4toannexb -f h264 OUT (H.264) or ffmpeg -i IN -c:v copy -bsf:v hevc_mp4toannexb -f hevc OUT (H.265)"
  for case in "x264 mp4 5 -movflags +faststart|$h264_hint" "x265 mp4 5 -movflags +faststart|$h265_hint" \
              "x264 mp4 5|$h264_hint" "x265 mp4 5|$h265_hint" "x264 mp4 60|$both_hint" "x265 mp4 60|$both_hint" \
              "x264 mp4 60 -movflags +faststart|$h264_hint" "x265 mp4 60 -movflags +faststart|$h265_hint" \
              "x264 matroska 5|$h264_hint" "x265 matroska 5|$h265_hint" "x264 mpegts 5|$h264_hint" "x265 mpegts 5|$h265_hint"; do
    IFS='|' read -r made hint <<< "$case"
    read -r codec format frames options <<< "$made"
    # shellcheck disable=SC2086
    make_container "$codec" "$format" "$frames" made.container $options
    run "$nalmark" --list made.container
    expect_lines "container hint: $made" 1 "nalmark: made.container ${hint//IN/made.container}"
  done
  make_container x265 mpegts 5 ts.container
  make_container x265 matroska 5 mkv.container
  make_container x265 mp4 5 mp4.container -movflags +faststart
  make_container x265 mp4 60 late.container
  expect_true "the moov at the end lies past the first block" test "$(stat -c %s late.container)" -gt 262144
  for container in ts mkv mp4; do
    size=$(stat -c %s $container.container)
    for cut in 1 8 12 40 100 188 200 300 376 500 600 $((size / 2)) $((size - 1)); do
      run sh -c "head -c $cut $container.container | '$nalmark' --list -"
      expect_true "$container container cut at $cut: hinted at or not" \
        test "$status" = 1 -a -z "$out" -a -n "$(grep -E '^nalmark: standard input is (not an|empty)' <<< "$err")"
    done
  done
else
  echo "ffmpeg with libx264 and libx265 not found: the container hints from real files skipped"
fi
printf 'some text\n' > notes.txt
run "$nalmark" notes.txt kept.264 strip
expect_lines "other data" 1 "nalmark: notes.txt is not an H.264 Annex B byte stream"
run sh -c "'$nalmark' - kept.264 0:on < /dev/null"
expect_lines "empty standard input" 1 "nalmark: standard input is empty"
expect_true "refused inputs leave the output as it was" test "$(cat kept.264)" = precious
# --codec names the codec where the first units would not tell: the
# stream is then read as that codec, whatever it looks like.
run "$nalmark" --codec h264 --list in.264
expect_true "--codec h264: the listing as without it" test "$status" -eq 0 -a "$(cut -f4 <<< "$out" | paste -sd' ')" = "units 7,8,5 1 1"
run "$nalmark" --codec h265 --list in.264
expect_true "--codec h265: an H.264 stream read as H.265" test "$(head -n 1 <<< "$out" | cut -f11)" = type
# H.265 is marked, kept, listed and stripped; so is a tail cut from the
# middle of a stream, without its parameter sets. (The parameter sets of
# this one do not parse, so it is read as if it had none.)
printf '\x00\x00\x00\x01\x40\x01\x0c\x01\x00\x00\x00\x01\x42\x01\x01\x01\x00\x00\x00\x01\x44\x01\xc1\x72\x00\x00\x01\x26\x01\xaf' > hevc.265
run "$nalmark" hevc.265 marked.265 0:off
no_sets="slices refer to parameter sets the stream does not hold (cut from another stream?); their order counts and structure are not known"
expect_lines "an H.265 stream marked" 0 "marker 0x00 at access unit 0, before nalu 0
nalmark: hevc.265: $no_sets"
expect_true "an H.265 stream marked: the marker first" test "$(od -An -tx1 -N8 marked.265 | tr -d ' ')" = 000001261c010080
run "$nalmark" marked.265 stripped.265 strip
expect_true "an H.265 stream, strip: byte for byte" test "$status" -eq 0 -a -z "$err"
cmp -s hevc.265 stripped.265 && pass || fail "an H.265 stream, strip: the same bytes"
run "$nalmark" hevc.265 kept.265 keep 0
expect_true "an H.265 stream, keep 0: the stream" test "$status" -eq 0 -a -z "$out" -a "$err" = "nalmark: hevc.265: $no_sets"
cmp -s hevc.265 kept.265 && pass || fail "an H.265 stream, keep 0: the same bytes"
printf '\x00\x00\x01\x02\x01\xd0\x00\x00\x01\x00\x01\xe0\x00\x00\x01\x02\x01\xd1\x00\x00\x01\x00\x01\xe1' > tail.265
run "$nalmark" tail.265 marked.265 1:off
expect_lines "an H.265 tail without its parameter sets" 0 "marker 0x00 at access unit 1, before nalu 1
nalmark: tail.265: $no_sets"
run "$nalmark" --list hevc.265
expect_true "--list of an H.265 stream: its header and one access unit" \
  test "$(head -n 1 <<< "$out")" = "$(printf 'au\toffset\tbytes\tunits\tslice\trandom\tdisplay\tpts\tpoc\tstructure\ttype\ttid')" -a \
  "$(tail -n +2 <<< "$out" | cut -f1,4)" = "$(printf '0\t32,33,34,19')"
# A --codec that the stream's parameter sets belie is warned of, first;
# one that agrees, or a stream whose first units do not tell, is not.
for case in "in.264 h265|nalmark: warning: in.264 reads as H.264 (its parameter sets), not as the H.265 that --codec names" \
            "hevc.265 h264|nalmark: warning: hevc.265 reads as H.265 (its parameter sets), not as the H.264 that --codec names" \
            "in.264 h264|" "hevc.265 h265|" "tail.265 h264|" "tail.265 h265|"; do
  IFS='|' read -r input codec said <<< "${case/ /|}"
  run "$nalmark" --codec "$codec" "$input" marked.out 0:on
  if [ -n "$said" ]; then
    expect_true "--codec $codec on $input: warned of, first" test "$status" = 0 -a "$(head -n 1 <<< "$err")" = "$said"
  else
    expect_true "--codec $codec on $input: not warned of" test "$status" = 0 -a -z "$(grep -F 'that --codec names' <<< "$err")"
  fi
done
run "$nalmark" --codec h264 hevc.265 marked.out
expect_true "one slice header that does not parse, in the singular" \
  grep -qxF "nalmark: hevc.265: 1 slice header does not parse; its access unit is found by first_mb_in_slice alone" <<< "$err"
run "$nalmark" --list notes.txt
expect_true "--list of other data prints no header" test -z "$out" -a "$status" = 1 -a -n "$err"
run "$nalmark" in.264 fresh.264 0:on 99:off
expect_true "an input it reads creates the output" test -s fresh.264

# Code words in any case, and a range: A-B:off is A:off and an on marker
# before B + 1.
no_clean_start="nalmark: warning: access unit 2 refers to access unit 1, which the cut drops: it and the pictures that depend on it will not decode (1 picture, up to access unit 2); keep access unit 1 as well, to make it whole"
run "$nalmark" in.264 out.264 1:OFF 2:On
expect_lines "code words in any case" 0 "marker 0x00 at access unit 1, before nalu 3
marker 0xA0 at access unit 2, before nalu 4
$no_clean_start"
cp out.264 pairs.264
run "$nalmark" in.264 out.264 1-1:off
expect_lines "a range" 0 "marker 0x00 at access unit 1, before nalu 3
marker 0xA0 at access unit 2, before nalu 4
$no_clean_start"
expect_true "a range marks as its two pairs do" cmp -s out.264 pairs.264
run "$nalmark" in.264 out.264 2-7:off
expect_lines "a range from the last access unit past the end" 0 "marker 0x00 at access unit 2, before nalu 4
nalmark: warning: in.264 holds 3 access units (0 to 2): 2-7:off cuts out 2"

# Standard streams: the stream on standard output, the lines on standard error.
run sh -c "'$nalmark' - - 1:off < in.264 > piped.264"
expect_stderr "stdin to stdout" 0 "" "marker 0x00 at access unit 1, before nalu 3"
"$nalmark" in.264 want.264 1:off > /dev/null
expect_true "stdin to stdout: the stream" cmp -s piped.264 want.264

# The files it refuses, as naltoggle does.
run "$nalmark" in.264 in.264 1:on
expect_lines "same file" 1 "nalmark: input and output are the same file: in.264"
run "$nalmark" missing.264 out.264
expect_lines "missing input" 1 "nalmark: can't open missing.264: No such file or directory"
run "$nalmark" in.264 /dev/full 1:on
expect_lines "full disk" 1 "nalmark: can't write /dev/full: No space left on device"

for flag in --version -V; do
  run "$nalmark" "$flag"
  expect_lines "$flag" 0 "nalmark $VERSION"
done
run "$nalmark" --help
expect_true "--help exits 0 with the usage first" test "$status" = 0 -a "$(head -n 4 <<< "$out")" = "$usage"
expect_true "--help ends with examples" grep -q "^  nalmark camera.264 cut.264 keep 100-199$" <<< "$out"

# --list: the table on standard output, the totals on standard error; from
# a pipe too.
run "$nalmark" --list in.264
expect_stderr "--list" 0 "au	offset	bytes	units	slice	random	display	pts	poc	structure	frame_num
0	0	29	7,8,5	I	IDR	0	-	0	frame	0
1	29	9	1	P	-	1	-	2	frame	1
2	38	9	1	P	-	2	-	4	frame	2" "nalmark: in.264 holds 3 access units: 3 frames, 0 top and 0 bottom fields, progressive; 1 IDR picture; no fixed rate in the stream (--fps gives one)"
# --fps gives the times, and the totals say where the rate comes from; a
# rate that does not parse, or --fps away from --list and keep time:, is
# refused.
fps_forms="nalmark --fps RATE --list input, nalmark --fps RATE input output keep time:S-E"
run "$nalmark" --fps 29.97 --list in.264
out=$(tail -n +2 <<< "$out" | cut -f8)
expect_stderr "--fps: the pts column" 0 "$(printf '0.000000\n0.033367\n0.066733')" \
  "nalmark: in.264 holds 3 access units: 3 frames, 0 top and 0 bottom fields, progressive; 1 IDR picture; 2997/100 fps, from --fps"
for case in "--fps 0 --list in.264|nalmark: bad rate '0': a rate is a number (25, 29.97) or a fraction (30000/1001)" \
            "--fps 30000/0 --list in.264|nalmark: bad rate '30000/0': a rate is a number (25, 29.97) or a fraction (30000/1001)" \
            "--fps 25 in.264 out.264 strip|nalmark: --fps goes with --list and keep time: ranges: $fps_forms" \
            "--fps 25 in.264 out.264 keep frames:1|nalmark: --fps goes with --list and keep time: ranges: $fps_forms" \
            "--list --fps 25 in.264|nalmark: --fps comes before --list or the input: $fps_forms"; do
  IFS='|' read -r args said <<< "$case"
  run "$nalmark" $args
  expect_lines "--fps refused: $args" 1 "$said
$usage"
done
"$nalmark" --list in.264 > both.txt 2>&1
expect_true "--list: the totals after the table, on one file or terminal" \
  test "$(tail -n 1 both.txt)" = "nalmark: in.264 holds 3 access units: 3 frames, 0 top and 0 bottom fields, progressive; 1 IDR picture; no fixed rate in the stream (--fps gives one)" -a "$(wc -l < both.txt)" -eq 5
run bash -o pipefail -c "'$nalmark' --list - < in.264 | wc -l"
expect_stderr "--list from standard input" 0 4 "nalmark: standard input holds 3 access units: 3 frames, 0 top and 0 bottom fields, progressive; 1 IDR picture; no fixed rate in the stream (--fps gives one)"
# Counts of one take the singular noun.
printf "$SPS$PPS$IDR" > one.264
run "$nalmark" --list one.264
expect_true "--list of one access unit: the totals in the singular" \
  test "$err" = "nalmark: one.264 holds 1 access unit: 1 frame, 0 top and 0 bottom fields, progressive; 1 IDR picture; no fixed rate in the stream (--fps gives one)"

# A unit far larger than a block: memory stays flat.
{ printf '\x00\x00\x00\x01\x65\x88'; head -c 30000000 /dev/zero | tr '\0' 'U'; printf '\x00\x00\x01\x41\x9a\x11'; } > big.264
# Measured against a run on the small stream, so that the figure holds under
# sanitizers and emulators too.
if [ -x /usr/bin/time ]; then
  rss=$(/usr/bin/time -f %M "$nalmark" big.264 big-out.264 1:off 2>&1 > /dev/null | tail -n 1)
  rss_small=$(/usr/bin/time -f %M "$nalmark" in.264 small-out.264 1:off 2>&1 > /dev/null | tail -n 1)
  expect_true "a 30 MB unit in flat memory (${rss} KiB, ${rss_small} KiB on a small stream)" \
    test $(( rss - rss_small )) -lt 8192
fi
expect_true "a 30 MB unit marked" test "$(stat -c %s big-out.264)" -eq $(( $(stat -c %s big.264) + 8 ))

finish
