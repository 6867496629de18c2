#!/usr/bin/env bash
# Makes the bundled samples (run once; the results are committed):
#   sample.264          60 frames of ffmpeg's testsrc pattern, 320x240, x264 with
#                       access unit delimiters, an IDR every 10 frames, no
#                       B-frames and SPS/PPS before every IDR
#   sample_markers.264  the same stream with switch markers
#                       (00 00 01 26 1C 01 CODE 80) in front of the access
#                       units 10 (code 00), 20 (A0), 40 (55) and 50 (A0)
# With mode 0 naltoggle keeps frames 0-9, 20-39 and 50-59 of it; with mode 1
# the 0x55 marker latches copying on and it keeps 0-9 and 20-59.
# Needs ffmpeg with libx264 and GNU grep.
set -euo pipefail
cd "$(dirname "$0")"
ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -frames:v 60 -c:v libx264 \
  -preset medium -crf 28 -pix_fmt yuv420p \
  -x264-params "aud=1:keyint=10:min-keyint=10:scenecut=0:bframes=0:repeat-headers=1" \
  -f h264 sample.264

# Byte offsets of the access unit delimiters (00 00 00 01 09), one per frame.
mapfile -t aud < <(LC_ALL=C grep -obUaP '\x00\x00\x00\x01\x09' sample.264 | cut -d: -f1)
[ "${#aud[@]}" -eq 60 ] || { echo "expected 60 access units, found ${#aud[@]}"; exit 1; }
declare -A code=([10]='\x00' [20]='\xa0' [40]='\x55' [50]='\xa0')
{
  from=0
  for frame in 10 20 40 50; do
    at=${aud[$frame]}
    tail -c +$(( from + 1 )) sample.264 | head -c $(( at - from ))
    printf "\x00\x00\x01\x26\x1c\x01${code[$frame]}\x80"
    from=$at
  done
  tail -c +$(( from + 1 )) sample.264
} > sample_markers.264
ls -l sample.264 sample_markers.264
