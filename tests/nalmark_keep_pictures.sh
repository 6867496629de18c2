#!/usr/bin/env bash
# keep frames: and keep time: on x264 and x265 streams of closed groups of
# pictures with B frames, 30 fps, an IDR picture every 30: frames:90-179
# and time:3-6 (in seconds and as ffmpeg writes times) must decode,
# forward only, to exactly frames 90 to 179 of the full decode, with no
# warning, and through pipes to the same bytes. time: takes the stream's
# rate where its SPS gives one; --fps 30 gives it either way, and a stream
# without one is refused without --fps. A range that is not exact at an end
# is warned of, with --strict exits 3, and names a fix; every cut a fix
# names must itself be silent and decode to exactly its frames. On an x265
# stream of open groups of pictures, a range from a CRA picture to the end
# is exact and says that it leaves out that picture's RASL pictures; one
# that ends among the RASL pictures of a later one is warned of. Exits
# 77 (skipped) without ffmpeg and its libx264; the H.265 rows need libx265.
#   tests/nalmark_keep_pictures.sh NALMARK
set -euo pipefail
nalmark=$(realpath "$1")
encoders=$(command -v ffmpeg > /dev/null && ffmpeg -hide_banner -encoders 2> /dev/null || true)
formats=$(grep -o 'libx26[45] ' <<< "$encoders" | sort -u | sed 's/libx264/h264/; s/libx265/hevc/' | paste -sd' ')
[[ $formats == h264* ]] || { echo "ffmpeg with libx264 not found: skipped"; exit 77; }
. "$(dirname "$0")/lib.sh"
cd "$work"
# wanted STREAM FULL.md5 [--fps R] RANGE...: the frames of the full decode
# (FULL.md5, in display order) that the ranges name, by the listing's
# display and pts columns.
wanted() {
  local stream=$1 full=$2
  shift 2
  local fps=()
  [ "$1" = --fps ] && { fps=(--fps "$2"); shift 2; }
  "$nalmark" "${fps[@]}" --list "$stream" 2> /dev/null | awk -F'\t' -v asked="$*" '
    NR > 1 && $7 != "-" {
      n = split(asked, ranges, " ")
      for (i = 1; i <= n; i++) {
        kind = substr(ranges[i], 1, index(ranges[i], ":") - 1)
        bounds = substr(ranges[i], index(ranges[i], ":") + 1)
        from = bounds; to = kind == "frames" ? bounds : ""
        if (index(bounds, "-")) { from = substr(bounds, 1, index(bounds, "-") - 1); to = substr(bounds, index(bounds, "-") + 1) }
        at = kind == "time" ? $8 + 0 : $7 + 0
        if (at >= from + 0 && (to == "" || (kind == "time" ? at < to + 0 : at <= to + 0))) { print $7 + 1; break }
      }
    }' | sort -nu | awk 'NR == FNR { want[$1] = 1; next } FNR in want' - "$full"
}
# expect_named_fixes NAME STREAM FORMAT FULL.md5 [--fps R]: each cut that
# the fix line of the last run names (keep ...) warns of nothing (a note
# of RASL pictures left out is no warning) and decodes, forward only, to
# exactly the frames it names.
expect_named_fixes() {
  local name=$1 stream=$2 format=$3 full=$4
  shift 4
  local fps=("$@") line fixes=0
  line=$(grep -E '^nalmark: (start at|end at|for an exact cut)' <<< "$err" || true)
  while read -r fix; do
    [ -n "$fix" ] || continue
    fixes=$((fixes + 1))
    read -ra ranges <<< "${fix#keep }"
    run "$nalmark" --strict "${fps[@]}" "$stream" fixed.es keep "${ranges[@]}"
    expect_true "$name: $fix warns of nothing ($err)" test "$status" -eq 0 -a -z "$(grep -v ' leaves out the RASL ' <<< "$err")"
    wanted "$stream" "$full" "${fps[@]}" "${ranges[@]}" > fix-want.md5
    frames_forward fixed.es "$format" > fix-got.md5 || true
    expect_true "$name: $fix decodes to exactly its frames" cmp -s fix-want.md5 fix-got.md5
  done < <(grep -oE 'keep( (frames|time):[0-9.:-]+)+(;|$)' <<< "$line" | sed 's/;$//')
  expect_true "$name: a fix named ($line)" test "$fixes" -gt 0
}
for format in $formats; do
  if [ "$format" = h264 ]; then
    ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=30 -frames:v 300 -c:v libx264 -preset veryfast \
      -pix_fmt yuv420p -x264-params "keyint=30:min-keyint=30:scenecut=0:bframes=3:open-gop=0" -f h264 s.es
  else
    ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=30 -frames:v 300 -c:v libx265 -preset veryfast \
      -pix_fmt yuv420p -x265-params "log-level=error:keyint=30:min-keyint=30:scenecut=0:bframes=3:open-gop=0" \
      -f hevc s.es
  fi
  frames s.es | sed -n '91,180p' > want.md5
  expect_true "$format: frames 90 to 179 of 300" test "$(wc -l < want.md5)" -eq 90
  stream_rate=$("$nalmark" --list s.es 2>&1 > /dev/null | grep -Ec 'fps, from the (SPS|VPS)' || true)
  for case in "frames:90-179" "--fps 30|time:3-6" "--fps 30|time:00:00:03.000-00:00:06.000"; do
    fps=()
    ranges=$case
    if [[ $case == *"|"* ]]; then
      read -ra fps <<< "${case%%|*}"
      ranges=${case#*|}
    fi
    run "$nalmark" "${fps[@]}" s.es kept.es keep "$ranges"
    expect_true "$format, keep ${fps[*]} $ranges: no warning" test "$status" -eq 0 -a -z "$err"
    if frames_forward kept.es "$format" > got.md5; then pass; else fail "$format, keep $ranges: decodes forward only"; fi
    expect_true "$format, keep ${fps[*]} $ranges: exactly frames 90 to 179" cmp -s want.md5 got.md5
    run bash -o pipefail -c "cat s.es | '$nalmark' ${fps[*]} - - keep '$ranges' > piped.es"
    expect_true "$format, keep ${fps[*]} $ranges through pipes: the same bytes" \
      test "$status" -eq 0 -a -z "$err" -a -s piped.es
    cmp -s piped.es kept.es && pass || fail "$format, keep ${fps[*]} $ranges through pipes: the same bytes"
  done
  rm -f kept.es
  run "$nalmark" s.es kept.es keep time:3-6
  if [ "$stream_rate" -gt 0 ]; then
    expect_true "$format, keep time:3-6 at the stream's rate: no warning" test "$status" -eq 0 -a -z "$err"
    frames_forward kept.es "$format" > got.md5 || true
    expect_true "$format, keep time:3-6 at the stream's rate: exactly frames 90 to 179" cmp -s want.md5 got.md5
  else
    expect_stderr "$format, keep time:3-6 without a rate: refused" 1 "" \
      "nalmark: s.es gives no picture rate at access unit 0, which time: ranges need: give one with --fps RATE"
    expect_true "$format, keep time:3-6 without a rate: no output" test ! -e kept.es
  fi
  # Cuts that are not exact: the start past the IDR picture, the end among
  # B frames that refer to a P picture shown after it, both, and time:
  # ranges. The start's fix is the IDR picture at 90 on both codecs; an
  # end's depends on the encoder's B frames, and is held to ffmpeg alone.
  frames s.es > full.md5
  while IFS='|' read -r fps ranges fix; do
    read -ra fps <<< "$fps"
    run "$nalmark" --strict "${fps[@]}" s.es kept.es keep $ranges
    expect_true "$format, keep ${fps[*]} $ranges: warned of, exit 3" \
      test "$status" -eq 3 -a "$(grep -c '^nalmark: warning: ' <<< "$err")" -gt 0
    if [ -n "$fix" ]; then
      expect_true "$format, keep $ranges: names the start ($err)" grep -qxF "nalmark: $fix" <<< "$err"
    fi
    expect_named_fixes "$format, keep ${fps[*]} $ranges" s.es "$format" full.md5 "${fps[@]}"
  done << 'ROWS'
|frames:100-179|start at frames:90 (access unit 90, an IDR picture) for an exact cut: keep frames:90-179
--fps 30|time:3.4-6|start at time:3 (access unit 90, an IDR picture) for an exact cut: keep time:3-6
|frames:90-185|
|frames:100-185|
--fps 30|time:3-6.2|
ROWS
done
# x265, open groups of pictures: CRA pictures at display places 30, 60, 90
# ..., each with a RASL picture shown before it. From one to the end is
# exact, its RASL picture left out and said in a note (--strict exits 0);
# a range from that RASL picture warns, and its fixes are exact too.
if [[ $formats == *hevc* ]]; then
  ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=30 -frames:v 300 -c:v libx265 -preset veryfast \
    -pix_fmt yuv420p -x265-params "log-level=error:keyint=30:min-keyint=30:scenecut=0:bframes=3:open-gop=1" \
    -f hevc open.es
  frames open.es > full.md5
  cra=$("$nalmark" --list open.es 2> /dev/null | awk -F'\t' '$6 == "CRA" && $7 == 90 { print $1 }')
  run "$nalmark" --strict open.es kept.es keep frames:90-
  expect_stderr "hevc open, keep frames:90-: the RASL picture left out, said" 0 "" \
    "nalmark: keep frames:90- leaves out the RASL picture of the CRA picture of access unit $cra (access unit $((cra + 1))): it is shown before it"
  sed -n '91,300p' full.md5 > want.md5
  frames_forward kept.es hevc > got.md5 || true
  expect_true "hevc open, keep frames:90-: exactly frames 90 to 299" cmp -s want.md5 got.md5
  run "$nalmark" --strict open.es kept.es keep frames:89-
  expect_true "hevc open, keep frames:89-: warned of, exit 3" test "$status" -eq 3
  expect_true "hevc open, keep frames:89-: names the CRA picture, its RASL picture left out" grep -qF \
    "start at frames:90 (access unit $cra, a CRA picture), leaving out its leading pictures (frames:89): keep frames:90-" <<< "$err"
  expect_named_fixes "hevc open, keep frames:89-" open.es hevc full.md5
  # A range that ends among the leading pictures of a later CRA picture:
  # frames:60-89 keeps the RASL picture shown at 89 without its CRA picture
  # (shown at 90), so decoders drop it, and say so; the fixes end at 88 or
  # keep 90 as well.
  run "$nalmark" --strict open.es kept.es keep frames:60-89
  expect_true "hevc open, keep frames:60-89: warned of, exit 3" test "$status" -eq 3
  expect_true "hevc open, keep frames:60-89: says what decoders show instead" grep -qE \
    "^nalmark: warning: .*decoders drop its RASL pictures, so 1 picture fewer comes out \(access unit $((cra + 1))\)" <<< "$err"
  expect_true "hevc open, keep frames:60-89: names both ends" grep -qxF \
    "nalmark: end at frames:88 for an exact cut: keep frames:60-88; or keep frames:90 as well, which will then show too: keep frames:60-90" <<< "$err"
  expect_named_fixes "hevc open, keep frames:60-89" open.es hevc full.md5
fi
finish
