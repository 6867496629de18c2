#!/usr/bin/env bash
# Builds the project and runs the whole test suite twice: once with warnings
# as errors, once more under AddressSanitizer and UndefinedBehaviorSanitizer;
# then cross-builds for aarch64 and runs the tests there under qemu-user.
# Ends with one line per part: passed, skipped or failed. With --quick the
# tests labelled "large" (inputs past 4 GiB) are left out.
#   scripts/test.sh [--quick]
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
select=()
[ "${1:-}" = --quick ] && select=(-LE large)
log=$(mktemp "${TMPDIR:-/tmp}/videotools-tests.XXXXXX")
trap 'rm -f "$log"' EXIT
run_suite() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -DWARNINGS_AS_ERRORS=ON "$@" > /dev/null &&
    cmake --build "$dir" -j "$jobs" &&
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" "${select[@]}"
}
# outcome: the summary word for the last part, from its status and output.
outcome() {
  if [ "$1" -ne 0 ]; then
    echo failed
  elif grep -q '^== aarch64 tests skipped' "$log"; then
    echo "skipped ($(sed -n 's/^== aarch64 tests skipped: //p' "$log"))"
  else
    # ctest lists the skipped tests after "The following tests did not run:".
    local skipped
    skipped=$(sed -n '/^The following tests did not run:/,/^$/s/^[[:space:]]*[0-9]* - \([^ ]*\) (Skipped)$/\1/p' "$log" |
      paste -sd, - | sed 's/,/, /g')
    echo "passed ($(sed -n 's/^100% tests passed, 0 tests failed out of \([0-9]*\)$/\1 tests/p' "$log" | tail -n 1)${skipped:+; skipped: $skipped})"
  fi
}
summary=()
echo "== tests, warnings as errors"
run_suite build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo 2>&1 | tee "$log"
summary+=("native, warnings as errors: $(outcome "${PIPESTATUS[0]}")")
echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer"
run_suite build-sanitize -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=ON 2>&1 | tee "$log"
summary+=("sanitizers: $(outcome "${PIPESTATUS[0]}")")
scripts/test-aarch64.sh 2>&1 | tee "$log"
summary+=("aarch64 under qemu-user: $(outcome "${PIPESTATUS[0]}")")
echo "== summary"
printf '%s\n' "${summary[@]}"
! printf '%s\n' "${summary[@]}" | grep -q ': failed$'
