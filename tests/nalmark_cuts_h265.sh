#!/usr/bin/env bash
# nalmark's cut warnings on H.265, judged against what ffmpeg makes of
# each cut: the counterpart of nalmark_cuts.sh for x265 streams (open and
# closed groups of pictures with B-pyramids, temporal layers, RADL
# pictures, intra refresh, field coding, parameter sets in the first
# access unit alone, an end of sequence in the middle, joins at a CRA
# picture after an end of sequence). Each cut is made
# two ways: marked and cut by naltoggle mode 1, and kept in one step. The
# truth for a cut is the full stream decoded forward only: the cut should
# give that decode's frames of the access units it keeps, in display
# order, less the RASL pictures of a CRA picture that the cut's decoder
# starts at and those with no IRAP picture in front (decoders drop them). A row of the table records what ffmpeg
# gives (EXACT, or frames out/frames expected/frames right, right being
# the frames of the decode found in the expected order) and the warnings
# the cut must draw. The test checks that the decode still gives what the
# row records, that a cut which does not decode exactly is warned of with
# each kind listed, and that one which does draws no warning but those
# listed of the kinds due on an exact cut (dropped RASL pictures, a split
# field pair). Exits 77 (skipped) without ffmpeg and its libx265.
#   tests/nalmark_cuts_h265.sh NALMARK NALTOGGLE
set -euo pipefail
nalmark=$(realpath "$1")
naltoggle=$(realpath "$2")
encoders=$(command -v ffmpeg > /dev/null && ffmpeg -hide_banner -encoders 2> /dev/null || true)
if ! grep -q libx265 <<< "$encoders"; then
  echo "ffmpeg with libx265 not found: skipped"
  exit 77
fi
. "$(dirname "$0")/lib.sh"
cd "$work"

# x265 NAME FRAMES PARAMS: a 320x240 test pattern through libx265, which
# ffmpeg has send the VPS, SPS and PPS at each keyframe (x265 counts
# one POC a frame, in 8 bits unless PARAMS says otherwise).
x265() {
  ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -frames:v "$2" -c:v libx265 -preset veryfast \
    -pix_fmt yuv420p -x265-params "log-level=error:scenecut=0:$3" -f hevc "$1.265"
}
decode() { frames_concealed "$1" hevc; }
# bytes FILE FROM [COUNT]: COUNT bytes of FILE from offset FROM (to the end
# without COUNT).
bytes() {
  if [ $# -eq 3 ]; then
    dd if="$1" bs=64K iflag=skip_bytes,count_bytes skip="$2" count="$3" status=none
  else
    dd if="$1" bs=64K iflag=skip_bytes skip="$2" status=none
  fi
}
# au_offset STREAM AU: where the access unit begins.
au_offset() { "$nalmark" --list "$1.265" 2> /dev/null | awk -F'\t' -v au="$2" '$1 == au { print $2 }'; }

# Open groups of pictures: CRA pictures at access units 29, 61 and 93
# (POC 32, 64, 96), each followed by three RASL pictures, a RASL_R one
# that the two RASL_N ones predict from; the B pictures of POC 2 mod 4
# are reference pictures (TRAIL_R), the others TRAIL_N. POC lsb in 6
# bits, the fewest x265 takes here.
x265 open 100 "keyint=32:min-keyint=32:open-gop=1:bframes=3:log2-max-poc-lsb=6"
# Closed: IDR pictures at 0, 30, 60 and 90; the B-pyramid as in open.
x265 closed 100 "keyint=30:open-gop=0:bframes=3"
# Temporal layers: the TRAIL_N pictures become TSA_N of TemporalId 1.
x265 layers 90 "keyint=30:open-gop=0:bframes=3:temporal-layers=1"
# IDR_W_RADL pictures at 30 and 62, each followed by a RADL_R picture and
# a RADL_N one that refers to it.
x265 radl 100 "keyint=32:min-keyint=32:open-gop=0:bframes=3:radl=2"
# Intra refresh: one IDR picture, then a column of intra blocks sweeping
# the picture; the VPS, SPS and PPS again at 30, 60 and 90.
x265 refresh 100 "keyint=30:intra-refresh=1:bframes=0"
# Fields (field_seq_flag), top field first: a pair is two access units of
# POC 2k and 2k + 1, not always next to each other in decode order; CRA
# pictures at 28 and 58.
x265 fields 80 "keyint=30:bframes=2:interlace=tff"
# Parameter sets in the first access unit alone: open with its VPS, SPS
# and PPS taken out, and the first access unit's put back in front.
vps_sps_pps=$("$naltoggle" open.265 /dev/null 0 | head -n 3 | sed 's/.*, \([0-9]*\) bytes/\1/' | paste -sd+ | bc)
ffmpeg -nostdin -v error -i open.265 -c copy -bsf:v 'filter_units=remove_types=32|33|34' -f hevc bare.265
{ head -c "$vps_sps_pps" open.265; cat bare.265; } > once.265
# An end of sequence in the middle: open with the unit 00 00 01 48 01
# after access unit 28, so that the CRA picture at 29 starts afresh and
# the stream's decoder drops its RASL pictures.
at=$(au_offset open 29)
{ bytes open.265 0 "$at"; printf '\0\0\1\110\1'; bytes open.265 "$at"; } > eos.265
# Joins at a CRA picture after an end of sequence, as a splice makes
# them: long (open's groups of pictures, 120 of them, POC lsb in 8 bits),
# the end of sequence, then the CRA picture at 120 (POC 32) and what
# follows it. In the stream, the CRA picture drops its RASL pictures and
# the pictures of long still waiting for output (access units 117 and 118,
# POC 119 and 118). In join, what follows is long's from 29 to 79, on the
# same SPS; in splice, open's from 29 on, on another SPS (6 bits of POC
# lsb).
x265 long 120 "keyint=32:min-keyint=32:open-gop=1:bframes=3"
long_cra=$(au_offset long 29)
{ cat long.265; printf '\0\0\1\110\1'; bytes long.265 "$long_cra" $(($(au_offset long 80) - long_cra)); } > join.265
{ cat long.265; printf '\0\0\1\110\1'; bytes open.265 "$at"; } > splice.265
streams="open closed layers radl refresh fields once eos join splice"

# For each stream: its listing, its full decode, and the frame each access
# unit gives in that decode, - for none, in stream order (frames). The
# display order is by POC from each IRAP picture that starts afresh
# (IDR, BLA, a CRA picture first or after an end of sequence, unit 36).
display_index() {
  awk -F'\t' '$6 == "IDR" || $6 == "BLA" || ($6 == "CRA" && (NR == 1 || eos)) { period++ }
              { eos = $4 ~ /(^|,)36(,|$)/; print period, $9, $1 }' "$1" | sort -n -k1,1 -k2,2 |
    awk '{ print $3, NR }' | sort -n | awk '{ print $2 }'
}
for s in $streams; do
  "$nalmark" --list "$s.265" 2> /dev/null | tail -n +2 > "$s.list"
  decode "$s.265" > "$s.md5"
  [ "$s" = eos ] && continue
  if [ "$s" = join ] || [ "$s" = splice ]; then
    # The listing's display column, which nalmark_display.sh holds to
    # ffmpeg's output order, gives each shown access unit its frame.
    expect_true "$s: the full decode gives a frame each access unit the listing shows" \
      test "$(wc -l < "$s.md5")" -eq "$(awk -F'\t' '$7 != "-"' "$s.list" | wc -l)"
    awk -F'\t' 'NR == FNR { frame[FNR - 1] = $0; next } { print $7 == "-" ? "-" : frame[$7] }' "$s.md5" "$s.list" > "$s.frames"
    continue
  fi
  expect_true "$s: the full decode gives a frame an access unit" test "$(wc -l < "$s.md5")" -eq "$(wc -l < "$s.list")"
  display_index "$s.list" | awk 'NR == FNR { line[FNR] = $0; next } { print line[$1] }' "$s.md5" - > "$s.frames"
done
# The end of sequence stream's pictures are open's, byte for byte: each
# gives open's frame, but the RASL pictures at 30 to 32, which the
# stream's decoder drops, and the pictures still waiting for output at the
# end of sequence (25 and 28, POC 28 and 27), which ffmpeg drops too.
awk 'NR == FNR { out[$1] = 1; next } { print ($1 in out) ? $1 : "-" }' eos.md5 open.frames > eos.frames
expect_true "eos: the full decode gives open's frames but for access units 25, 28 and 30 to 32" \
  test "$(grep -n '^-$' eos.frames | cut -d: -f1 | awk '{ print $1 - 1 }' | paste -sd' ')" = "25 28 30 31 32"
expect_true "eos: the full decode gives them in open's order" \
  cmp -s eos.md5 <(display_index open.list | paste - eos.frames | sort -n | awk '$2 != "-" { print $2 }')

# The warnings each key of the expected column stands for.
declare -A says=(
  [lost]="(refers|may refer) to access unit [0-9]+, which (the cut drops|the cut's decoder does not hold in its place|does not decode)"
  [rasl]="the CRA picture of access unit [0-9]+ (begins the cut|follows an end of sequence in the cut|is the cut's first random access point|is the first random access point after an end of sequence in the cut): (.* will not decode \(access units? [0-9 to]+\), and )?decoders drop its RASL pictures"
  [order]="display order changes: access unit [0-9]+ comes out after access unit [0-9]+ in the cut, before it in the stream"
  [field]="keeps one field of the pair with access unit [0-9]+"
  [params]="needs (a VPS|an SPS|a PPS).* that no kept access unit sends"
  [orphan]="are RASL pictures with no IRAP picture kept in front: decoders drop them"
  [shown]="(the cut drops the end of sequence in front of the CRA picture of access unit [0-9]+: decoders show (its RASL pictures|the pictures still waiting for output)|the cut drops the IRAP picture of access unit [0-9]+, where the stream's decoders drop the pictures still waiting for output)"
)
# The kinds a row must give exactly when it lists them, whatever ffmpeg
# makes of the cut: the RASL pictures said to be dropped are left out of
# what the cut should give, so a wrong count shows in the decode, and
# ffmpeg shows each field as a frame of its own, so a split pair does not.
told_both_ways="rasl orphan field"

# judge NAME STREAM PLAN TRUTH KEYS WARNINGS: checks cut.265, a cut of
# STREAM that drops the access units of PLAN, against the full decode and
# the row's truth, and the warnings nalmark gave for it. KEYS holding
# fault marks a known fault of nalmark's, whose checks should fail: it is
# told, and fails the test once the checks pass.
judge() {
  local name=$1 stream=$2 plan=$3 truth=$4 keys=$5 warnings=$6 count kept
  count=$(wc -l < "$stream.list")
  kept=$(tr ' ' '\n' <<< "$plan" | awk -F- -v n="$count" '
    { last = NF == 1 ? $1 : ($2 == "" ? n - 1 : $2); for (i = $1; i <= last; i++) out[i] = 1 }
    END { for (i = 0; i < n; i++) if (!(i in out)) print i }')
  # What the cut should give: the kept access units' frames in display
  # order, less those of RASL pictures that follow a CRA picture which is
  # the cut's first IRAP picture or the first after an end of sequence the
  # cut keeps (after an IDR picture, decoders do not drop them), and of
  # RASL pictures with no IRAP picture kept in front of them.
  awk -F'\t' 'BEGIN { drop = 1 }
              NR == FNR { want[$1] = 1; next }
              !($1 in want) { next }
              $6 ~ /^(IDR|CRA|BLA)$/ { drop = $6 == "CRA" && (!seen || eos); seen = 1; eos = 0 }
              !($11 ~ /^RASL/ && drop) { print $1 }
              $4 ~ /(^|,)36(,|$)/ { eos = 1; drop = 1 }' <(echo "$kept") "$stream.list" > want.aus
  display_index "$stream.list" | paste - "$stream.frames" | awk '{ print NR - 1, $1, $2 }' |
    awk 'NR == FNR { want[$1] = 1; next } ($1 in want) && $3 != "-" { print $2, $3 }' want.aus - |
    sort -n | awk '{ print $2 }' > want.md5
  decode cut.265 > got.md5
  local got wanted changed right result problems="" key fault=""
  got=$(wc -l < got.md5) wanted=$(wc -l < want.md5)
  changed=$(diff got.md5 want.md5 | grep -c '^[<>]' || true)
  right=$(( (got + wanted - changed) / 2 ))
  result=$([ "$changed" -eq 0 ] && echo EXACT || echo "$got/$wanted/$right")
  [ "$result" = "$truth" ] || problems="$problems; ffmpeg gives $result, the table $truth"
  for key in $told_both_ways; do
    if grep -qw "$key" <<< "$keys"; then
      grep -Eq "${says[$key]}" <<< "$warnings" || problems="$problems; no '$key' warning"
    else
      ! grep -Eq "${says[$key]}" <<< "$warnings" || problems="$problems; a '$key' warning the row does not list"
    fi
  done
  if [ "$truth" = EXACT ]; then
    for key in $keys; do
      case " - fault $told_both_ways " in *" $key "*) ;; *) problems="$problems; the table gives key $key to an exact row" ;; esac
    done
    ! grep -Ev "$(for key in $told_both_ways; do printf '%s|' "${says[$key]}"; done)^$" <<< "$warnings" > /dev/null ||
      problems="$problems; a cut that decodes exactly is warned of"
  else
    [ -n "$warnings" ] || problems="$problems; no warning"
    for key in $keys; do
      case $key in -|fault) ;; *) grep -Eq "${says[$key]}" <<< "$warnings" || problems="$problems; no '$key' warning" ;; esac
    done
  fi
  grep -qw fault <<< "$keys" && fault=yes
  if [ -z "$problems" ] && [ -z "$fault" ]; then
    pass
  elif [ -n "$problems" ] && [ -n "$fault" ]; then
    pass
    echo "KNOWN FAULT of nalmark: $name (expected: $keys)${problems}"
    echo "  warnings: ${warnings:-none}"
  else
    fail "$name (expected: $keys)${problems:-; the row passes: take its fault mark off}"
    echo "  frames: $got out, $wanted expected, $right right"
    echo "  warnings: ${warnings:-none}"
  fi
}

# stream | access units the cut drops | way | what ffmpeg gives | warnings
# The way: marks (nalmark A-B:off ..., then naltoggle mode 1; the modes
# differ only at latch markers, below), keep (nalmark keep with the
# ranges left), or both. The warnings: keys of the table above, - for
# none; a row that ffmpeg does not decode exactly must show each, and may
# show more; fault marks a known fault of nalmark's (see judge).
table="
# A cut that begins at the CRA picture at 29 (or 61): decoders drop its
# three RASL pictures, said with the count.
open      | 0-28    | both  | EXACT    | rasl
open      | 0-60    | both  | EXACT    | rasl
fields    | 0-27    | both  | EXACT    | rasl
# Resuming at a CRA picture mid-stream: decoders keep its RASL pictures,
# which refer to the dropped picture of POC 28 (or 60).
open      | 20-28   | both  | 91/91/88 | lost
# The fix that warning names: the RASL pictures 30 to 32, which nothing
# else refers to, dropped as well.
open      | 20-28 30-32 | both | EXACT  | -
open      | 40-60   | both  | 79/79/76 | lost
# POC lsb of 6 bits: after the P picture of POC 24 (or 40), the CRA
# picture of POC 64 (96) reads as 0 (32), before the pictures kept.
open      | 21-60   | both  | 58/60/32 | order lost
open      | 41-92   | both  | 48/48/41 | order lost
# A cut that begins in the middle of a group of pictures, at 40: the CRA
# picture at 61 is its first random access point. Kept, the pictures in
# front of it refer to what the cut drops, and ffmpeg shows them wrong;
# marked, nothing sends a VPS, SPS and PPS before 61, and it shows none.
open      | 0-39    | keep  | 57/57/36 | lost rasl
open      | 0-39    | marks | 36/57/36 | lost params rasl
# Resuming at the last RASL pictures of the CRA picture at 29: decoders
# drop them, having no IRAP picture in front; marked, nothing kept sends a
# VPS, SPS or PPS until 61, whose RASL pictures decoders drop, as it is the
# first IRAP picture of the cut.
open      | 0-30    | marks | 36/64/36 | orphan lost params rasl
open      | 0-30    | keep  | 64/64/36 | orphan lost rasl
# The CRA picture alone: its RASL pictures follow the IDR picture at 0 in
# the cut, where decoders keep them (ffmpeg shows all 99 pictures), and
# they refer to it.
open      | 29      | both  | 99/99/65 | lost
# Sub-layer non-reference pictures: TRAIL_N, RASL_N, RADL_N, TSA_N (the
# TemporalId 1 pictures of the first 30): silent. Their reference
# counterparts, and a P picture in mid-GOP, are not.
open      | 3 4 7 8 | both  | EXACT    | -
open      | 31 32   | both  | EXACT    | -
radl      | 32      | both  | EXACT    | -
layers    | 3 4 7 8 11 12 15 16 19 20 23 24 27 28 | both | EXACT | -
open      | 30      | both  | 99/99/97 | lost
open      | 2       | both  | 99/99/70 | lost
radl      | 31      | both  | 99/99/98 | lost
layers    | 5       | both  | 89/89/65 | lost
closed    | 47      | both  | 99/99/87 | lost
closed    | 40-49   | both  | 90/90/80 | lost
# What its warning names: drop on up to the IDR picture at 60.
closed    | 40-59   | both  | EXACT    | -
# Resuming at an IDR picture (with its RADL pictures, which refer to it
# alone), or dropping what no kept picture's set names (the P picture at
# 29, the last before the IDR picture at 30): exact, silent.
closed    | 20-29   | both  | EXACT    | -
closed    | 0-29    | both  | EXACT    | -
closed    | 60-     | both  | EXACT    | -
radl      | 20-29   | both  | EXACT    | -
radl      | 29      | both  | EXACT    | -
# Intra refresh has no IRAP picture to resume at: ffmpeg gets none of the
# 40 frames right.
refresh   | 0-59    | both  | 40/40/0  | lost
# Fields: the pairs are POC 2k and 2k + 1, so dropping the bottom field
# at 9 (POC 7) splits the pair with 4 (POC 6), and dropping 6 as well
# splits the one of 5 (POC 5). ffmpeg shows the fields left, each a frame
# of its own. Cut after the CRA field at 28 (POC 30), the pair with 33.
fields    | 9       | both  | EXACT    | field
fields    | 6 9     | both  | EXACT    | field
fields    | 29-     | both  | EXACT    | field
fields    | 20-27   | both  | 72/72/70 | field lost
# The VPS, SPS and PPS in access unit 0 alone: marked, the cut has none;
# keep sends them again in front of the CRA picture.
once      | 0-28    | marks | 0/68/0   | params rasl
once      | 0-28    | keep  | EXACT    | rasl
once      | 0-60    | marks | 0/36/0   | params rasl
once      | 0-60    | keep  | EXACT    | rasl
once      | 20-28   | both  | 91/91/88 | lost
# The end of sequence after 28: the stream's decoder drops the RASL
# pictures at 30 to 32, so the cut that begins at 29 or drops them is
# exact and silent; one that keeps the end of sequence and resumes at the
# CRA picture at 61 drops its RASL pictures too.
eos       | 0-28    | both  | EXACT    | -
eos       | 30-32   | both  | EXACT    | -
eos       | 29-60   | both  | EXACT    | rasl
# The CRA picture and RASL pictures gone, the trailing pictures after the
# end of sequence refer to it; the first IRAP picture after it, at 61,
# starts afresh. The pictures 25 and 28, which wait for output at the end
# of sequence, come out: the stream's CRA picture after it drops them, and
# 33, where the cut's decoder begins a new sequence, shows them first.
eos       | 29-32   | both  | 93/91/63 | lost rasl shown
# The end of sequence kept, and 41 to 60 after it: they refer to what the
# cut drops, and the CRA picture at 61 is the first random access point
# after it, whose RASL pictures decoders drop. 25 and 28 come out, as
# above.
eos       | 29-40   | both  | 85/83/63 | lost rasl shown
# The CRA picture at 29 kept, as the warning of 25 and 28 names: the
# stream's decoders drop them there, and so do the cut's.
eos       | 30-40   | both  | 87/87/64 | lost
# The same from 62 on, RASL pictures of the CRA picture at 61: decoders
# drop them, having no IRAP picture in front, the pictures after them
# refer to 61, and the CRA picture at 93 is the first random access point
# after the end of sequence: decoders drop its RASL pictures at 94 to 96,
# which the stream's decoders show.
eos       | 29-61   | both  | 61/59/31 | orphan lost rasl shown
# The end of sequence dropped with 20 to 28: the cut's decoder shows the
# RASL pictures at 30 to 32 that the stream's drops.
eos       | 20-28   | both  | 91/88/88 | shown
# What its warning names: drop the RASL pictures as well.
eos       | 20-28 30-32 | both | EXACT  | -
# The end of sequence of a join dropped with the last picture of long (119):
# on one SPS, the cut's decoder goes on with long's sequence, shows the
# RASL picture at 121 and the pictures of long still waiting (117 and 118,
# once what follows counts past them), which the stream's decoders drop,
# and those two hold back the bumping, so the pictures after 121 come out
# in decode order. On another SPS, it begins a new sequence at the CRA
# picture, as ffmpeg does: it drops the RASL picture, and shows the
# pictures of long still waiting first, in order.
join      | 119     | both  | 170/165/141 | shown order
splice    | 119     | both  | 187/185/185 | shown
"

while read -r line; do
  case $line in '' | '#'*) continue ;; esac
  IFS='|' read -r stream plan way truth keys <<< "$line"
  # read trims the blanks around each field.
  for field in stream plan way truth keys; do read -r "${field?}" <<< "${!field}"; done
  count=$(wc -l < "$stream.list")
  ranges=$(tr ' ' '\n' <<< "$plan" | awk -F- -v n="$count" '
    { last = NF == 1 ? $1 : ($2 == "" ? n - 1 : $2); for (i = $1; i <= last; i++) out[i] = 1 }
    END { for (i = 0; i < n; i++) if (!(i in out)) print i }' |
    awk 'NR == 1 || $1 != last + 1 { if (NR > 1) printf "%s-%s ", first, last; first = $1 } { last = $1 }
         END { if (NR) printf "%s-%s\n", first, last }')
  case $way in both) ways="marks keep" ;; *) ways=$way ;; esac
  for w in $ways; do
    if [ "$w" = marks ]; then
      # shellcheck disable=SC2046
      run "$nalmark" "$stream.265" marked.265 $(for r in $plan; do case $r in *-*) echo "$r:off" ;; *) echo "$r-$r:off" ;; esac; done)
      "$naltoggle" marked.265 cut.265 1 > /dev/null
    else
      # shellcheck disable=SC2086
      run "$nalmark" "$stream.265" cut.265 keep $ranges
    fi
    [ "$status" -eq 0 ] || fail "$stream, $plan out, $w: nalmark exits $status: $err"
    judge "$stream, $plan out, $w" "$stream" "$plan" "$truth" "$keys" "$(grep '^nalmark: warning: ' <<< "$err" || true)"
  done
done <<< "$table"

# keep sends the VPS, SPS and PPS of access unit 0 again, in front of the
# CRA picture's slice (behind its SEI).
"$nalmark" once.265 cut.265 keep 29- > /dev/null 2>&1
expect_true "once, keep 29-: the VPS, SPS and PPS in front of the first slice" \
  test "$("$nalmark" --list cut.265 2> /dev/null | awk -F'\t' '$1 == 0 { print $4 }')" = "39,32,33,34,21"

# Where the two modes differ: a latch marker at 29 turns copying on for
# the rest of the stream in mode 1 and off in mode 0, which the marker at
# 45 turns back on. Each mode's warnings are named with it.
run "$nalmark" open.265 marked.265 0:off 29:latch 45:on
said=$(grep '^nalmark: warning: ' <<< "$err" || true)
for mode in 0 1; do
  "$naltoggle" marked.265 cut.265 "$mode" > /dev/null
  ours=$(grep -E "^nalmark: warning: (naltoggle mode $mode: )?[a-z]" <<< "$said" | grep -v "naltoggle mode $((1 - mode)): " || true)
  if [ "$mode" = 0 ]; then
    judge "open, latch at 29, mode 0" open 0-44 36/52/36 "lost params rasl" "$ours"
  else
    judge "open, latch at 29, mode 1" open 0-28 EXACT rasl "$ours"
  fi
done
expect_true "open, latch at 29: each warning names its mode" \
  test "$(sed 's/^nalmark: warning: \(naltoggle mode [01]\): .*/\1/' <<< "$said" | paste -sd,)" = \
  "naltoggle mode 1,naltoggle mode 0,naltoggle mode 0,naltoggle mode 0"

# What the warnings say of the reported cases, to the numbers: the CRA
# picture and its RASL pictures, the reference and how many depend on it,
# the order counts, the parameter sets, the fields, the end of sequence.
for case in "open 0-28:off|the CRA picture of access unit 29 begins the cut: decoders drop its RASL pictures, so 3 pictures fewer come out (access units 30 to 32); start at access unit 0, the IRAP picture before it, to show them" \
            "open 29-29:off|access unit 30 may refer to access unit 29, which the cut drops: it and the pictures that depend on it will not decode (34 pictures, up to access unit 64); keep access unit 29 as well, to make them whole" \
            "open 0-28:off 45-45:off|access unit 46 may refer to access unit 45, which the cut drops: it and the pictures that depend on it will not decode (18 pictures, up to access unit 64); keep access unit 45 as well, to make them whole" \
            "open 20-28:off|access unit 30 may refer to access unit 25, which the cut drops: it and the pictures that depend on it will not decode (3 pictures, up to access unit 32); drop access units 30 to 32 as well, which nothing else refers to" \
            "closed 40-49:off|access unit 50 refers to access unit 48, which the cut drops: it and the pictures that depend on it will not decode (10 pictures, up to access unit 59); drop access units 50 to 59 as well, up to the IDR picture of access unit 60" \
            "open 21-60:off|display order changes: access unit 17 comes out after access unit 61 in the cut, before it in the stream: access unit 61's POC reads as 0 in the cut, not 64 (18 pictures); keep access units 21 to 60 as well, to keep the stream's order" \
            "once 0-28:off|access unit 29 needs a VPS, an SPS and a PPS that no kept access unit sends (68 pictures); keep an access unit that sends them, or cut with keep, which sends them again" \
            "fields 9-9:off|access unit 4 keeps one field of the pair with access unit 9; keep both fields of a pair or neither" \
            "eos 29-60:off|the CRA picture of access unit 61 follows an end of sequence in the cut: decoders drop its RASL pictures, so 3 pictures fewer come out (access units 62 to 64); keep access units 29 to 60 as well, to show them" \
            "open 0-39:off|the CRA picture of access unit 61 is the cut's first random access point: the 21 pictures kept before it will not decode (access units 40 to 60), and decoders drop its RASL pictures, so 3 pictures fewer come out (access units 62 to 64); start at access unit 29, the IRAP picture before it, to show them all" \
            "open 0-59:off|the CRA picture of access unit 61 is the cut's first random access point: the picture kept before it will not decode (access unit 60), and decoders drop its RASL pictures, so 3 pictures fewer come out (access units 62 to 64); start at access unit 29, the IRAP picture before it, to show them all" \
            "eos 29-40:off|the CRA picture of access unit 61 is the first random access point after an end of sequence in the cut: the 20 pictures kept before it will not decode (access units 41 to 60), and decoders drop its RASL pictures, so 3 pictures fewer come out (access units 62 to 64); keep access units 29 to 40 as well, to show them all" \
            "eos 29-61:off|access units 62 to 64 are RASL pictures with no IRAP picture kept in front: decoders drop them, so 3 pictures fewer come out; keep access units 29 to 61 as well, to show them" \
            "eos 20-28:off|the cut drops the end of sequence in front of the CRA picture of access unit 29: decoders show its RASL pictures, which the stream's decoders drop, so 3 pictures more come out (access units 30 to 32); drop access units 30 to 32 as well, which nothing else refers to" \
            "eos 29-40:off|the cut drops the IRAP picture of access unit 29, where the stream's decoders drop the pictures still waiting for output: decoders show them, so 2 pictures more come out (access units 25 to 28); keep access unit 29 as well, to drop them as the stream's decoders do" \
            "eos 29-61:off|the CRA picture of access unit 93 is the first random access point after an end of sequence in the cut: the 31 pictures kept before it will not decode (access units 62 to 92), and decoders drop its RASL pictures, so 3 pictures fewer come out (access units 94 to 96); keep access units 29 to 61 as well, to show them all" \
            "join 119-119:off|the cut drops the end of sequence in front of the CRA picture of access unit 120: decoders show its RASL pictures and the pictures still waiting for output there, which the stream's decoders drop, so 5 pictures more come out (access units 117 to 123); keep access unit 119 as well, to drop them as the stream's decoders do" \
            "join 119-119:off|display order changes: access unit 125 comes out after access unit 124 in the cut, before it in the stream (35 pictures); keep access unit 119 as well, to keep the stream's order" \
            "splice 119-119:off|the cut drops the end of sequence in front of the CRA picture of access unit 120: decoders show the pictures still waiting for output there, which the stream's decoders drop, so 2 pictures more come out (access units 117 to 118); keep access unit 119 as well, to drop them as the stream's decoders do" \
            "open 0-30:off|access units 31 to 32 are RASL pictures with no IRAP picture kept in front: decoders drop them, so 2 pictures fewer come out; start at access unit 0, the IRAP picture before their CRA picture, to show them" \
            "open 0-31:off|access unit 32 is a RASL picture with no IRAP picture kept in front: decoders drop it, so 1 picture fewer comes out; start at access unit 0, the IRAP picture before its CRA picture, to show it" \
            "open 0:off 29:latch 45:on|naltoggle mode 0: access unit 45 needs a VPS, an SPS and a PPS that no kept access unit sends (16 pictures); keep an access unit that sends them, or cut with keep, which sends them again" \
            "open 0:off 10:latch 20:on|naltoggle mode 1: the CRA picture of access unit 29 is the cut's first random access point: the 19 pictures kept before it will not decode (access units 10 to 28), and decoders drop its RASL pictures, so 3 pictures fewer come out (access units 30 to 32); start at access unit 0, the IRAP picture before it, to show them all"; do
  IFS='|' read -r plan text <<< "$case"
  read -r stream pairs <<< "$plan"
  # shellcheck disable=SC2086
  run "$nalmark" "$stream.265" marked.265 $pairs
  expect_true "$plan: says '$text'" grep -qxF "nalmark: warning: $text" <<< "$err"
done
run "$nalmark" once.265 cut.265 keep 29-
expect_true "once, keep 29-: says the RASL pictures alone" \
  test "$err" = "nalmark: warning: the CRA picture of access unit 29 begins the cut: decoders drop its RASL pictures, so 3 pictures fewer come out (access units 30 to 32); start at access unit 0, the IRAP picture before it, to show them"

finish
