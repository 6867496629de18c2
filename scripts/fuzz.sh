#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer on) and runs each for a bounded time from its
# seed corpus: the unit filter against its byte-at-a-time model, the H.264
# and H.265 header readers, the container reader, and nalmark's core
# against its invariants. A
# crash (a disagreement, a broken invariant, a memory error) fails the
# script: it leaves the crashing input in build-fuzz/ and prints it in hex,
# so that a log (a CI run's, in a clone that is thrown away) keeps it.
#   scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
usage="usage: $0 [SECONDS]   (each fuzz target runs for SECONDS, 60 by default)"
case ${1:-60} in
  -h | --help) echo "$usage"; exit 0 ;;
  *[!0-9]*) echo "$usage"; exit 1 ;;
esac
seconds=${1:-60}
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DENABLE_FUZZING=ON -DBUILD_TESTING=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
# fuzz TARGET CORPUS PREFIX: runs the target for the time given, from
# CORPUS and the committed inputs of fuzz/corpus/ (real encoder output;
# libFuzzer writes what it finds into CORPUS alone); on a failure
# prints each input it left (newer than the run's start) in hex, so that a
# CI log keeps it, and exits with the fuzzer's status.
fuzz() {
  local target=$1 corpus=$2 prefix=$3 status=0 found=false
  local started=build-fuzz/.fuzz-started
  touch "$started"
  "$target" -max_total_time="$seconds" -max_len=4096 -timeout=10 -print_final_stats=1 -artifact_prefix="$prefix" \
    "$corpus" "fuzz/corpus/$(basename "$target")" || status=$?
  [ "$status" -eq 0 ] && return 0
  while IFS= read -r artifact; do
    found=true
    echo "== fuzz input that failed: $artifact, $(stat -c %s "$artifact") bytes, in hex:"
    od -An -tx1 -v "$artifact"
  done < <(find "$(dirname "$prefix")" -maxdepth 1 -type f -newer "$started" \
             \( -name "$(basename "$prefix")crash-*" -o -name "$(basename "$prefix")leak-*" \
                -o -name "$(basename "$prefix")timeout-*" -o -name "$(basename "$prefix")oom-*" \) | sort)
  $found || echo "== the fuzzer failed (status $status) and left no input"
  exit "$status"
}
# Each target of fuzz/ in turn, from the seeds its NAME_seeds writes and
# from fuzz/corpus/NAME:
# naltoggle's filter against its model, the H.264 and H.265 header readers,
# the container reader behind the hint for MP4, Matroska and MPEG-TS, then
# nalmark's core in every mode against its invariants
# (test_support/mark_invariants.h).
for target in naltoggle_fuzz h264_syntax_fuzz h265_syntax_fuzz container_video_fuzz nalmark_fuzz; do
  cmake --build build-fuzz --target "$target" "${target}_seeds" -j "$(nproc)"
  corpus=build-fuzz/corpus-$target
  mkdir -p "$corpus"
  "build-fuzz/fuzz/${target}_seeds" "$corpus"
  fuzz "build-fuzz/fuzz/$target" "$corpus" "build-fuzz/$target-"
done
