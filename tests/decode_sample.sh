#!/usr/bin/env bash
# Marks the bundled H.264 sample with nalmark, filters it with naltoggle
# and checks with ffmpeg that the output decodes without errors to exactly
# the frames the switch markers select (compared frame by frame by MD5).
# Exits 77 (skipped) without ffmpeg.
#   tests/decode_sample.sh PATH_TO_NALTOGGLE PATH_TO_NALMARK SAMPLES_DIR
set -euo pipefail
naltoggle=$(realpath "$1")
nalmark=$(realpath "$2")
samples=$(realpath "$3")
if ! command -v ffmpeg > /dev/null; then
  echo "ffmpeg not found: skipped"
  exit 77
fi
. "$(dirname "$0")/lib.sh"
cd "$work"

frames "$samples/sample.264" > all.md5
expect_true "the sample decodes to 60 frames" test "$(wc -l < all.md5)" -eq 60

# Without markers the stream is copied byte for byte.
run "$naltoggle" "$samples/sample.264" plain.264 0
expect_true "no markers: exit 0" test "$status" -eq 0
expect_true "no markers: output equals input" cmp -s "$samples/sample.264" plain.264

# Markers in front of access units 10 (off), 20 (on), 40 (0x55), 50 (on),
# put there by nalmark just as in the bundled marked sample.
run "$nalmark" "$samples/sample.264" marked.264 10:off 20:on 40:latch 50:on
expect_true "nalmark: exit 0" test "$status" -eq 0
expect_true "nalmark marks as the bundled sample is marked" cmp -s marked.264 "$samples/sample_markers.264"
for case in "0|1,10p;21,40p;51,60p" "1|1,10p;21,60p"; do
  mode=${case%%|*}
  run "$naltoggle" marked.264 "cut-$mode.264" "$mode"
  expect_true "mode $mode: exit 0" test "$status" -eq 0
  sed -n "${case#*|}" all.md5 > "want-$mode.md5"
  if frames "cut-$mode.264" > "got-$mode.md5"; then pass; else fail "mode $mode: output decodes without errors"; fi
  expect_true "mode $mode: exactly the selected frames" cmp -s "want-$mode.md5" "got-$mode.md5"
done

finish
