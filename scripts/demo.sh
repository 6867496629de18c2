#!/usr/bin/env bash
# Installs what is missing for it (g++ and CMake; see install-deps.sh
# --demo), makes a Release build and runs the programs on samples:
# naltoggle cuts the bundled H.264 stream at its switch markers, nalmark
# lists the plain sample's access units and marks it for a cut of its own,
# and picrepeat repeats the frames of a small raw clip made here. The
# outputs go to a fresh folder under $TMPDIR (or /tmp), named at the end.
#   scripts/demo.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --demo
out=$(mktemp -d "${TMPDIR:-/tmp}/videotools-demo.XXXXXX")
# The build goes into the tree, or, in a checkout the user cannot write,
# beside the outputs.
build=build-release
if ! { mkdir -p "$build" && [ -w "$build" ]; } 2> /dev/null; then
  build=$out/build
  echo "(the source tree is not writable: building in $build)"
fi
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF > /dev/null
cmake --build "$build" -j "$(nproc)" > /dev/null

echo "\$ $build/naltoggle/naltoggle samples/sample_markers.264 $out/cut.264 0"
"$build"/naltoggle/naltoggle samples/sample_markers.264 "$out/cut.264" 0 > "$out/listing"
head -n 4 "$out/listing"
echo "... $(wc -l < "$out/listing") units written, $(stat -c %s "$out/cut.264") of $(stat -c %s samples/sample_markers.264) bytes"
if command -v ffprobe > /dev/null; then
  echo "frames: $(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames \
    -of csv=p=0 samples/sample_markers.264) in the sample, $(ffprobe -v error -count_frames -select_streams v:0 \
    -show_entries stream=nb_read_frames -of csv=p=0 "$out/cut.264") after the cut"
fi

echo
echo "\$ $build/nalmark/nalmark --list samples/sample.264"
# The totals go to standard error: kept until the table's head is shown
# (or shown at once, with any message, when the listing fails).
if ! "$build"/nalmark/nalmark --list samples/sample.264 > "$out/access-units.tsv" 2> "$out/totals"; then
  cat "$out/totals" >&2
  exit 1
fi
head -n 4 "$out/access-units.tsv"
cat "$out/totals"
echo "... IDR pictures at access units $(awk -F'\t' '$6 == "IDR" { print $1 }' "$out/access-units.tsv" | paste -sd' ')"

echo
echo "\$ $build/nalmark/nalmark samples/sample.264 $out/marked.264 20:off 40:on"
"$build"/nalmark/nalmark samples/sample.264 "$out/marked.264" 20:off 40:on
"$build"/naltoggle/naltoggle "$out/marked.264" "$out/cut2.264" 0 > /dev/null
echo "naltoggle then keeps $(stat -c %s "$out/cut2.264") of $(stat -c %s "$out/marked.264") bytes: access units 0-19 and 40-59"

# A raw 176x144 clip of three frames, each filled with one luma value.
for value in 040 200 310; do head -c $(( 176 * 144 * 3 / 2 )) /dev/zero | tr '\0' "\\$value"; done > "$out/clip.yuv"
echo
echo "\$ $build/picrepeat/picrepeat $out/clip.yuv $out/slow.yuv 176 144 3 4"
"$build"/picrepeat/picrepeat "$out/clip.yuv" "$out/slow.yuv" 176 144 3 4
echo "$(stat -c %s "$out/slow.yuv") bytes = 12 frames of $(( 176 * 144 * 3 / 2 )); first byte of each frame:"
for f in $(seq 0 11); do od -An -tu1 -j $(( f * 38016 )) -N1 "$out/slow.yuv"; done | tr -s ' \n' ' '
echo
echo "(outputs in $out)"
