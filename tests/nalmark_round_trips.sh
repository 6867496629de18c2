#!/usr/bin/env bash
# Round trips on real x264 streams made here from a test pattern, with and
# without access unit delimiters, with B-frames and with several slices per
# picture: nalmark then naltoggle must decode with ffmpeg to exactly the
# frames the markers select (compared by MD5), nalmark ... strip must give
# back the original bytes, and marking without pairs must leave the input
# unchanged. nalmark --list must count the frames ffprobe counts, and its
# picture order counts must put the access units in the order ffprobe
# shows them. Where ffmpeg has libx265, H.265 streams must be marked and
# cut as H.264 ones are, and tails cut from their middle read as H.265;
# x264 tails are read as H.264. Exits 77 (skipped) without ffmpeg and
# libx264.
#   tests/nalmark_round_trips.sh PATH_TO_NALMARK PATH_TO_NALTOGGLE
set -euo pipefail
nalmark=$(realpath "$1")
naltoggle=$(realpath "$2")
encoders=$(command -v ffmpeg > /dev/null && ffmpeg -hide_banner -encoders 2> /dev/null || true)
if ! grep -q libx264 <<< "$encoders"; then
  echo "ffmpeg with libx264 not found: skipped"
  exit 77
fi
. "$(dirname "$0")/lib.sh"
cd "$work"

# 60 frames, an IDR every 10 (closed groups of pictures, so access units
# 10k to 10k+9 in stream order are frames 10k to 10k+9 in display order).
for variant in "aud=1:bframes=0:slices=1" "aud=0:bframes=3:slices=1" "aud=1:bframes=2:slices=4" "aud=0:bframes=0:slices=3"; do
  ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 60 -c:v libx264 -preset veryfast \
    -pix_fmt yuv420p -x264-params "keyint=10:min-keyint=10:scenecut=0:repeat-headers=1:$variant" -f h264 s.264
  frames s.264 > all.md5
  expect_true "$variant: 60 frames" test "$(wc -l < all.md5)" -eq 60

  run "$nalmark" s.264 same.264
  expect_true "$variant: no pairs leave the input unchanged" cmp -s s.264 same.264
  run "$nalmark" s.264 count.264 60:on
  expect_stderr "$variant: one access unit a frame" 1 "" "nalmark: s.264 holds 60 access units; markers not placed: 60:on"
  run "$nalmark" --list s.264
  expect_true "$variant: --list, a line an access unit" test "$(tail -n +2 <<< "$out" | wc -l)" -eq 60
  expect_true "$variant: --list totals" test "$err" = "nalmark: s.264 holds 60 access units: 60 frames, 0 top and 0 bottom fields, progressive; 6 IDR pictures; no fixed rate in the stream (its SPS gives 25 fps with fixed_frame_rate_flag 0: --fps 25 takes it)"
  # Display order: by IDR period, then by POC; ffprobe gives each frame's
  # access unit offset in display order.
  tail -n +2 <<< "$out" | awk -F'\t' '{ period += $6 == "IDR"; print period, $9, $2 }' | sort -n -k1,1 -k2,2 |
    awk '{ print $3 }' > by-poc.txt
  ffprobe -v error -show_frames -show_entries frame=pkt_pos -of csv=p=0 s.264 | cut -d, -f1 | grep -E '^[0-9]+$' > shown.txt
  expect_true "$variant: --list POCs give ffprobe's display order" cmp -s by-poc.txt shown.txt
  tail -n +2 <<< "$out" | awk -F'\t' '$7 != "-" { print $7, $2 }' | sort -n | awk '{ print $2 }' > by-place.txt
  expect_true "$variant: --list display places give ffprobe's display order" cmp -s by-place.txt shown.txt

  # mode 0: frames 0-19 and 40-59; with a 0x55 marker, mode 1 keeps
  # everything from it on and mode 0 nothing after it.
  for case in "20:off 40:on|0|1,20p;41,60p" "10:off 30:latch 50:off|1|1,10p;31,60p" "10:off 30:latch 50:off|0|1,10p" \
              "0:off 50:on|0|51,60p"; do
    IFS='|' read -r pairs mode lines <<< "$case"
    run "$nalmark" s.264 marked.264 $pairs
    expect_true "$variant, $pairs: marked" test "$status" -eq 0
    run "$naltoggle" marked.264 cut.264 "$mode"
    sed -n "$lines" all.md5 > want.md5
    if frames_forward cut.264 > got.md5; then pass; else fail "$variant, $pairs, mode $mode: the cut decodes"; fi
    expect_true "$variant, $pairs, mode $mode: exactly the selected frames" cmp -s want.md5 got.md5
    run "$nalmark" marked.264 stripped.264 strip
    expect_true "$variant, $pairs: strip gives back the original bytes" cmp -s s.264 stripped.264
  done
done

# High 10 (profile_idc 110): its SPS has the chroma and bit depth fields of
# the high profiles, and each of 60 pictures is an access unit of its own;
# keep 10- from an IDR picture decodes to exactly those frames.
ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 60 -c:v libx264 -preset veryfast \
  -pix_fmt yuv420p10le -x264-params "keyint=10:min-keyint=10:scenecut=0:bframes=2" -f h264 ten.264
run "$nalmark" --list ten.264
expect_true "High 10: 60 access units" \
  test "$err" = "nalmark: ten.264 holds 60 access units: 60 frames, 0 top and 0 bottom fields, progressive; 6 IDR pictures; no fixed rate in the stream (its SPS gives 25 fps with fixed_frame_rate_flag 0: --fps 25 takes it)"
run "$nalmark" ten.264 cut.264 keep 10-
frames ten.264 | sed -n '11,60p' > want.md5
expect_true "High 10: keep 10- is exact" cmp -s want.md5 <(frames_forward cut.264)

# Headers only at the start: a cut that drops them is warned of, and
# indeed decodes to nothing; one that keeps them and resumes at an IDR
# picture is not warned of.
ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 40 -c:v libx264 -preset veryfast \
  -pix_fmt yuv420p -x264-params "keyint=10:min-keyint=10:scenecut=0:repeat-headers=1:bframes=0" -f h264 every.264
# The SPS and PPS of the first access unit, then the stream without any.
headers=$("$naltoggle" every.264 /dev/null 0 | head -n 2 | sed 's/.*, \([0-9]*\) bytes/\1/' | paste -sd+ | bc)
head -c "$headers" every.264 > once.264
ffmpeg -v error -i every.264 -c copy -bsf:v 'filter_units=remove_types=7|8' -f h264 - >> once.264
run "$nalmark" once.264 marked.264 0-19:off
expect_true "headers once: dropping them is warned of" \
  grep -q "^nalmark: warning: access unit 20 needs an SPS and a PPS that no kept access unit sends" <<< "$err"
"$naltoggle" marked.264 cut.264 0 > /dev/null
expect_true "headers once: the cut decodes to nothing" test "$(ffmpeg -v quiet -probesize 32 -analyzeduration 0 -i cut.264 -f framemd5 - 2> /dev/null | grep -vc '^#' || true)" -eq 0
run "$nalmark" once.264 marked.264 10-19:off
expect_true "headers once: a cut at IDR pictures is not warned of" test -z "$(grep warning <<< "$err")"

# The random column: x264's intra refresh writes a recovery point with
# recovery_frame_cnt 18 in front of each refresh.
ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 60 -c:v libx264 -preset veryfast \
  -pix_fmt yuv420p -x264-params "keyint=30:intra-refresh=1:bframes=0" -f h264 refresh.264
run "$nalmark" --list refresh.264
expect_true "intra refresh: the random column" \
  test "$(tail -n +2 <<< "$out" | awk -F'\t' '$1 > 0 && $6 != "-" { print $1 ":" $6 }' | paste -sd' ')" = "30:recovery:18"

# keep on an x264 B-frame stream with its parameter sets only at the start:
# from the second IDR picture to the one before the fourth, and from the
# third to the end, each decodes alone, forward only, to exactly the frames
# of the full decode, the parameter sets sent again in front.
ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 100 -c:v libx264 -preset veryfast \
  -pix_fmt yuv420p -x264-params "keyint=25:min-keyint=25:scenecut=0:bframes=3" -f h264 every.264
headers=$("$naltoggle" every.264 /dev/null 0 | head -n 2 | sed 's/.*, \([0-9]*\) bytes/\1/' | paste -sd+ | bc)
head -c "$headers" every.264 > once.264
ffmpeg -v error -i every.264 -c copy -bsf:v 'filter_units=remove_types=7|8' -f h264 - >> once.264
frames once.264 > all.md5
for case in "25-74|26,75p" "50-|51,100p" "0-24 50-74|1,25p;51,75p"; do
  IFS='|' read -r ranges lines <<< "$case"
  # shellcheck disable=SC2086
  run "$nalmark" once.264 kept.264 keep $ranges
  expect_true "keep $ranges: no warning" test "$status" -eq 0 -a -z "$err"
  [ "${ranges%%-*}" = 0 ] || expect_true "keep $ranges: the parameter sets sent again" \
    test "$(grep -c 'sent again, before access unit' <<< "$out")" -eq 2
  sed -n "$lines" all.md5 > want.md5
  if frames_forward kept.264 > got.md5; then pass; else fail "keep $ranges: decodes alone"; fi
  expect_true "keep $ranges: exactly the frames chosen" cmp -s want.md5 got.md5
  codec=$(ffprobe -v error -show_entries stream=codec_name -of csv=p=0 kept.264 || true)
  expect_true "keep $ranges: probes as H.264 without -f ($codec)" test "$codec" = h264
done

# Which codec: H.265 streams are marked where the listing puts their
# access units, and a cut at IDR pictures decodes to exactly the frames it
# keeps; tails cut from them at a trailing, IDR, CRA or RASL picture are
# read as H.265, and a stream behind three switch markers strips back to
# itself; tails of an x264 stream at a P slice and at a non-reference
# slice are read as H.264. --list of x265 streams (GOPs open and closed,
# B-pyramid, slices, headers repeated, HRD, temporal layers, fields, a
# concatenation) gives
# ffprobe's packets, at their offsets, and the POCs ffmpeg decodes.
# tail_at FILE H265 TYPES...: FILE from its first unit past the first ten
# whose type (H265 1: the H.265 type, header byte >> 1; H265 0: the whole
# H.264 header byte) is one of TYPES, to tail.bin.
tail_at() {
  local file=$1 shift_by=$2
  shift 2
  local offset=0 number=0 size byte type
  while read -r size; do
    if [ "$number" -ge 10 ]; then
      byte=$(od -An -tu1 -j $((offset + 2)) -N2 "$file" | awk '{ print ($1 == 1) ? $2 : "" }')
      [ -n "$byte" ] || byte=$(od -An -tu1 -j $((offset + 4)) -N1 "$file" | tr -d ' ')
      type=$(( shift_by ? byte >> 1 & 63 : byte ))
      for want in "$@"; do
        if [ "$type" -eq "$want" ]; then
          tail -c +$((offset + 1)) "$file" > tail.bin
          return 0
        fi
      done
    fi
    offset=$((offset + size))
    number=$((number + 1))
  done < <("$naltoggle" "$file" /dev/null 0 | sed -n 's/^nalu [0-9]*, \([0-9]*\) bytes$/\1/p')
  return 1
}
if grep -q libx265 <<< "$encoders"; then
  for params in "keyint=10:open-gop=1:bframes=3" "keyint=10:open-gop=0:bframes=0"; do
    ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 40 -c:v libx265 \
      -x265-params "$params:log-level=error" -f hevc h.265
    run "$nalmark" h.265 same.265
    expect_true "$params: marked without pairs, the stream unchanged" cmp -s h.265 same.265
    for picture in "trailing:0 1" "IDR:19 20" "CRA:21" "RASL:8 9"; do
      name=${picture%%:*}
      # shellcheck disable=SC2086
      tail_at h.265 1 ${picture#*:} || continue
      run "$nalmark" --list tail.bin
      expect_true "$params: a tail at a $name picture is read as H.265" \
        test "$status" -eq 0 -a "$(head -n 1 <<< "$out" | cut -f11)" = type
    done
    { for k in 1 2 3; do printf '\x00\x00\x01\x26\x1c\x01\x00\x80'; done; cat h.265; } > marked.265
    run "$nalmark" marked.265 stripped.265 strip
    expect_true "$params: an H.265 stream behind three markers strips back to itself" cmp -s h.265 stripped.265
  done
  # Closed GOPs without B-frames: IDR pictures at 0, 10, 20 and 30, in
  # display order. Dropping 10 to 19, by markers and naltoggle or by keep,
  # leaves the other frames of the whole decode, with no warning.
  frames_forward h.265 hevc > all.md5
  sed -e 11,20d all.md5 > want.md5
  run "$nalmark" h.265 marked.265 10-19:off
  succeeded_quietly() { [ "$status" -eq 0 ] && [ -z "$err" ]; }
  expect_true "H.265 10-19:off: placed without a warning" succeeded_quietly
  "$naltoggle" marked.265 cut.265 1 > /dev/null
  if frames_forward cut.265 hevc > got.md5; then pass; else fail "H.265 10-19:off: decodes alone"; fi
  expect_true "H.265 10-19:off: exactly the frames kept" cmp -s want.md5 got.md5
  run "$nalmark" h.265 kept.265 keep 0-9 20-
  expect_true "H.265 keep 0-9 20-: no warning" succeeded_quietly
  if frames_forward kept.265 hevc > got.md5; then pass; else fail "H.265 keep 0-9 20-: decodes alone"; fi
  expect_true "H.265 keep 0-9 20-: exactly the frames kept" cmp -s want.md5 got.md5
  # decoded_pocs STREAM: the POC of each picture ffmpeg decodes, in decode
  # order (the lines of its last decoder: the probe decodes one of its own).
  decoded_pocs() {
    ffmpeg -nostdin -v debug -threads 1 -i "$1" -f null - 2>&1 |
      awk '/Decoded frame with POC/ { sub(/\.$/, "", $NF); decoder[NR] = $3; poc[NR] = $NF; last = $3 }
           END { for (i = 1; i <= NR; i++) if ((i in decoder) && decoder[i] == last) print poc[i] }'
  }
  for shape in "open GOPs, B-pyramid|keyint=12:bframes=3:b-pyramid=1:open-gop=1" \
               "closed GOPs|keyint=10:bframes=4:open-gop=0:ref=4" \
               "temporal layers|temporal-layers=1:bframes=3:keyint=20" \
               "slices, WPP, AUDs, repeated headers, HRD|slices=3:wpp=1:bframes=2:keyint=15:repeat-headers=1:aud=1:hrd=1:vbv-maxrate=800:vbv-bufsize=800" \
               "10-bit, RADL|keyint=16:bframes=3:radl=2:open-gop=0" \
               "intra refresh|keyint=30:intra-refresh=1:bframes=0" \
               "fields|interlace=tff:bframes=2:keyint=16"; do
    IFS='|' read -r name params <<< "$shape"
    pix=yuv420p
    [[ $name == 10-bit* ]] && pix=yuv420p10le
    ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 40 -pix_fmt "$pix" -c:v libx265 \
      -x265-params "$params:log-level=error" -f hevc h.265
    run "$nalmark" --list h.265
    listing=$(tail -n +2 <<< "$out")
    if [ ! -f twice.265 ]; then
      cat h.265 h.265 > twice.265
      once_pocs=$(cut -f9 <<< "$listing" | paste -sd' ')
    fi
    packets=$(ffprobe -v error -show_packets -show_entries packet=pos -of csv=p=0 h.265)
    expect_true "H.265 $name: an access unit for each of ffprobe's packets" \
      test "$(wc -l <<< "$listing")" -eq "$(wc -l <<< "$packets")"
    # ffprobe's offsets are those of the 3-byte start code, the listing's
    # of the whole prefix.
    expect_true "H.265 $name: at ffprobe's offsets" test -z "$(paste <(cut -f2 <<< "$listing") - <<< "$packets" |
      awk '$2 != $1 && $2 != $1 + 1')"
    expect_true "H.265 $name: the POCs ffmpeg decodes" cmp -s <(cut -f9 <<< "$listing") <(decoded_pocs h.265)
  done
  # Two streams joined: the second IDR picture restarts the counts.
  run "$nalmark" --list twice.265
  expect_true "H.265 concatenated: twice the access units, the POCs again" \
    test "$(tail -n +2 <<< "$out" | cut -f9 | paste -sd' ')" = "$once_pocs $once_pocs"
fi
ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 40 -c:v libx264 -preset veryfast \
  -pix_fmt yuv420p -x264-params "keyint=20:bframes=2:repeat-headers=0" -f h264 b.264
for slice in "P:33 65 97" "non-reference:1"; do
  # shellcheck disable=SC2086
  tail_at b.264 0 ${slice#*:}
  run "$nalmark" --list tail.bin
  expect_true "an x264 tail at a ${slice%%:*} slice is read" test "$status" -eq 0 -a -n "$out"
done

finish
