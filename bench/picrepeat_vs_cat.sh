#!/usr/bin/env bash
# Times picrepeat against `cat` of a file as large as picrepeat's output,
# both writing a file, alternating runs; prints the median wall-time ratio
# and the peak resident memory for two shapes:
#   1280x720, frm 100, dup 3    (large frames, few copies)
#   176x144,  frm 300, dup 50   (small frames, many copies)
#
#   bench/picrepeat_vs_cat.sh [BUILD_DIR] [RUNS]
#
# Dirty pages are synced before each timed run. The inputs are made here
# from /dev/urandom. Data goes to $BENCH_DIR (default: a fresh folder under
# $TMPDIR, or /tmp). Needs GNU time for the memory figure.
set -euo pipefail
build=${1:-build}
runs=${2:-9}
picrepeat=$build/picrepeat/picrepeat
[ -x "$picrepeat" ] || { echo "missing $picrepeat: build first (cmake --build $build)"; exit 1; }
dir=${BENCH_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/picrepeat-bench.XXXXXX")}
mkdir -p "$dir"
trap 'rm -f "$dir"/out-*' EXIT

now() { date +%s%N; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

for shape in "1280 720 100 3" "176 144 300 50"; do
  read -r width height frm dup <<< "$shape"
  frame_size=$(( width * height * 3 / 2 ))
  input=$dir/in-${width}x${height}.yuv
  same_size=$dir/same-${width}x${height}.bin
  [ -s "$input" ] || head -c $(( frame_size * frm )) /dev/urandom > "$input"
  [ -s "$same_size" ] || head -c $(( frame_size * frm * dup )) /dev/urandom > "$same_size"
  cat "$input" "$same_size" > /dev/null
  ratios=() cat_times=() tool_times=()
  for ((r = 0; r < runs; r++)); do
    rm -f "$dir"/out-*; sync; t0=$(now); cat "$same_size" > "$dir/out-cat"; t1=$(now)
    rm -f "$dir"/out-*; sync; t2s=$(now); "$picrepeat" "$input" "$dir/out-tool" "$width" "$height" "$frm" "$dup"; t2=$(now)
    c=$(( t1 - t0 )) n=$(( t2 - t2s ))
    cat_times+=("$c") tool_times+=("$n")
    ratios+=("$(awk -v n="$n" -v c="$c" 'BEGIN { printf "%.4f", n / c }')")
  done
  [ "$(stat -c %s "$dir/out-tool")" = "$(stat -c %s "$same_size")" ] || { echo "output size differs"; exit 1; }
  cat_ms=$(printf '%s\n' "${cat_times[@]}" | median | awk '{ printf "%.0f", $1 / 1e6 }')
  tool_ms=$(printf '%s\n' "${tool_times[@]}" | median | awk '{ printf "%.0f", $1 / 1e6 }')
  ratio=$(printf '%s\n' "${ratios[@]}" | median)
  rss="not measured (install the Debian package 'time')"
  if [ -x /usr/bin/time ]; then
    rss="$(/usr/bin/time -f %M "$picrepeat" "$input" "$dir/out-tool" "$width" "$height" "$frm" "$dup" 2>&1 | tail -n 1) KiB"
  fi
  echo "${width}x${height} frm $frm dup $dup: $(( frame_size * frm * dup >> 20 )) MB out, frame $frame_size bytes"
  echo "  median over $runs runs: cat ${cat_ms} ms, picrepeat ${tool_ms} ms, ratio picrepeat/cat $ratio; peak memory $rss"
done
