#!/usr/bin/env bash
# Times naltoggle against `cat in > out` on the same synthetic stream, read
# from the page cache, alternating the two; prints the median wall-time ratio
# and the peak resident memory, also on a stream that holds one 200 MB unit.
# Dirty pages are synced before each timed run, so that one run's writeback
# does not land on the next.
#
#   bench/naltoggle_vs_cat.sh [BUILD_DIR] [RUNS] [MEGABYTES]
#
# Needs GNU time (/usr/bin/time, Debian package "time") for the memory
# figures. The data goes to $BENCH_DIR (default: a fresh folder under /tmp).
set -euo pipefail
build=${1:-build}
runs=${2:-9}
megabytes=${3:-400}
naltoggle=$build/naltoggle/naltoggle
make_stream=$build/bench/make_stream
for tool in "$naltoggle" "$make_stream"; do
  [ -x "$tool" ] || { echo "missing $tool: build first (cmake --build $build)"; exit 1; }
done
dir=${BENCH_DIR:-$(mktemp -d /tmp/naltoggle-bench.XXXXXX)}
mkdir -p "$dir"
trap 'rm -f "$dir"/out-*' EXIT
stream=$dir/stream-$megabytes.264
big=$dir/big-unit.264
[ -s "$stream" ] || "$make_stream" "$stream" "$megabytes" 1
[ -s "$big" ] || "$make_stream" "$big" 210 2 200
cat "$stream" "$big" > /dev/null  # into the page cache

now() { date +%s%N; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Mode 0 drops what the off markers select; mode 1 latches at the first 0x55
# marker and writes nearly the whole stream, the heavier case. Each timed run
# writes a fresh file after a sync. GNU cat copies inside the kernel
# (copy_file_range); dd with 256 KiB blocks is the plain read-and-write copy
# that any tool which looks at every byte must at least pay for.
for mode in 0 1; do
  ratios=() dd_ratios=() cat_times=() dd_times=() tool_times=()
  for ((r = 0; r < runs; r++)); do
    rm -f "$dir"/out-*; sync; t0=$(now); cat "$stream" > "$dir/out-cat"; t1=$(now)
    rm -f "$dir"/out-*; sync; t2=$(now); dd if="$stream" of="$dir/out-dd" bs=256K status=none; t3=$(now)
    rm -f "$dir"/out-*; sync; t4=$(now); "$naltoggle" "$stream" "$dir/out-tool" "$mode" > "$dir/out-listing"; t5=$(now)
    c=$(( t1 - t0 )) d=$(( t3 - t2 )) n=$(( t5 - t4 ))
    cat_times+=("$c") dd_times+=("$d") tool_times+=("$n")
    ratios+=("$(awk -v n="$n" -v c="$c" 'BEGIN { printf "%.4f", n / c }')")
    dd_ratios+=("$(awk -v n="$n" -v d="$d" 'BEGIN { printf "%.4f", n / d }')")
  done
  ms() { printf '%s\n' "$@" | median | awk '{ printf "%.0f", $1 / 1e6 }'; }
  echo "mode $mode: $megabytes MB stream, $(wc -l < "$dir/out-listing") units written, $(( $(stat -c %s "$dir/out-tool") >> 20 )) MB out"
  echo "  median over $runs runs: cat $(ms "${cat_times[@]}") ms, dd $(ms "${dd_times[@]}") ms, naltoggle $(ms "${tool_times[@]}") ms"
  echo "  median ratio naltoggle/cat $(printf '%s\n' "${ratios[@]}" | median), naltoggle/dd $(printf '%s\n' "${dd_ratios[@]}" | median)"
done
if [ -x /usr/bin/time ]; then
  rss=$(/usr/bin/time -f %M "$naltoggle" "$stream" "$dir/out-tool" 1 2>&1 > /dev/null | tail -n 1)
  rss_big=$(/usr/bin/time -f %M "$naltoggle" "$big" "$dir/out-tool" 0 2>&1 > /dev/null | tail -n 1)
  echo "peak resident memory: ${rss} KiB on the stream, ${rss_big} KiB on a stream with one 200 MB unit"
else
  echo "peak resident memory: not measured (install the Debian package 'time')"
fi
