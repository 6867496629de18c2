#!/usr/bin/env bash
# nalmark on layered streams from libopenh264 (tests/tools/openh264_encode.cc):
# temporal layers with a prefix unit before each of four slices, and two
# spatial layers with extension slices. --list must count the frames
# ffprobe counts, each access unit must keep its prefix units and
# extension slices, and a marked cut must decode to exactly the frames
# selected. Exits 77 (skipped) without the encoder or ffmpeg.
#   tests/nalmark_layers.sh NALMARK NALTOGGLE OPENH264_ENCODE
set -euo pipefail
nalmark=$(realpath "$1")
naltoggle=$(realpath "$2")
encode=${3:-}
[ -n "$encode" ] && [ -x "$encode" ] || { echo "libopenh264 not found: skipped"; exit 77; }
command -v ffprobe > /dev/null || { echo "ffmpeg not found: skipped"; exit 77; }
encode=$(realpath "$encode")
. "$(dirname "$0")/lib.sh"
cd "$work"

for shape in "temporal|1 4 4|7,8,14,5,14,5,14,5,14,5|14,1,14,1,14,1,14,1" \
             "spatial|2 1 4|7,15,8,8,14,5,14,5,14,5,14,5,20,20,20,20|14,1,14,1,14,1,14,1,20,20,20,20"; do
  IFS='|' read -r name layers first second <<< "$shape"
  "$encode" s.264 50 $layers 2> /dev/null
  frames s.264 > all.md5
  expect_true "$name layers: 50 frames" test "$(wc -l < all.md5)" -eq 50
  run "$nalmark" --list s.264
  expect_true "$name layers: --list gives a line a picture" test "$(tail -n +2 <<< "$out" | wc -l)" -eq 50
  expect_true "$name layers: the first access unit holds its prefix units and slices" \
    test "$(sed -n 2p <<< "$out" | cut -f4)" = "$first"
  expect_true "$name layers: so does the second" test "$(sed -n 3p <<< "$out" | cut -f4)" = "$second"
  # Cut from access unit 10 to the one before the second IDR picture, which
  # the listing tells: what is left decodes.
  idr=$(tail -n +2 <<< "$out" | awk -F'\t' '$6 == "IDR" { print $1 }' | sed -n 2p)
  expect_true "$name layers: a second IDR picture" test -n "$idr"
  run "$nalmark" s.264 marked.264 "10-$(( idr - 1 )):off"
  expect_true "$name layers: a cut that resumes at an IDR picture, without a warning" \
    test "$status" -eq 0 -a "$(grep -c '^marker' <<< "$out")" -eq 2 -a -z "$(grep warning <<< "$err" || true)"
  "$naltoggle" marked.264 cut.264 0 > /dev/null
  sed -n "1,10p;$(( idr + 1 )),50p" all.md5 > want.md5
  if frames cut.264 > got.md5; then pass; else fail "$name layers: the cut decodes"; fi
  expect_true "$name layers: exactly the frames selected" cmp -s want.md5 got.md5
  "$nalmark" marked.264 stripped.264 strip > /dev/null
  expect_true "$name layers: strip gives back the stream" cmp -s s.264 stripped.264
  # keep from the second IDR picture on: it decodes alone, forward only.
  run "$nalmark" s.264 kept.264 keep "$idr-"
  expect_true "$name layers: keep from an IDR picture, without a warning" test "$status" -eq 0 -a -z "$err"
  sed -n "$(( idr + 1 )),50p" all.md5 > want.md5
  if frames_forward kept.264 > got.md5; then pass; else fail "$name layers: the kept access units decode alone"; fi
  expect_true "$name layers: keep gives exactly those frames" cmp -s want.md5 got.md5
  # No marker in front, so ffmpeg's probe takes it for H.264 without -f.
  codec=$(ffprobe -v error -show_entries stream=codec_name -of csv=p=0 kept.264 || true)
  expect_true "$name layers: keep's output probes as H.264 ($codec)" test "$codec" = h264
done

finish
