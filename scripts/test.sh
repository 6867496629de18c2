#!/usr/bin/env bash
# Builds the project and runs the whole test suite twice: once with warnings
# as errors, once more under AddressSanitizer and UndefinedBehaviorSanitizer;
# then cross-builds for aarch64 and runs the tests there under qemu-user.
# With --quick the tests labelled "large" (inputs past 4 GiB) are left out.
#   scripts/test.sh [--quick]
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
select=()
[ "${1:-}" = --quick ] && select=(-LE large)
run_suite() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -DWARNINGS_AS_ERRORS=ON "$@" > /dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" "${select[@]}"
}
echo "== tests, warnings as errors"
run_suite build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer"
run_suite build-sanitize -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=ON
scripts/test-aarch64.sh
