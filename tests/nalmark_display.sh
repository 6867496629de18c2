#!/usr/bin/env bash
# nalmark --list's display, pts and structure columns against ffmpeg's
# output order. ffprobe gives, in output order, the packet position of
# each frame ffmpeg shows; that names the access unit, and the frame's
# place in that order is the display number the listing must give it.
# An access unit ffmpeg never shows must read `-`. pts must be display
# times the frame period, from the stream's rate (30000/1001 here) or from
# --fps, and `-` where display is. Streams from x264 (B-pyramid with IDR
# pictures, an open group of pictures with recovery points, two encodes
# joined with and without an end of sequence between them, MBAFF) and
# x265 (IDR pictures, CRA pictures with RASL pictures that are shown, a
# stream that begins at a CRA picture, joins after an end of sequence at
# an IDR and at a CRA picture, a BLA picture, no_output_of_prior_pics_flag,
# field pictures). The columns are read by the header's names. Exits 77
# (skipped) without ffmpeg, ffprobe and their libx264 and libx265.
#
# Not made here, for want of an encoder that makes them: H.264 field
# pairs (x264 codes interlaced video as MBAFF frames; the rule for them
# is in compare below), an H.264 MMCO 5 (neither x264 nor libopenh264
# writes one), H.264's no_output_of_prior_pics_flag (it sits behind
# variable-length fields of the slice header; x264 writes 0) and H.265's
# pic_output_flag 0 (a PPS and slice headers to rewrite).
#   tests/nalmark_display.sh NALMARK
set -euo pipefail
nalmark=$(realpath "$1")
encoders=$(command -v ffmpeg > /dev/null && command -v ffprobe > /dev/null && ffmpeg -hide_banner -encoders 2> /dev/null || true)
if ! grep -q libx264 <<< "$encoders" || ! grep -q libx265 <<< "$encoders"; then
  echo "ffmpeg and ffprobe with libx264 and libx265 not found: skipped"
  exit 77
fi
. "$(dirname "$0")/lib.sh"
cd "$work"

# x264 NAME FRAMES PARAMS, x265 NAME FRAMES PARAMS: a 64x64 test pattern
# at 30000/1001 through ffmpeg's libx264 or libx265 (x264 with force-cfr,
# for fixed_frame_rate_flag 1: ffmpeg's x264 streams otherwise fix no
# rate, and their pts reads -, as checked at the end). Both write how many
# pictures a decoder holds back to reorder them (x264 in the VUI's
# bitstream_restriction, x265 in the SPS), which is what ffmpeg's output
# order needs: it comes out the same decoded forward only (below) as with
# ffmpeg's probe, and with one thread as with several.
x264() {
  ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=64x64:rate=30000/1001 -frames:v "$2" -c:v libx264 \
    -preset veryfast -pix_fmt yuv420p -x264-params "scenecut=0:force-cfr=1:$3" -f h264 "$1.264"
}
x265() {
  ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=64x64:rate=30000/1001 -frames:v "$2" -c:v libx265 \
    -preset veryfast -pix_fmt yuv420p -x265-params "log-level=error:scenecut=0:$3" -f hevc "$1.265"
}
# bytes FILE FROM [COUNT]: COUNT bytes of FILE from offset FROM (to the end
# without COUNT).
bytes() {
  if [ $# -eq 3 ]; then
    dd if="$1" bs=64K iflag=skip_bytes,count_bytes skip="$2" count="$3" status=none
  else
    dd if="$1" bs=64K iflag=skip_bytes skip="$2" status=none
  fi
}
# first_au FILE PATTERN [AFTER]: the first access unit after AFTER (-1 by
# default) whose unit types match PATTERN, and its offset.
first_au() {
  "$nalmark" --list "$1" 2> /dev/null | awk -F'\t' -v p="$2" -v after="${3:--1}" '
    NR == 1 { for (i = 1; i <= NF; i++) c[$i] = i; next }
    $c["au"] > after && $c["units"] ~ p { print $c["au"], $c["offset"]; exit }'
}
# irap_slice FILE FROM: the offset of the first H.265 IRAP slice segment
# header (types 16 to 21, layer 0, TemporalId 0) at or after FROM.
irap_slice() {
  LC_ALL=C grep -obUaP '\x00\x00\x01[\x20-\x2b]\x01' "$1" | cut -d: -f1 | awk -v from="$2" '$1 >= from { print; exit }'
}
# poke FILE OFFSET VALUE: writes the byte VALUE (decimal) at OFFSET.
poke() {
  # shellcheck disable=SC2059
  printf "$(printf '\\%03o' "$3")" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}
peek() { od -An -tu1 -j "$2" -N1 "$1" | tr -d ' '; }

# IDR pictures at access units 0, 30, 60 and 90, B-pyramid; the second
# encode of each join differs (IDR every 25, two B-frames, no pyramid).
x264 closed 100 "keyint=30:bframes=3:b-pyramid=normal"
x264 other 50 "keyint=25:bframes=2:b-pyramid=none"
# An IDR picture at 0, then I pictures with a recovery point
# (recovery_frame_cnt 0) at 30, 59 and 87; B pictures decoded after the
# last two are shown before them.
x264 open 100 "keyint=30:open-gop=1:bframes=3"
# MBAFF frames (tff makes x264 code interlaced): ffmpeg shows each as an
# interlaced frame.
x264 mbaff 60 "keyint=30:bframes=3:tff=1"
cat closed.264 other.264 > joined.264
{ cat closed.264; printf '\0\0\0\1\12'; cat other.264; } > joined-eos.264
x265 closed 100 "keyint=30:open-gop=0:bframes=3"
x265 other 50 "keyint=25:open-gop=0:bframes=2"
# CRA pictures at 29, 61 and 93, each followed by three RASL pictures,
# which decoders show there (the stream begins at an IDR picture).
x265 open 100 "keyint=32:min-keyint=32:open-gop=1:bframes=3"
# Field pictures (field_seq_flag), top field first: each field is a
# picture of its own, and ffmpeg shows it as a frame. Each lasts a clock
# tick (pic_struct 1 or 2), and the VUI's rate is 30000/1001 a picture:
# the pts of fields runs at that rate too.
x265 fields 60 "keyint=30:bframes=2:interlace=tff"
# open from its first CRA picture on: the stream begins at it, and
# decoders drop its RASL pictures.
read -r _ cra_at <<< "$(first_au open.265 '(^|,)21$')"
bytes open.265 "$cra_at" > cra.265
# An end of sequence (00 00 01 48 01) after closed, then an IDR picture
# (other), or the CRA picture of cra.265: after the end of sequence the
# CRA picture starts afresh, so decoders drop its RASL pictures and, by
# H.265 C.5.2.2, the pictures of closed not yet output
# (NoOutputOfPriorPicsFlag is 1 at such a CRA picture); at the IDR
# picture, whose no_output_of_prior_pics_flag is 0, they are output.
{ cat closed.265; printf '\0\0\1\110\1'; cat other.265; } > joined-eos.265
{ cat closed.265; printf '\0\0\1\110\1'; cat cra.265; } > eos-cra.265
# open with the CRA picture at 29 made a BLA_W_LP picture (NAL type 16,
# header byte 0x20): its RASL pictures are dropped, the pictures before
# it output (its no_output_of_prior_pics_flag is 0).
cp open.265 bla.265
poke bla.265 $(($(irap_slice open.265 "$cra_at") + 3)) 32
# closed with no_output_of_prior_pics_flag set in the IDR picture at 30:
# the flag is the bit after first_slice_segment_in_pic_flag, the first
# of the slice segment header; the pictures before 30 not yet output are
# discarded.
read -r _ idr_at <<< "$(first_au closed.265 '(^|,)(19|20)$' 0)"
at=$(($(irap_slice closed.265 "$idr_at") + 5))
cp closed.265 noout.265
poke noout.265 "$at" $(($(peek closed.265 "$at") | 64))
streams="closed.264 open.264 joined.264 joined-eos.264 mbaff.264
         closed.265 open.265 cra.265 joined-eos.265 eos-cra.265 bla.265 noout.265 fields.265"

# shown FILE FORMAT: a line for each frame ffmpeg shows, in output order:
# its packet's position, interlaced_frame and top_field_first.
shown() {
  ffprobe -v error -threads 1 -probesize 32 -analyzeduration 0 -f "$2" \
    -show_entries frame=pkt_pos,interlaced_frame,top_field_first -of flat "$1" |
    awk -F'[.=]' '$1 == "frames" && $2 == "frame" && NF == 5 { v = $5; gsub(/"/, "", v); f[$3, $4] = v; if ($3 + 1 > n) n = $3 + 1 }
                  function val(k, name) { return (k, name) in f ? f[k, name] : "?" }
                  END { for (i = 0; i < n; i++) print val(i, "pkt_pos"), val(i, "interlaced_frame"), val(i, "top_field_first") }'
}

# compare LISTING SHOWN FORMAT RATE: the listing's display, structure and
# pts columns against ffmpeg's frames, a line for each disagreement, led
# by the column it is about. RATE (a number or N/D) gives the frame
# period pts is held to.
#
# The packet position: for H.264, ffmpeg's packet begins where the
# listing's access unit does, at the first byte of its first start code
# (the zero of a 4-byte prefix included). For H.265 its parser leaves
# that zero with the packet before, so the position is offset + 1 (but 0
# for the first access unit), and it begins a packet at an end of
# sequence unit, which the listing keeps at the end of the access unit
# before (where H.265 puts it): the access unit after one has the end of
# sequence's position, 5 bytes before its offset. So a frame is the first
# access unit whose offset is at least its position less 1.
#
# H.264 field pairs: ffmpeg shows a pair as one frame. It is taken to map
# to the first field's access unit (the pair's first packet), and the
# second field, the field right after it that no frame maps to, may read
# the same display number or `-`: change second_ok to change the rule.
compare() {
  awk -v fmt="$3" -v rate="$4" '
    function second_ok(got, first) { return got == first || got == "-" }
    NR == FNR { pos[FNR - 1] = $1; interlaced[FNR - 1] = $2; tff[FNR - 1] = $3; frames = FNR; next }
    FNR == 1 {
      FS = "\t"; $0 = $0
      for (i = 1; i <= NF; i++) col[$i] = i
      if (!("au" in col) || !("offset" in col)) { print "display: the header has no au or offset column"; bad = 1; exit }
      split("display structure pts", names, " ")
      for (i in names) if (!(names[i] in col)) print names[i] ": the header has no " names[i] " column"
      next
    }
    { n++; for (c in col) row[n, c] = $col[c] }
    END {
      if (bad) exit
      for (k = 0; k < frames; k++) {
        for (i = 1; i <= n && row[i, "offset"] + 0 < pos[k] - 1; i++) {}
        if (pos[k] !~ /^[0-9]+$/ || i > n) { print "display: ffmpeg shows a frame (" k ") at " pos[k] ", in no access unit"; continue }
        if (i in frame) { print "display: ffmpeg shows two frames (" frame[i] " and " k ") of au " row[i, "au"]; continue }
        frame[i] = k
      }
      for (i = 1; i <= n; i++) {
        au = row[i, "au"] " (offset " row[i, "offset"] ")"
        st = row[i, "structure"]; got = row[i, "display"]
        second = fmt == "h264" && !(i in frame) && st ~ /^(top|bottom)$/ && (i - 1) in frame && row[i - 1, "structure"] ~ /^(top|bottom)$/
        if ("display" in col) {
          if (second) {
            if (!second_ok(got, frame[i - 1])) print "display: au " au ": " got ", the second field of a pair ffmpeg shows " frame[i - 1]
          } else if (got != ((i in frame) ? frame[i] : "-")) {
            print "display: au " au ": " got ", ffmpeg " ((i in frame) ? "shows it " frame[i] : "never shows it")
          }
        }
        if (("structure" in col) && (i in frame)) {
          k = frame[i]
          if (fmt == "hevc") want = interlaced[k] ? (tff[k] ? "top" : "bottom") : "frame"
          else if (st ~ /^(top|bottom)$/) want = tff[k] ? "top" : "bottom"
          else want = interlaced[k] ? "mbaff" : "frame"
          if (st != want) print "structure: au " au ": " st ", ffmpeg " (interlaced[k] ? "shows an interlaced frame, " want : "a progressive frame")
        }
        if (("pts" in col) && ("display" in col)) {
          pts = row[i, "pts"]
          if (got == "-" || pts == "-") {
            if (got != pts) print "pts: au " au ": " pts " for display " got
            continue
          }
          split(rate, r, "/"); expected = got * (r[2] == "" ? 1 : r[2]) / r[1]
          point = index(pts, "."); tolerance = 0.5 * 10 ^ -(point ? length(pts) - point : 0) + 1e-9
          if (pts !~ /^[0-9]+(\.[0-9]+)?$/ || pts - expected > tolerance || expected - pts > tolerance)
            printf "pts: au %s: %s for display %s, not %.6f (%s a second)\n", au, pts, got, expected, rate
        }
      }
    }' "$2" "$1"
}

# report NAME LINES: passes when LINES is empty, else fails with the first
# ten of them.
report() {
  if [ -z "$2" ]; then
    pass
  else
    fail "$1"
    head -n 10 <<< "$2" | sed 's/^/  /'
    local more
    more=$(($(wc -l <<< "$2") - 10))
    [ "$more" -le 0 ] || echo "  ... and $more more"
  fi
}

# check NAME FILE RATE [OPTION...]: the listing of FILE (with OPTIONs)
# against ffmpeg's frames of FILE, each column a test.
check() {
  local name=$1 file=$2 rate=$3 format problems what status
  shift 3
  case $file in *.264) format=h264 ;; *) format=hevc ;; esac
  [ -f "$file.shown" ] || shown "$file" "$format" > "$file.shown"
  set +e
  "$nalmark" "$@" --list "$file" > listing 2> listing.err
  status=$?
  set -e
  if [ "$status" -ne 0 ]; then
    fail "$name: nalmark exits $status: $(head -c 300 listing.err)"
    return
  fi
  problems=$(compare listing "$file.shown" "$format" "$rate")
  for what in display structure pts; do
    report "$name: $what" "$(grep "^$what: " <<< "$problems" | sed "s/^$what: //" || true)"
  done
}

for s in $streams; do check "$s" "$s" 30000/1001; done
# --fps overrides the stream's rate.
check "closed.264 --fps 25" closed.264 25 --fps 25
check "closed.265 --fps 25" closed.265 25 --fps 25
check "closed.265 --fps 24000/1001" closed.265 24000/1001 --fps 24000/1001

# The columns both codecs share come first, in this order.
for s in closed.264 closed.265; do
  header=$("$nalmark" --list "$s" 2> /dev/null | head -n 1 | cut -f1-10)
  if [ "$header" = "$(printf 'au\toffset\tbytes\tunits\tslice\trandom\tdisplay\tpts\tpoc\tstructure')" ]; then
    pass
  else
    fail "$s: the header begins $(tr '\t' ' ' <<< "$header")"
  fi
done

# x264 as ffmpeg runs it by default fixes no rate (fixed_frame_rate_flag
# 0): no times, and the totals say which --fps the SPS suggests.
ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=64x64:rate=30000/1001 -frames:v 10 -c:v libx264 \
  -preset veryfast -pix_fmt yuv420p -f h264 unfixed.264
run "$nalmark" --list unfixed.264
expect_true "a stream that fixes no rate: no times, and the rate its SPS gives" \
  test "$(tail -n +2 <<< "$out" | cut -f8 | sort -u)" = - -a \
  "${err##*; }" = "no fixed rate in the stream (its SPS gives 30000/1001 fps with fixed_frame_rate_flag 0: --fps 30000/1001 takes it)"

finish
