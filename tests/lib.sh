# Helpers for the end-to-end tests: run a command, then compare its standard
# output, exit status and files with what is expected. Each test script ends
# with `finish`, which prints "N passed, N failed" and sets the exit status.
passed=0
failed=0
work=$(mktemp -d "${TMPDIR:-/tmp}/videotools-test.XXXXXX")
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT

# run CMD...: runs CMD with stdout captured in $out, stderr in $err and the
# status in $status.
run() {
  set +e
  out=$("$@" 2> "$work/.stderr")
  status=$?
  set -e
  err=$(cat "$work/.stderr")
}

pass() { passed=$((passed + 1)); }
fail() { failed=$((failed + 1)); echo "FAIL: $1"; }

# expect NAME EXPECTED_STATUS EXPECTED_OUTPUT: checks the last run, which
# must print nothing on standard error.
expect() {
  if [ "$status" = "$2" ] && [ "$out" = "$3" ] && [ -z "$err" ]; then
    pass
  else
    fail "$1"
    echo "  status $status, expected $2"
    echo "  output: $(printf '%s' "$out" | head -c 600)"
    echo "  expected: $3"
    [ -z "$err" ] || echo "  standard error: $err"
  fi
}

# expect_stderr NAME EXPECTED_STATUS EXPECTED_OUTPUT EXPECTED_STDERR: the same,
# for a run that must print EXPECTED_STDERR on standard error.
expect_stderr() {
  if [ "$status" = "$2" ] && [ "$out" = "$3" ] && [ "$err" = "$4" ]; then
    pass
  else
    fail "$1"
    echo "  status $status, expected $2"
    echo "  output: $(printf '%s' "$out" | head -c 600)"
    echo "  expected: $3"
    echo "  standard error: $(printf '%s' "$err" | head -c 600)"
    echo "  expected on standard error: $4"
  fi
}

# expect_true NAME TEST...: passes when TEST succeeds.
expect_true() {
  local name=$1
  shift
  if "$@"; then pass; else fail "$name"; fi
}

finish() {
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}

# frames STREAM: the MD5 of each decoded frame in display order, one per
# line, by ffmpeg; any message at level error fails the decode.
# frames_forward FILE [FORMAT]: the same, decoded forward only, with no
# probe that reads ahead: ffmpeg then cannot borrow an SPS or PPS from
# later in the stream, which would hide a cut that lost them. FORMAT is
# h264 (the default) or hevc.
frames_forward() {
  ffmpeg -nostdin -v error -xerror -probesize 32 -analyzeduration 0 -f "${2:-h264}" -i "$1" -f framemd5 - \
    2> "$work/.decode-errors" |
    grep -v '^#' | awk -F, '{ print $NF }'
  if [ -s "$work/.decode-errors" ]; then cat "$work/.decode-errors"; return 1; fi
}
frames() {
  ffmpeg -nostdin -v error -xerror -i "$1" -f framemd5 - 2> "$work/.decode-errors" | grep -v '^#' | awk -F, '{ print $NF }'
  if [ -s "$work/.decode-errors" ]; then cat "$work/.decode-errors"; return 1; fi
}
# frames_concealed FILE FORMAT: the frames of a stream or cut, decoded
# forward only as a player that joins it would (no probe reading ahead),
# errors concealed and not fatal: a cut that does not decode should give
# wrong frames, not none. One thread, so that the frames do not hang on
# the machine's cores (they came out the same with 1, 2 and 16).
frames_concealed() {
  ffmpeg -nostdin -v quiet -threads 1 -probesize 32 -analyzeduration 0 -f "$2" -i "$1" -f framemd5 - 2> /dev/null |
    grep -v '^#' | awk -F', *' '{ print $NF }' || true
}
