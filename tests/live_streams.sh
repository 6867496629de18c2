#!/usr/bin/env bash
# Live streams: each tool, fed through a FIFO one access unit (picrepeat:
# one frame) at a time, has passed that piece on, up to its last non-zero
# byte, before the next is written (tests/live_fifo.py waits for it, with
# a limit of seconds, never a clock that decides). One table: naltoggle
# mode 0, on a plain stream and on a marked one (a marker whose fate waits
# for the next start code), nalmark marking, keep (only kept access units
# are waited for) and strip, on x264 and x265 streams; picrepeat frame by
# frame. The output must end as the same command's on the file. Exits 77
# (skipped) without python3, or ffmpeg with libx264 and libx265.
#   tests/live_streams.sh NALTOGGLE NALMARK PICREPEAT
set -euo pipefail
naltoggle=$(realpath "$1")
nalmark=$(realpath "$2")
picrepeat=$(realpath "$3")
driver=$(realpath "$(dirname "$0")/live_fifo.py")
encoders=$(command -v ffmpeg > /dev/null && ffmpeg -hide_banner -encoders 2> /dev/null || true)
if ! command -v python3 > /dev/null || ! grep -q libx264 <<< "$encoders" || ! grep -q libx265 <<< "$encoders"; then
  echo "python3, or ffmpeg with libx264 and libx265, not found: skipped"
  exit 77
fi
. "$(dirname "$0")/lib.sh"
cd "$work"

# 60 frames of a live encoder's output, an IDR or CRA picture every 20.
pattern=(-nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 60)
ffmpeg "${pattern[@]}" -c:v libx264 -tune zerolatency -g 20 -f h264 plain.264
ffmpeg "${pattern[@]}" -c:v libx265 -x265-params log-level=error:keyint=20:min-keyint=20 -f hevc plain.265
ffmpeg "${pattern[@]/320x240/176x144}" -frames:v 10 -pix_fmt yuv420p -f rawvideo frames.yuv
for codec in 264 265; do
  "$nalmark" plain.$codec marked.$codec 10:off 20:on > /dev/null 2>&1
done
# access_units STREAM: where each access unit begins, one offset a line.
access_units() { "$nalmark" --list "$1" 2> /dev/null | awk 'NR > 1 { print $2 }'; }
for s in plain.264 plain.265 marked.264 marked.265; do access_units $s > $s.pieces; done
seq 0 38016 $((9 * 38016)) > frames.yuv.pieces

# name | input | driver option | command, FIFO standing for the input
cases="naltoggle mode 0|plain.264||$naltoggle FIFO - 0
naltoggle mode 0, H.265|plain.265||$naltoggle FIFO - 0
naltoggle mode 0 at markers|marked.264||$naltoggle FIFO - 0
nalmark marking|plain.264||$nalmark FIFO - 10:off 20:on
nalmark marking, H.265|plain.265||$nalmark FIFO - 10:off 20:on
nalmark keep|plain.264||$nalmark FIFO - keep 10-29 45
nalmark keep, H.265|plain.265||$nalmark FIFO - keep 10-29 45
nalmark strip|marked.264||$nalmark FIFO - strip
nalmark strip, H.265|marked.265||$nalmark FIFO - strip
picrepeat, dup 1|frames.yuv|--repeat 1|$picrepeat FIFO - 176 144 10 1
picrepeat, dup 3|frames.yuv|--repeat 3|$picrepeat FIFO - 176 144 10 3"
while IFS='|' read -r name input option command; do
  read -ra argv <<< "$command"
  "${argv[@]/#FIFO/$input}" > "expected" 2> /dev/null
  # shellcheck disable=SC2086 # the option is one word or none
  run python3 "$driver" "$input" "$input.pieces" expected $option -- "${argv[@]}"
  expect_stderr "$name" 0 "" ""
done <<< "$cases"
finish
