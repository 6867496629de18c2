#!/usr/bin/env bash
# keep frames: and keep time: on x264 and x265 streams of closed groups of
# pictures with B frames, 30 fps, an IDR picture every 30: frames:90-179
# and time:3-6 (in seconds and as ffmpeg writes times) must decode,
# forward only, to exactly frames 90 to 179 of the full decode, with no
# warning, and through pipes to the same bytes. time: takes the stream's
# rate where its SPS gives one; --fps 30 gives it either way, and a stream
# without one is refused without --fps. Exits 77 (skipped) without ffmpeg
# and its libx264; the H.265 rows need libx265.
#   tests/nalmark_keep_pictures.sh NALMARK
set -euo pipefail
nalmark=$(realpath "$1")
encoders=$(command -v ffmpeg > /dev/null && ffmpeg -hide_banner -encoders 2> /dev/null || true)
formats=$(grep -o 'libx26[45] ' <<< "$encoders" | sort -u | sed 's/libx264/h264/; s/libx265/hevc/' | paste -sd' ')
[[ $formats == h264* ]] || { echo "ffmpeg with libx264 not found: skipped"; exit 77; }
. "$(dirname "$0")/lib.sh"
cd "$work"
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
done
finish
