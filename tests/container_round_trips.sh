#!/usr/bin/env bash
# The way from a container file to a cut and back, as the README's recipe
# gives it, for H.264 and H.265 sources in MP4, Matroska and MPEG-TS:
#   ffmpeg -i SRC -c copy -bsf:v h264_mp4toannexb (hevc_mp4toannexb) -f h264 (hevc)
#   nalmark ... keep, from an IDR picture of a closed group of pictures
#   mkvmerge --default-duration 0:RATEfps, with the rate ffprobe gives
#   ffmpeg -i cut.mkv -c copy cut.mp4 (cut.ts)
# Each of cut.mkv, cut.mp4 and cut.ts must decode to exactly the source's
# frames the cut keeps (compared by MD5), every frame, in order, and run
# at the source's rate. Exits 77 (skipped) without ffmpeg with libx264 or
# without mkvmerge (mkvtoolnix); the H.265 rows need libx265.
#   tests/container_round_trips.sh PATH_TO_NALMARK
set -euo pipefail
nalmark=$(realpath "$1")
encoders=$(command -v ffmpeg > /dev/null && ffmpeg -hide_banner -encoders 2> /dev/null || true)
if ! grep -q libx264 <<< "$encoders"; then
  echo "ffmpeg with libx264 not found: skipped"
  exit 77
fi
if ! command -v mkvmerge > /dev/null; then
  echo "mkvmerge (mkvtoolnix) not found: skipped"
  exit 77
fi
. "$(dirname "$0")/lib.sh"
cd "$work"

# 120 frames with B-frames, an IDR picture every 30 and closed groups of
# pictures, so that access units 30 to 89 in stream order are frames 30 to
# 89 in display order. The H.264 source runs at 30000/1001, which the
# recipe must write as such; the H.265 one at 25 (25/1, as ffprobe gives it).
make_source() {  # CODEC CONTAINER: writes src.CONTAINER
  local pattern="testsrc2=size=320x240:rate=$rate"
  if [ "$1" = h264 ]; then
    ffmpeg -v error -y -f lavfi -i "$pattern" -frames:v 120 -c:v libx264 -preset veryfast -pix_fmt yuv420p \
      -x264-params "keyint=30:min-keyint=30:scenecut=0:bframes=3:open-gop=0" "src.$2"
  else
    ffmpeg -v error -y -f lavfi -i "$pattern" -frames:v 120 -c:v libx265 -preset veryfast -pix_fmt yuv420p \
      -x265-params "log-level=error:keyint=30:min-keyint=30:scenecut=0:bframes=3:open-gop=0" "src.$2"
  fi
}

# rate_of FILE: the frame rate of its video as ffprobe gives it (an MPEG-TS
# file lists its stream twice, in its program and on its own). sed reads
# to the end: head would leave ffprobe to die of SIGPIPE when it writes the
# second line after head has gone, which pipefail makes a failure.
rate_of() {
  ffprobe -v error -select_streams v:0 -show_entries stream=r_frame_rate -of default=nw=1:nk=1 "$1" | sed -n 1p
}

for codec in h264 h265; do
  if [ "$codec" = h265 ] && ! grep -q libx265 <<< "$encoders"; then
    echo "ffmpeg without libx265: the H.265 rows are skipped"
    continue
  fi
  if [ "$codec" = h264 ]; then rate=30000/1001 raw=h264 bsf=h264_mp4toannexb; else rate=25/1 raw=hevc bsf=hevc_mp4toannexb; fi
  for container in mp4 mkv ts; do
    row="$codec in $container"
    make_source "$codec" "$container"
    if ! frames "src.$container" > all.md5; then
      fail "$row: the source decodes: $(tail -n 3 all.md5)"
      continue
    fi
    sed -n 31,90p all.md5 > want.md5
    ffmpeg -v error -y -i "src.$container" -c copy -bsf:v "$bsf" -f "$raw" "src.$raw"
    expect_true "$row: the source decodes to 60 frames kept ($(wc -l < want.md5))" test "$(wc -l < want.md5)" -eq 60
    run "$nalmark" "src.$raw" "cut.$raw" keep 30-89
    expect "$row: keep 30-89, silent" 0 ""
    source_rate=$(rate_of "src.$container")
    expect_true "$row: ffprobe gives the rate" test "$source_rate" = "$rate"
    rm -f cut.mkv cut.mp4 cut.ts
    mkvmerge -q -o cut.mkv --default-duration "0:${source_rate}fps" "cut.$raw"
    ffmpeg -v error -y -i cut.mkv -c copy cut.mp4
    ffmpeg -v error -y -i cut.mkv -c copy cut.ts
    for out in cut.mkv cut.mp4 cut.ts; do
      frames "$out" > got.md5 || true
      expect_true "$row, back to ${out#cut.}: the 60 frames kept, exact ($(wc -l < got.md5) decoded, the first \
other at line $(cmp got.md5 want.md5 2>&1 | sed -n 's/.*line \([0-9]*\).*/\1/p'))" cmp -s got.md5 want.md5
      out_rate=$(rate_of "$out")
      expect_true "$row, back to ${out#cut.}: at the source's rate ($out_rate)" test "$out_rate" = "$rate"
    done
  done
done
finish
