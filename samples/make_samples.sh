#!/usr/bin/env bash
# Makes the bundled samples (run once; the results are committed):
#   sample.264          60 frames of ffmpeg's testsrc pattern, 320x240, x264 with
#                       access unit delimiters, an IDR every 10 frames, no
#                       B-frames and SPS/PPS before every IDR
#   sample_markers.264  the same stream with switch markers, put there by
#                       nalmark, in front of the access units 10 (off, 00),
#                       20 (on, A0), 40 (latch, 55) and 50 (on, A0)
# With mode 0 naltoggle keeps frames 0-9, 20-39 and 50-59 of it; with mode 1
# the 0x55 marker latches copying on and it keeps 0-9 and 20-59.
# Needs ffmpeg with libx264 and a built nalmark.
#   samples/make_samples.sh [PATH_TO_NALMARK]
set -euo pipefail
nalmark=$(realpath "${1:-$(dirname "$0")/../build-release/nalmark/nalmark}")
cd "$(dirname "$0")"
ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -frames:v 60 -c:v libx264 \
  -preset medium -crf 28 -pix_fmt yuv420p \
  -x264-params "aud=1:keyint=10:min-keyint=10:scenecut=0:bframes=0:repeat-headers=1" \
  -f h264 sample.264
"$nalmark" sample.264 sample_markers.264 10:off 20:on 40:latch 50:on
ls -l sample.264 sample_markers.264
