#!/usr/bin/env bash
# nalmark's cut warnings judged against what ffmpeg makes of each cut.
# Streams from x264 (open groups of pictures, intra refresh with and
# without B-frames, B-pyramid, 16 references, MBAFF, Blu-ray, parameter
# sets every 12 access units) and from libopenh264 (temporal layers) are
# cut two ways: marked and cut by naltoggle, and kept in one step. The
# truth for a cut is the full stream decoded forward only: the cut should
# give that decode's frames of the access units it keeps, in display
# order. A row of the table below records what ffmpeg gives (EXACT, or
# frames out/frames expected/frames right, right being the most frames of
# the decode found in the expected order: their longest common
# subsequence) and the warnings the cut must draw. The
# test checks that the decode still gives what the row records (so that a
# change of encoder is noticed), that a cut which does not decode exactly
# is warned of with each kind listed, and that one which does draws no
# warning. Exits 77 (skipped) without ffmpeg and libx264; the libopenh264
# rows are skipped without that encoder.
#   tests/nalmark_cuts.sh NALMARK NALTOGGLE [OPENH264_ENCODE]
set -euo pipefail
nalmark=$(realpath "$1")
naltoggle=$(realpath "$2")
encode=${3:-}
encoders=$(command -v ffmpeg > /dev/null && ffmpeg -hide_banner -encoders 2> /dev/null || true)
if ! grep -q libx264 <<< "$encoders"; then
  echo "ffmpeg with libx264 not found: skipped"
  exit 77
fi
[ -z "$encode" ] || encode=$(realpath "$encode")
. "$(dirname "$0")/lib.sh"
cd "$work"

# x264 NAME FRAMES PARAMS: a 320x240 test pattern through libx264.
x264() {
  ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -frames:v "$2" -c:v libx264 -preset veryfast \
    -pix_fmt yuv420p -x264-params "scenecut=0:$3" -f h264 "$1.264"
}
decode() { frames_concealed "$1" h264; }

# Open groups of pictures: an I picture with a recovery point (count 0) at
# access units 29, 60 and 90; only the one at 29 has a B picture after it
# (at 30) that is shown before it.
x264 open 100 "keyint=30:open-gop=1:bframes=3"
x264 bluray 100 "keyint=30:open-gop=1:bframes=3:bluray-compat=1"
# Intra refresh: recovery points with recovery_frame_cnt 18 at access
# units 30, 60 and 90 (no B-frames), 21 at 29, 60 and 90 (with them).
x264 refresh 100 "keyint=30:intra-refresh=1:bframes=0"
x264 refresh-b 100 "keyint=30:intra-refresh=1:bframes=3"
# Intra refresh with recovery points every 24 access units (24, 48, 72
# and 96, recovery_frame_cnt 18), and every 40 with B-frames (40 and 82,
# 21): the recovery frame of 40 has frame_num 10, which the
# non-reference B picture at 79 has first and the P picture at 80 after it.
x264 refresh24 100 "keyint=24:intra-refresh=1:bframes=0"
# Open groups of pictures with a strict B-pyramid: I pictures with a
# recovery point (count 0) at access units 21, 45, 69 and 93, each
# followed by three B pictures shown before it; the stream ends with the
# P picture at 97 and the B pictures at 98 and 99 shown before it.
x264 open-strict 100 "keyint=24:open-gop=1:bframes=3:b-adapt=0:b-pyramid=strict"
x264 refresh-b40 130 "keyint=40:intra-refresh=1:bframes=3"
# The base stream: IDR pictures at 0, 30 and 60, B-pyramid (x264's
# default), a reference B picture (nal_ref_idc 2) at access unit 45 and
# non-reference ones at 46 and 47.
x264 base 90 "keyint=30:bframes=3"
x264 ref16 100 "keyint=30:bframes=3:ref=16"
x264 mbaff 100 "keyint=30:bframes=3:interlaced=1"
# Parameter sets every 12 access units, IDR pictures every 25: x264's
# stream with its SPS and PPS taken out, and the first access unit's pair
# put back in front of access units 0, 12, 24 and so on, byte for byte.
x264 idr25 100 "keyint=25:min-keyint=25:bframes=3"
pair=$("$naltoggle" idr25.264 /dev/null 0 | head -n 2 | sed 's/.*, \([0-9]*\) bytes/\1/' | paste -sd+ | bc)
head -c "$pair" idr25.264 > pair.bin
ffmpeg -nostdin -v error -i idr25.264 -c copy -bsf:v 'filter_units=remove_types=7|8' -f h264 bare.264
cat pair.bin bare.264 > once.264
"$nalmark" --list once.264 2> /dev/null | tail -n +2 > once.list
# bytes FILE FROM COUNT: COUNT bytes of FILE from offset FROM.
bytes() { dd if="$1" bs=64K iflag=skip_bytes,count_bytes skip="$2" count="$3" status=none; }
{
  from=0
  for at in $(awk -F'\t' '$1 % 12 == 0 && $1 > 0 { print $2 }' once.list); do
    bytes once.264 "$from" $((at - from))
    cat pair.bin
    from=$at
  done
  bytes once.264 "$from" $(( $(stat -c %s once.264) - from ))
} > headers.264
run "$nalmark" --list headers.264
expect_true "headers: the SPS and PPS in front of every 12th access unit, and only there" \
  test "$(tail -n +2 <<< "$out" | awk -F'\t' '$4 ~ /^7,8,/ { print $1 }' | paste -sd' ')" = "0 12 24 36 48 60 72 84 96"
offset=$(tail -n +2 <<< "$out" | awk -F'\t' '$1 == 84 { print $2 }')
expect_true "headers: the copy at access unit 84 holds the same bytes" \
  cmp -s pair.bin <(bytes headers.264 "$offset" "$pair")
# A scene cut at access unit 60, coded as an I picture with no recovery
# point (the next IDR picture would be 250 on), frame_num 8: with three
# references (x264's default) and with one. ffmpeg takes such a picture
# for a recovery point of its own when it holds at most two short-term
# frames with it, counting the missing frames a decoder that starts there
# puts in for frame_num 0 to 7.
for refs in 3 1; do
  ffmpeg -nostdin -v error -y -f lavfi \
    -i "testsrc2=size=320x240:rate=25:duration=2.4[a];mandelbrot=size=320x240:rate=25,trim=duration=2.4[b];[a][b]concat" \
    -c:v libx264 -preset veryfast -pix_fmt yuv420p -x264-params "keyint=250:min-keyint=250:bframes=2:b-pyramid=none:ref=$refs" \
    -f h264 "scenes$refs.264"
done
streams="open bluray refresh refresh-b refresh24 refresh-b40 open-strict base ref16 mbaff headers scenes3 scenes1"
# Four temporal layers: nal_ref_idc 3, 0, 1, 0, 2, 0, 1, 0 over each 8
# access units (layer 0, 3, 2, 3, 1, 3, 2, 3), IDR pictures at 0 and 32.
if [ -n "$encode" ]; then
  "$encode" layers.264 60 1 4 1 > /dev/null 2>&1
  streams="$streams layers"
fi

# For each stream: its listing, its full decode, and the display index of
# each access unit over the whole stream (the listing's display column).
for s in $streams; do
  "$nalmark" --list "$s.264" 2> /dev/null | tail -n +2 > "$s.list"
  decode "$s.264" > "$s.md5"
  expect_true "$s: the full decode gives a frame an access unit" test "$(wc -l < "$s.md5")" -eq "$(wc -l < "$s.list")"
  awk -F'\t' '{ print $7 + 1 }' "$s.list" > "$s.index"
done
# ref_idc STREAM AU: the nal_ref_idc of the access unit's first unit.
ref_idc() {
  bytes "$1.264" "$(awk -F'\t' -v au="$2" '$1 == au { print $2 }' "$1.list")" 5 | od -An -tu1 |
    awk '{ for (i = 3; i < NF; i++) if ($i == 1 && $(i - 1) == 0 && $(i - 2) == 0) { print int($(i + 1) / 32) % 4; exit } }'
}
expect_true "base: access unit 45 is a reference B picture, 47 none" \
  test "$(ref_idc base 45) $(ref_idc base 47) $(cut -f5 base.list | sed -n '46p;48p' | paste -sd' ')" = "2 0 B B"

# A cut that begins at the recovery point at 29 starts with its SEI
# (count 0), read before any picture: the cut's listing gives the count.
"$nalmark" open.264 cut.264 keep 29- > /dev/null 2>&1
expect_true "open, keep 29-: the random column of the cut's first access unit says recovery:0" \
  test "$("$nalmark" --list cut.264 2> /dev/null | awk -F'\t' '$1 == 0 { print $6 }')" = recovery:0

# The warnings each key of the expected column stands for. No row has
# field yet: no encoder here makes field pairs (x264 codes --interlaced
# as MBAFF frames), and the unit tests hold a field-pair fixture.
# may-lost is for a row that decodes exactly where a kept picture's list
# holds a dropped one that no macroblock uses: the row then wants that
# warning alone. None is known yet.
declare -A says=(
  [lost]="(refers|may refer) to access unit [0-9]+, which the cut drops"
  [may-lost]="may refer to access unit [0-9]+, which the cut drops"
  [held]="(refers|may refer) to access unit [0-9]+, which the cut's decoder does not hold in its place"
  [recovery]="pictures after the recovery point at [0-9]+ (that are shown before it )?are incomplete( \\(| until| up to)"
  [order]="display order changes: access unit [0-9]+'s POC reads as -?[0-9]+ in the cut, not -?[0-9]+"
  [field]="keeps one field of the pair with access unit [0-9]+"
  [params]="needs (a PPS|an SPS).* that no kept access unit sends"
  [unshown]="comes before any IDR picture or recovery point of the cut, and ffmpeg shows nothing before one"
  [withheld]="ffmpeg withholds access unit [0-9]+ at the end"
)

# stream | access units the cut drops | way | what ffmpeg gives | warnings
# The way: marks (nalmark A-B:off ..., then naltoggle mode 0), keep
# (nalmark keep with the ranges left), or both. The warnings: keys of
# the table above, - for none; a row that ffmpeg does not decode exactly
# must show each, and may show more.
table="
# x264 writes pic_order_cnt_lsb in 6 bits and counts 2 a frame: a POC is
# read right only within 32 of the last reference picture's before it.
# A cut that resumes at access unit 90 (POC 180) after 69 (POC 144) reads
# it as 116: the kept frames come out of order, and ffmpeg leaves 9 out.
open      | 70-89   | both  | 71/80/70 | order
# After 57 (POC 114) it reads as 116 too, now just before 56's 118: two
# frames swap.
open      | 60-89   | both  | 70/70/69 | order
# After 73 (POC 152) the gap is 28: 180 is read right.
open      | 74-89   | both  | EXACT    | -
# Kept after 28, the recovery point at 60 (POC 120) reads 56, as the P
# picture at 25 that waits in front of it: equal counts come out in decode
# order, as in the stream.
open      | 29-59 90-99 | both | EXACT | -
# From the recovery point at 60 (count 0, no B picture after it shown
# before it), every POC reads 64 less, and the order holds.
open      | 0-59    | both  | EXACT    | -
# The recovery point at 29 (count 0) is followed by the B picture at 30,
# shown before it, which refers to 25 across the cut; ffmpeg drops it.
open      | 0-28    | both  | 70/71/70 | lost
bluray    | 0-28    | both  | 70/71/70 | lost
# Intra refresh: from the recovery point at 60, frames are whole from 78
# (recovery_frame_cnt 18) on, and ffmpeg shows none before.
refresh   | 0-59    | both  | 22/40/22 | recovery
# The same with 0-29 before: ffmpeg shows the refresh frames 60 to 77
# made from 29 rather than 59. The cut also loses 59, which 60 refers to
# (a P picture with one reference): lost may come as well (unsure which
# of the two the warnings should give; the row wants recovery).
refresh   | 30-59   | both  | 69/70/52 | recovery
# With B-frames the count (21) runs in frame_num, which reference B
# pictures advance too and which wraps at 32: whole from 69 (frame_num
# 4), 40 access units on, and the B pictures at 30 and 31 are shown
# before the recovery point (they refer across the cut: lost may come
# as well).
refresh-b | 0-28    | both  | 32/71/32 | recovery
# The recovery warnings, to the numbers in the list below the table.
# Kept 24 to 29: the recovery point at 24 stops short of its recovery
# frame (42); ffmpeg shows none of them.
refresh24 | 0-23 30-  | both  | 0/6/0   | recovery
# A loss inside a recovery ends it: 31 to 47 are lost with 30, and the
# recovery point at 48 starts another, whole from 66 (ffmpeg shows 42
# to 65, wrong: it takes 42 for the recovery frame of 24).
refresh24 | 0-23 30   | both  | 58/75/34 | recovery lost
# Every other access unit dropped over the recovery point at 48, and
# three holes: each recovery that a hole falls in ends there.
refresh24 | 41 43 45 47 49 51 53 55 57 59 | both | 90/90/51 | recovery lost
refresh24 | 0-23 30 36 53 | both | 57/73/10 | recovery lost
# With B-frames, from the recovery point at 40: ffmpeg shows nothing
# shown before the P picture at 80 (the recovery frame, not the B at 79
# that has its frame_num first), so the B picture at 81 is missing too.
refresh-b40 | 0-39    | both  | 49/90/49 | recovery
# Dropping the reference B picture at 61 spoils the B pictures at 62 and
# 63 alone: the P pictures go on recovering, whole from 80 all the same.
refresh-b40 | 0-39 61 | both  | 49/89/49 | recovery lost
# ffmpeg shows nothing before an IDR picture or a recovery point: kept
# from the scene cut's I picture at 60, no frame comes out, though every
# picture decodes; kept from 59, 59 refers to what the cut drops as well.
# With one reference, ffmpeg takes the I picture for a recovery point.
# (Marked, the cut also lacks its SPS and PPS, which keep sends again.)
scenes3   | 0-59    | keep  | 0/60/0   | unshown
scenes3   | 0-58    | keep  | 0/61/0   | lost unshown
scenes1   | 0-59    | keep  | EXACT    | -
# From the I picture at 93 (count 0): its three B pictures refer across
# the cut, and ffmpeg withholds the P picture at 97 at the end, decoded
# before the I picture came out. Kept from 72, the cut shows nothing
# before 93 and the same at the end.
open-strict | 0-92  | both  | 3/7/3    | lost withheld
open-strict | 0-71  | both  | 3/28/3   | lost withheld
open-strict | 0-92 98-99 | both | 1/5/1 | lost withheld
# From the I picture at 69, the first whole picture comes out in time.
open-strict | 0-68  | both  | 28/31/28 | lost
# A non-reference B picture, and the reference B picture that 46 and 47
# predict from.
base      | 47      | both  | EXACT    | -
base      | 45      | both  | 89/89/84 | lost
# With 46 and 47 too: the reference B picture at 49 unmarks 45 (MMCO 1),
# and the cut's decoder holds a non-existing frame for it, which ffmpeg
# counts 2 after 44 and puts first in 49's list 0.
base      | 45-47   | both  | 87/87/84 | held
# In mid-GOP: the pictures from 50 on refer to the P picture at 48.
base      | 40-49   | both  | 80/80/70 | lost
# What its warning names: drop on up to the IDR picture at 60.
base      | 40-59   | both  | EXACT    | -
# At IDR pictures, and to the end.
base      | 30-59   | both  | EXACT    | -
base      | 60-     | both  | EXACT    | -
# The references dropped before the IDR picture at 30 leave the DPB
# with it, where 16 would still fit.
ref16     | 25-29   | both  | EXACT    | -
# MBAFF: frames, with field macroblock pairs, but no field pairs.
mbaff     | 47      | both  | EXACT    | -
# Parameter sets: the cut resumes at the IDR picture at 50, whose SPS
# and PPS were last sent at 48; the same bytes at 24 are kept.
headers   | 36-49   | both  | EXACT    | -
# Here none are kept before 60: marked, 50 to 59 have none, and ffmpeg
# shows nothing until the IDR picture at 75; keep sends them again.
headers   | 0-49    | marks | 25/50/25 | params
headers   | 0-49    | keep  | EXACT    | -
# Temporal layers: the top one, which nothing refers to; layer 1 and the
# pictures above it, when the layer 0 picture at 8 refers to 0 (its list
# is reordered to 0 alone: a warning that reads the list without its
# modification would name 6); and the layer 0 picture 24 refers to.
layers    | 1 3 5 7 | both  | EXACT    | -
layers    | 4-7     | both  | EXACT    | -
layers    | 16-23   | both  | 52/52/44 | lost
"

skipped=0
while read -r line; do
  case $line in '' | '#'*) continue ;; esac
  IFS='|' read -r stream plan way truth keys <<< "$line"
  # read trims the blanks around each field.
  for field in stream plan way truth keys; do read -r "${field?}" <<< "${!field}"; done
  if [ ! -f "$stream.264" ]; then skipped=$((skipped + 1)); continue; fi
  count=$(wc -l < "$stream.list")
  # The access units kept, and as keep ranges.
  kept=$(tr ' ' '\n' <<< "$plan" | awk -F- -v n="$count" '
    { last = NF == 1 ? $1 : ($2 == "" ? n - 1 : $2); for (i = $1; i <= last; i++) out[i] = 1 }
    END { for (i = 0; i < n; i++) if (!(i in out)) print i }')
  ranges=$(awk 'NR == 1 || $1 != last + 1 { if (NR > 1) printf "%s-%s ", first, last; first = $1 } { last = $1 }
    END { if (NR) printf "%s-%s\n", first, last }' <<< "$kept")
  awk 'NR == FNR { want[$1 + 1] = 1; next } FNR in want' <(echo "$kept") "$stream.index" | sort -n |
    awk 'NR == FNR { line[FNR] = $0; next } { print line[$1] }' "$stream.md5" - > want.md5
  case $way in both) ways="marks keep" ;; *) ways=$way ;; esac
  for w in $ways; do
    name="$stream, $plan out, $w"
    if [ "$w" = marks ]; then
      # shellcheck disable=SC2046
      run "$nalmark" "$stream.264" marked.264 $(for r in $plan; do case $r in *-*) echo "$r:off" ;; *) echo "$r-$r:off" ;; esac; done)
      "$naltoggle" marked.264 cut.264 0 > /dev/null
    else
      # shellcheck disable=SC2086
      run "$nalmark" "$stream.264" cut.264 keep $ranges
    fi
    warnings=$(grep '^nalmark: warning: ' <<< "$err" || true)
    problems=""
    [ "$status" -eq 0 ] || problems="$problems; nalmark exits $status: $err"
    decode cut.264 > got.md5
    got=$(wc -l < got.md5) wanted=$(wc -l < want.md5)
    changed=$(diff got.md5 want.md5 | grep -c '^[<>]' || true)
    right=$(( (got + wanted - changed) / 2 ))
    result=$([ "$changed" -eq 0 ] && echo EXACT || echo "$got/$wanted/$right")
    [ "$result" = "$truth" ] || problems="$problems; ffmpeg gives $result, the table $truth"
    if [ "$truth" = EXACT ]; then
      case $keys in
        -) [ -z "$warnings" ] || problems="$problems; a cut that decodes exactly is warned of" ;;
        may-lost)
          grep -Eq "${says[may-lost]}" <<< "$warnings" || problems="$problems; no 'may refer to' warning"
          ! grep -Ev "${says[may-lost]}" <<< "$warnings" > /dev/null || problems="$problems; warnings past the 'may refer to' one" ;;
        *) problems="$problems; the table gives keys $keys to an exact row" ;;
      esac
    else
      [ -n "$warnings" ] || problems="$problems; no warning"
      for key in $keys; do
        [ "$key" = - ] || grep -Eq "${says[$key]}" <<< "$warnings" || problems="$problems; no '$key' warning"
      done
    fi
    if [ -z "$problems" ]; then
      pass
    else
      fail "$name (expected: $keys)${problems}"
      echo "  frames: $got out, $wanted expected, $right right"
      echo "  warnings: ${warnings:-none}"
    fi
  done
done <<< "$table"
[ "$skipped" -eq 0 ] || echo "libopenh264 encoder not built: $skipped rows skipped"

# What the warnings say of the reported cases, to the numbers: the access
# units, the recovery frames (counted in frame_num), the order counts.
# The recovery warnings of intra refresh streams, and what ffmpeg shows
# of a cut that starts at an I picture, each in full: the last
# kept access unit, the recovery frame and the counts, as ffmpeg's
# decode of the rows above gives them (the pictures each warning counts
# add up to those the decode shows wrong or not at all). A line names the
# stream and nalmark's arguments; the indented lines under it are the
# warnings, all of them, in order. What a warning names to keep as well
# runs back to where the cut's decoder was last whole: a recovery still
# under way (at 24 below, which the drop at 27 breaks) makes the access
# units dropped before it (20) needed too.
recovery_cases="
refresh24 keep 24-29
  pictures after the recovery point at 24 are incomplete up to access unit 29, where what is kept stops short of the recovery frame (6 pictures); start at access unit 0, the IDR picture before it, to make them whole
refresh24 keep 24-29 31-
  pictures after the recovery point at 24 are incomplete up to access unit 29, where what is kept stops short of the recovery frame (6 pictures); start at access unit 0, the IDR picture before it, to make them whole
  access unit 31 refers to access unit 30, which the cut drops: it and the pictures that depend on it will not decode (17 pictures, up to access unit 47); keep access units 0 to 23 and 30 as well, to make them whole
  pictures after the recovery point at 48 are incomplete until access unit 66 (18 pictures); keep access units 0 to 23 and 30 as well, to make them whole
refresh24 keep 0-40 42 44 46 48 50 52 54 56 58 60-
  access unit 42 refers to access unit 41, which the cut drops: it and the pictures that depend on it will not decode (1 picture, up to access unit 42); keep access unit 41 as well, to make it whole
  access unit 44 refers to access unit 43, which the cut drops: it and the pictures that depend on it will not decode (1 picture, up to access unit 44); keep access units 41 and 43 as well, to make it whole
  access unit 46 refers to access unit 45, which the cut drops: it and the pictures that depend on it will not decode (1 picture, up to access unit 46); keep access units 41, 43 and 45 as well, to make it whole
  pictures after the recovery point at 48 are incomplete up to access unit 48, where what is kept stops short of the recovery frame (1 picture)
  access unit 50 refers to access unit 49, which the cut drops: it and the pictures that depend on it will not decode (1 picture, up to access unit 50); keep every access unit from 41 to 49, to make it whole
  access unit 52 refers to access unit 51, which the cut drops: it and the pictures that depend on it will not decode (1 picture, up to access unit 52); keep every access unit from 41 to 51, to make it whole
  access unit 54 refers to access unit 53, which the cut drops: it and the pictures that depend on it will not decode (1 picture, up to access unit 54); keep every access unit from 41 to 53, to make it whole
  access unit 56 refers to access unit 55, which the cut drops: it and the pictures that depend on it will not decode (1 picture, up to access unit 56); keep every access unit from 41 to 55, to make it whole
  access unit 58 refers to access unit 57, which the cut drops: it and the pictures that depend on it will not decode (1 picture, up to access unit 58); keep every access unit from 41 to 57, to make it whole
  access unit 60 refers to access unit 59, which the cut drops: it and the pictures that depend on it will not decode (12 pictures, up to access unit 71); keep every access unit from 41 to 59, to make them whole
  pictures after the recovery point at 72 are incomplete until access unit 90 (18 pictures); keep every access unit from 41 to 59, to make them whole
refresh24 keep 0-19 21-26 28-
  access unit 21 refers to access unit 20, which the cut drops: it and the pictures that depend on it will not decode (3 pictures, up to access unit 23); keep access unit 20 as well, to make them whole
  pictures after the recovery point at 24 are incomplete up to access unit 26, where what is kept stops short of the recovery frame (3 pictures)
  access unit 28 refers to access unit 27, which the cut drops: it and the pictures that depend on it will not decode (20 pictures, up to access unit 47); keep access units 20 and 27 as well, to make them whole
  pictures after the recovery point at 48 are incomplete until access unit 66 (18 pictures); keep access units 20 and 27 as well, to make them whole
refresh-b40 keep 40-
  pictures after the recovery point at 40 are incomplete until access unit 80 (41 pictures); start at access unit 0, the IDR picture before it, to make them whole
refresh-b40 keep 40-60 62-
  pictures after the recovery point at 40 are incomplete up to access unit 60, where what is kept stops short of the recovery frame (21 pictures); start at access unit 0, the IDR picture before it, to make them whole
  pictures after the recovery point at 40 are incomplete until access unit 80 (17 pictures); keep access units 0 to 39 and 61 as well, to make them whole
  access unit 62 refers to access unit 61, which the cut drops: it and the pictures that depend on it will not decode (2 pictures, up to access unit 63); drop access units 62 to 63 as well, which nothing else refers to
refresh-b 0-28:off
  pictures after the recovery point at 29 are incomplete until access unit 69 (39 pictures); start at access unit 0, the IDR picture before it, to make them whole
open-strict keep 93-
  access unit 94 refers to access unit 89, which the cut drops: it and the pictures that depend on it will not decode (3 pictures, up to access unit 96); start at access unit 0, the IDR picture before it, to make them whole
  ffmpeg withholds access unit 97 at the end, as decoded before the cut's first whole picture came out: 1 picture fewer comes out (access unit 97; -flags output_corrupt shows it); start at access unit 0, the IDR picture before it, to show it
open-strict keep 69-
  access unit 70 refers to access unit 65, which the cut drops: it and the pictures that depend on it will not decode (3 pictures, up to access unit 72); start at access unit 0, the IDR picture before it, to make them whole
scenes3 keep 60-
  access unit 60 comes before any IDR picture or recovery point of the cut, and ffmpeg shows nothing before one: 1 picture does not come out (access unit 60); start at access unit 0, the IDR picture before it, to show it
  access unit 61 may refer to access unit 59, which the cut drops: it and the pictures that depend on it will not decode (59 pictures, up to access unit 119); start at access unit 0, the IDR picture before it, to make them whole
scenes3 keep 59-
  access unit 59 refers to access unit 56, which the cut drops: it and the pictures that depend on it will not decode (60 pictures, up to access unit 119); start at access unit 0, the IDR picture before it, to make them whole
  access unit 60 comes before any IDR picture or recovery point of the cut, and ffmpeg shows nothing before one: 1 picture does not come out (access unit 60); start at access unit 0, the IDR picture before it, to show it
scenes1 keep 60-
base keep 0-44 46-
  access unit 46 refers to access unit 45, which the cut drops: it and the pictures that depend on it will not decode (5 pictures, up to access unit 51); keep access unit 45 as well, to make them whole
base keep 0-44 48-
  access unit 49 refers to access unit 44, which the cut's decoder does not hold in its place: it and the pictures that depend on it will not decode (3 pictures, up to access unit 51); keep access units 45 to 47 as well, to make them whole
refresh24 keep 24-29 31-35 37-52 54-
  pictures after the recovery point at 24 are incomplete up to access unit 29, where what is kept stops short of the recovery frame (6 pictures); start at access unit 0, the IDR picture before it, to make them whole
  access unit 31 refers to access unit 30, which the cut drops: it and the pictures that depend on it will not decode (5 pictures, up to access unit 35); keep access units 0 to 23 and 30 as well, to make them whole
  access unit 37 refers to access unit 36, which the cut drops: it and the pictures that depend on it will not decode (11 pictures, up to access unit 47); keep access units 0 to 23, 30 and 36 as well, to make them whole
  pictures after the recovery point at 48 are incomplete up to access unit 52, where what is kept stops short of the recovery frame (5 pictures)
  access unit 54 refers to access unit 53, which the cut drops: it and the pictures that depend on it will not decode (18 pictures, up to access unit 71); keep access units 0 to 23, 30, 36 and 53 as well, to make them whole
  pictures after the recovery point at 72 are incomplete until access unit 90 (18 pictures); keep access units 0 to 23, 30, 36 and 53 as well, to make them whole
"
# check_recovery CASE WANTED: nalmark's warnings on the case are WANTED.
check_recovery() {
  local stream args
  read -r stream args <<< "$1"
  # shellcheck disable=SC2086
  run "$nalmark" "$stream.264" cut.264 $args
  local said
  said=$(grep '^nalmark: warning: ' <<< "$err" | sed 's/^nalmark: warning: //' || true)
  if [ "$said" = "$2" ]; then
    pass
  else
    fail "$1: the recovery warnings differ"
    diff <(echo "$2") <(echo "$said") | sed -n 's/^\([<>]\)/  \1/p' || true
  fi
}
case_line="" wanted=""
while IFS= read -r line; do
  case $line in
    '') ;;
    ' '*) wanted="$wanted${wanted:+$'\n'}${line#  }" ;;
    *) [ -z "$case_line" ] || check_recovery "$case_line" "$wanted"; case_line=$line wanted="" ;;
  esac
done <<< "$recovery_cases"
[ -z "$case_line" ] || check_recovery "$case_line" "$wanted"

for case in "open 70-89:off|display order changes: access unit 90's POC reads as 116 in the cut, not 180 (10 pictures)" \
            "open 0-28:off|access unit 30 refers to access unit 25, which the cut drops: it and the pictures that depend on it will not decode (1 picture, up to access unit 30)" \
            "refresh 0-59:off|pictures after the recovery point at 60 are incomplete until access unit 78 (18 pictures)" \
            "refresh-b 0-28:off|pictures after the recovery point at 29 are incomplete until access unit 69"; do
  IFS='|' read -r plan said <<< "$case"
  read -r stream pair <<< "$plan"
  run "$nalmark" "$stream.264" marked.264 "$pair"
  expect_true "$plan: says '$said'" grep -qF "nalmark: warning: $said" <<< "$err"
done

finish
