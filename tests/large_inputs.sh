#!/usr/bin/env bash
# Inputs past the 32-bit limits, made as sparse files so that they take no
# disk space, with outputs checked through FIFOs:
# - naltoggle on a 4.8 GB stream of two units of 2.4 GB and one small unit:
#   the printed lengths, the output byte for byte, and flat memory;
# - naltoggle on an off marker followed by 3 GiB of zero padding, which it
#   must keep as a count while the marker's fate is open, and on one with
#   512 MB of payload, which it must keep in a file: flat memory;
# - picrepeat writing 4.35 GB: the size, the frame order and flat memory.
# Labelled "large": ctest -LE large leaves it out.
#   tests/large_inputs.sh PATH_TO_NALTOGGLE PATH_TO_PICREPEAT
set -euo pipefail
naltoggle=$(realpath "$1")
picrepeat=$(realpath "$2")
. "$(dirname "$0")/lib.sh"
cd "$work"

# peak_kib CMD...: runs CMD, leaving its peak resident memory in KiB in the
# file "peak" (no file without GNU time).
peak_kib() {
  rm -f peak
  if [ -x /usr/bin/time ]; then
    /usr/bin/time -f %M -o peak "$@"
  else
    "$@"
  fi
}

hole=2400000000
put() { printf "$2" | dd of=stream.264 bs=1 seek="$1" conv=notrunc status=none; }
: > stream.264
put 0 '\x00\x00\x00\x01\x65'
put $(( 5 + hole )) '\x80\x00\x00\x01\x41'
put $(( 10 + 2 * hole )) '\x80\x00\x00\x01\x41\x9a'
mkfifo out.fifo
cmp stream.264 out.fifo > cmp.log 2>&1 &
compare=$!
run peak_kib "$naltoggle" stream.264 out.fifo 0
expect "4.8 GB stream" 0 "$(printf 'nalu 0, 2400000006 bytes\nnalu 1, 2400000005 bytes\nnalu 2, 5 bytes')"
peak=$(cat peak 2> /dev/null || true)
if wait "$compare"; then pass; else fail "4.8 GB stream: output differs: $(cat cmp.log)"; fi
[ -z "$peak" ] || expect_true "4.8 GB stream: peak memory $peak KiB under 16 MiB" test "$peak" -lt 16384

# An off marker while copying is on: whether it is written depends on
# whether a unit follows its 3 GiB of zeros, so they are held until then.
padding=$(( 3 * 1024 * 1024 * 1024 ))
# padded NAME TAIL LISTING SIZE: U, an off marker, the padding, then TAIL.
padded() {
  rm -f padded.264
  printf '\x00\x00\x00\x01\x41\x9a\x00\x00\x01\x26\x1c\x01\x00\x80' > padded.264
  truncate -s $(( 14 + padding )) padded.264
  printf "$2" >> padded.264
  run peak_kib "$naltoggle" padded.264 padded-out.264 0
  expect "3 GiB of zeros after a marker, $1" 0 "$3"
  expect_true "3 GiB of zeros after a marker, $1: output" test "$(stat -c %s padded-out.264)" -eq "$4"
  peak=$(cat peak 2> /dev/null || true)
  [ -z "$peak" ] || expect_true "3 GiB of zeros after a marker, $1: peak memory $peak KiB under 16 MiB" test "$peak" -lt 16384
}
# A unit follows: the marker ends at its start code and turns copying off.
padded "next unit" '\x00\x00\x01\x41\x9a' "nalu 0, 6 bytes" 6
# The marker is the last unit: written under the selection in force, its
# padding the final zeros, which are not written.
padded "end of input" '' "$(printf 'nalu 0, 6 bytes\nnalu 1, 8 bytes')" 14

# The same marker with 512 MB of payload in place of the zeros: bytes, not
# a count, held until the marker ends, in an anonymous file past the first
# MiB, so memory stays flat; the last unit, it is written whole.
{ printf '\x00\x00\x00\x01\x41\x9a\x00\x00\x01\x26\x1c\x01\x00\x80'; head -c 512M /dev/zero | tr '\0' U; } > long-marker.264
run peak_kib "$naltoggle" long-marker.264 long-marker-out.264 0
expect "a 512 MB marker, the last unit" 0 "$(printf 'nalu 0, 6 bytes\nnalu 1, %d bytes' $(( 8 + 512 * 1024 * 1024 )))"
expect_true "a 512 MB marker: output" cmp -s long-marker.264 long-marker-out.264
peak=$(cat peak 2> /dev/null || true)
[ -z "$peak" ] || expect_true "a 512 MB marker: peak memory $peak KiB under 16 MiB" test "$peak" -lt 16384
rm -f long-marker.264 long-marker-out.264

# Two 1920x1080 frames of the letters a and b, 700 copies each.
frame=$(( 1920 * 1080 * 3 / 2 ))
{ head -c $frame /dev/zero | tr '\0' a; head -c $frame /dev/zero | tr '\0' b; } > frames.yuv
mkfifo copies.fifo
tee < copies.fifo >(wc -c > size) | tr -s ab > squeezed &
consume=$!
run peak_kib "$picrepeat" frames.yuv copies.fifo 1920 1080 2 700
expect "4.35 GB of copies" 0 ""
peak=$(cat peak 2> /dev/null || true)
wait "$consume"
sleep 0.1
expect_true "4.35 GB of copies: size" test "$(cat size)" -eq $(( frame * 1400 ))
expect_true "4.35 GB of copies: 700 of a, then 700 of b" test "$(cat squeezed)" = ab
[ -z "$peak" ] || expect_true "copies: peak memory $peak KiB under a frame plus 8 MiB" test "$peak" -lt $(( frame / 1024 + 8192 ))

finish
