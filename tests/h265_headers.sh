#!/usr/bin/env bash
# The H.265 header reader on real x265 output: streams made at test time by
# ffmpeg's libx265 with open and closed GOPs, B-pyramids, temporal layers,
# a short POC lsb, slices with HRD parameters, and field coding. For each,
# the POCs that h265_headers (test_support/) gives in decoding order must be
# those ffmpeg's decoder logs, each picture's reference picture set must
# name only pictures decoded before it since the last IDR or BLA picture,
# and a field stream's pic_struct must be the one in its SEI. Exits 77
# (skipped) without ffmpeg or its libx265.
#   tests/h265_headers.sh H265_HEADERS
set -euo pipefail
headers=$(realpath "$1")
command -v ffmpeg > /dev/null || { echo "ffmpeg not found: skipped"; exit 77; }
encoders=$(ffmpeg -hide_banner -encoders 2> /dev/null || true)
grep -q libx265 <<< "$encoders" || { echo "ffmpeg has no libx265: skipped"; exit 77; }
. "$(dirname "$0")/lib.sh"
cd "$work"

# encode NAME PARAMS: 40 frames of a test pattern into NAME.265.
encode() {
  ffmpeg -nostdin -y -v error -f lavfi -i testsrc2=s=320x240:r=25 -frames 40 -c:v libx265 \
    -x265-params "log-level=error:$2" -f hevc "$1.265"
}

# decoded_pocs STREAM: the POC of each picture ffmpeg decodes, in decoding
# order. ffmpeg's stream probe decodes a first picture in a decoder of its
# own: only the lines of the last decoder count.
decoded_pocs() {
  ffmpeg -nostdin -v debug -threads 1 -i "$1" -f null - 2>&1 |
    awk '/Decoded frame with POC/ { sub(/\.$/, "", $NF); decoder[NR] = $3; poc[NR] = $NF; last = $3 }
         END { for (i = 1; i <= NR; i++) if ((i in decoder) && decoder[i] == last) print poc[i] }'
}

# missing_references LISTING: the pictures whose sets name a POC not
# decoded before them since the last IDR or BLA picture (types 16 to 20).
missing_references() {
  awk -F'\t' '$1 >= 16 && $1 <= 20 { delete seen }
              { n = 0
                for (f = 4; f <= 6; f++) {
                  if ($f == "-") continue
                  k = split($f, refs, ",")
                  for (i = 1; i <= k; i++) if (!(refs[i] in seen)) n++
                }
                if (n > 0) print "picture " NR " (POC " $3 "): " n " references not decoded"
                seen[$3] = 1 }' "$1"
}

for shape in "open GOPs|keyint=12:bframes=3:b-pyramid=1:open-gop=1" \
             "closed GOPs|keyint=10:bframes=4:b-pyramid=1:open-gop=0:ref=4" \
             "temporal layers|temporal-layers=1:bframes=3:keyint=20" \
             "POC lsb of 4 bits|log2-max-poc-lsb=4:keyint=64:bframes=3:open-gop=0" \
             "slices, AUDs and HRD|slices=3:bframes=2:keyint=15:repeat-headers=1:aud=1:hrd=1:vbv-maxrate=800:vbv-bufsize=800" \
             "fields|interlace=tff:bframes=2:keyint=16"; do
  IFS='|' read -r name params <<< "$shape"
  encode s "$params"
  run "$headers" s.265
  expect_true "$name: the stream reads" test "$status" -eq 0 -a -z "$err"
  printf '%s\n' "$out" > listing
  cut -f3 listing > ours
  decoded_pocs s.265 > theirs
  expect_true "$name: a picture a line" test "$(wc -l < ours)" -eq "$(wc -l < theirs)" -a "$(wc -l < ours)" -ge 40
  if cmp -s ours theirs; then pass; else fail "$name: the POCs ffmpeg decodes"; diff ours theirs | head -n 5; fi
  missing=$(missing_references listing)
  expect_true "$name: the sets name pictures decoded before" test -z "$missing"
  [ -z "$missing" ] || echo "$missing" | head -n 5
done

# The POC lsb of 4 bits wraps: POCs past 15 come from PicOrderCntMsb.
encode wrap "log2-max-poc-lsb=4:keyint=64:bframes=3:open-gop=0"
run "$headers" wrap.265
expect_true "POC lsb of 4 bits: POCs up to 39" test "$(cut -f3 <<< "$out" | sort -n | tail -n 1)" -eq 39
# Temporal layers: pictures of TemporalId 1 among those of 0.
encode layers "temporal-layers=1:bframes=3:keyint=20"
run "$headers" layers.265
expect_true "temporal layers: both TemporalIds" test "$(cut -f2 <<< "$out" | sort -u | paste -sd,)" = "0,1"
# Fields: each picture's pic_struct, from the picture timing SEI that
# frame_field_info_present_flag brings, as ffmpeg's trace of the SEI has it.
encode fields "interlace=tff:bframes=2:keyint=16"
run "$headers" fields.265
cut -f8 <<< "$out" > ours
ffmpeg -nostdin -hide_banner -i fields.265 -c copy -bsf:v trace_headers -f null - 2>&1 |
  awk 'NF > 3 && $(NF - 3) == "pic_struct" { print $NF }' > theirs
expect_true "fields: a pic_struct a picture" test "$(grep -c '^[12]$' ours)" -eq "$(wc -l < ours)"
if cmp -s ours theirs; then pass; else fail "fields: pic_struct as the SEI has it"; diff ours theirs | head -n 5; fi

finish
