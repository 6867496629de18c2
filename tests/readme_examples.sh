#!/usr/bin/env bash
# Runs the README's Examples block, line by line, with the built programs on
# PATH, in a scratch folder that sees the bundled samples; each line must
# succeed, the commented expectations must hold, and each line must fail
# when its input is missing. Exits 77 (skipped)
# without ffmpeg, which the examples use.
#   tests/readme_examples.sh README NALTOGGLE PICREPEAT NALMARK SAMPLES_DIR
set -euo pipefail
readme=$(realpath "$1")
bin_dirs="$(dirname "$(realpath "$2")"):$(dirname "$(realpath "$3")"):$(dirname "$(realpath "$4")")"
samples=$(realpath "$5")
command -v ffmpeg > /dev/null || { echo "ffmpeg not found: skipped"; exit 77; }
. "$(dirname "$0")/lib.sh"
cd "$work"
ln -s "$samples" samples
export PATH="$bin_dirs:$PATH"

# The first sh block after the Examples heading.
awk '/^## Examples/ { in_section = 1 } in_section && /^```sh/ { in_block = 1; next }
     in_block && /^```/ { exit } in_block { print }' "$readme" > examples.sh
expect_true "the README has examples" test "$(grep -vc '^#' examples.sh)" -ge 6

# Each command's output, under the comment above it (its lines joined);
# where several commands follow one comment, the last one's.
declare -A said
comment=""
after_comment=false
while IFS= read -r -u 3 line; do
  [ -n "$line" ] || continue
  if [[ $line == \#* ]]; then
    if $after_comment; then comment="$comment ${line#\# }"; else comment=${line#\# }; fi
    after_comment=true
    continue
  fi
  after_comment=false
  run bash -o pipefail -c "$line" < /dev/null
  if [ "$status" -eq 0 ]; then pass; else fail "example exits 0: $line ($err)"; fi
  said[$comment]=$out
done 3< examples.sh

# output_of TEXT: what the example under the comment that holds TEXT printed.
output_of() {
  local key
  for key in "${!said[@]}"; do
    [[ $key == *"$1"* ]] && { printf '%s' "${said[$key]}"; return; }
  done
  echo "no example comment holds: $1" >&2
}

# units_in STREAM: its units, counted by their 00 00 01 prefixes, which
# emulation prevention keeps out of every payload.
units_in() { od -An -v -tx1 "$1" | tr -s ' \n' ' ' | grep -o ' 00 00 01' | wc -l; }

# What the examples claim: the cut decodes to 40 frames, the slow clip holds
# 75 frames, the units are counted, the latched cut and the piped copy are
# what the files give.
expect_true "cut decodes to 40 frames" test "$(output_of 'Check that the cut decodes')" = 40
expect_true "slow clip is 75 frames" test "$(output_of '75 frames of 38016 bytes')" = $(( 75 * 38016 ))
expect_true "units counted" test "$(output_of 'Count the units')" = "$(units_in samples/sample.264)"
expect_true "piped copy equals the sample" cmp -s piped.264 samples/sample.264
expect_true "latched cut is larger than the cut" test "$(stat -c %s latched.264)" -gt "$(stat -c %s cut.264)"
expect_true "cut through a pipe decodes to 40 frames" test "$(output_of 'Cut into a pipe')" = 40
expect_true "the IDR pictures of the sample listed" test "$(output_of 'List the access units')" = "0 10 20 30 40 50"
expect_true "marked and cut sample decodes to 40 frames" test "$(output_of 'Mark access units 20 to 39')" = 40
expect_true "the cleaned cut has no marker left" test "$(stat -c %s clean.264)" -eq $(( $(stat -c %s cut2.264) - 8 ))

# No example hides a failure: with its first input file missing, each one
# fails when run as the block runs it (after the block's own `set` lines,
# not under the pipefail the runs above are given), so that a pipe or a
# discarded message stream never turns a failure into a success. Last,
# since the failing runs may leave empty outputs.
setup=$(grep '^set ' examples.sh | paste -sd';' || true)
while IFS= read -r -u 3 line; do
  [[ -n $line && $line != \#* && $line != set\ * ]] || continue
  # The input: the first file named, where ffmpeg's count only after -i.
  read -ra words <<< "$line"
  input="" command="" previous="|"
  for word in "${words[@]}"; do
    [ "$previous" = "|" ] && command=$word
    if [ -f "$word" ] && { [ "$command" != ffmpeg ] || [ "$previous" = -i ]; }; then input=$word; break; fi
    previous=$word
  done
  [ -n "$input" ] || continue
  broken=${line/"$input"/missing.input}
  run bash -c "${setup:+$setup; }$broken" < /dev/null
  if [ "$status" -ne 0 ]; then pass; else fail "example fails without its input: $broken"; fi
done 3< examples.sh

finish
