#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer on) and runs each for a bounded time from its
# seed corpus: the unit filter against its byte-at-a-time model, the H.264
# and H.265 header readers, and nalmark's core against its invariants. A
# crash (a disagreement, a broken invariant, a memory error) fails the
# script: it leaves the crashing input in build-fuzz/ and prints it in hex,
# so that a log (a CI run's, in a clone that is thrown away) keeps it.
#   scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DENABLE_FUZZING=ON -DBUILD_TESTING=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build build-fuzz --target naltoggle_fuzz -j "$(nproc)"
corpus=build-fuzz/corpus
mkdir -p "$corpus"
# Seeds: 4 header bytes (mode, read sizes), then a stream.
n=0
while read -r header stream; do
  [ -n "$header" ] || continue
  printf "$header$stream" > "$corpus/seed-$n"
  n=$((n + 1))
done <<'SEEDS'
\x00\x05\x01\x10
\x00\x05\x01\x10 \x00\x00\x00
\x00\x05\x01\x10 \x05\x06
\x00\x01\x02\x03 \x00\x01\x09
\x00\x02\x01\x10 \x00\x00\x01\x09\x10\x00\x00
\x00\x03\x03\x03 \x00\x00\x00\x01\x67\x42\x00\x00\x01\x68\xce
\x00\x01\x01\x01 \x00\x00\x00\x01\x67\x42\x00\x00\x00\x00\x01\x68\xce
\x00\x07\x02\x05 \x00\x00\x00\x00\x00\x01\x67\x42\x00\x00\x01\x68
\x00\x04\x04\x04 \x00\x00\x01\x09\x00\x00\x01
\x00\x01\x05\x09 \x00\x00\x01\x00\x00\x01\x09\x00\x00\x00\x00\x00\x01\x0a
\x00\x02\x03\x04 \x00\x00\x00\x01\x41\x9a\x00\x00\x01\x26\x1c\x01\x00\x00\x00\x00\x01\x41\x9a\x00\x00\x01\x26\x1c\x01\xa0\x00\x00\x00\x01\x41\x9a\x00\x00\x01\x41
\x01\x03\x02\x01 \x00\x00\x00\x01\x41\x9a\x00\x00\x01\x26\x1d\x01\x55\x00\x00\x00\x01\x41\x9a\x00\x00\x01\x26\x1c\x01\x00\x00\x00\x00\x01\x41\x9a\x00\x00\x01\x41
\x00\x01\x06\x02 \x00\x00\x00\x01\x41\x9a\x00\x00\x00\x01\x26\x1c\x01\x00\x00\x00\x00\x01\x41\x9a
\x00\x05\x05\x05 \x00\x00\x00\x01\x41\x9a\x00\x00\x01\x26\x1c\x01\x00
\x00\x02\x02\x02 \x00\x00\x00\x01\x41\x9a\x00\x00\x01\x26\x1c\x00\x00\x01\x41\x9a\x00\x00\x00\x01\x41\x9a
SEEDS
# fuzz TARGET CORPUS PREFIX: runs the target for the time given; on a failure
# prints each input it left (newer than the run's start) in hex, so that a
# CI log keeps it, and exits with the fuzzer's status.
fuzz() {
  local target=$1 corpus=$2 prefix=$3 status=0 found=false
  local started=build-fuzz/.fuzz-started
  touch "$started"
  "$target" -max_total_time="$seconds" -max_len=4096 -timeout=10 -print_final_stats=1 -artifact_prefix="$prefix" \
    "$corpus" || status=$?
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
# The unit filter: 4 header bytes (mode, read sizes), then the stream.
fuzz build-fuzz/naltoggle/naltoggle_fuzz "$corpus" build-fuzz/

# The H.264 header readers, as long again, from the seeds that
# h264_syntax_seeds writes with the unit writers of test_support.
cmake --build build-fuzz --target h264_syntax_fuzz h264_syntax_seeds -j "$(nproc)"
syntax_corpus=build-fuzz/syntax-corpus
mkdir -p "$syntax_corpus"
build-fuzz/annexb/h264_syntax_seeds "$syntax_corpus"
fuzz build-fuzz/annexb/h264_syntax_fuzz "$syntax_corpus" build-fuzz/syntax-

# The H.265 header readers, as long, from the seeds that h265_syntax_seeds
# writes with the unit writers of test_support.
cmake --build build-fuzz --target h265_syntax_fuzz h265_syntax_seeds -j "$(nproc)"
h265_corpus=build-fuzz/h265-corpus
mkdir -p "$h265_corpus"
build-fuzz/annexb/h265_syntax_seeds "$h265_corpus"
fuzz build-fuzz/annexb/h265_syntax_fuzz "$h265_corpus" build-fuzz/h265-

# Then nalmark's core in every mode, with naltoggle over what it marks
# (nalmark/mark_invariants.h), as long, from seeds of its own; a broken
# invariant fails the script and prints its input.
cmake --build build-fuzz --target nalmark_fuzz nalmark_fuzz_seeds -j "$(nproc)"
mark_corpus=build-fuzz/mark-corpus
mkdir -p "$mark_corpus"
build-fuzz/nalmark/nalmark_fuzz_seeds "$mark_corpus"
fuzz build-fuzz/nalmark/nalmark_fuzz "$mark_corpus" build-fuzz/mark-
