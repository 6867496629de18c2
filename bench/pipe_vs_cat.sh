#!/usr/bin/env bash
# Times naltoggle reading a pipe against cat doing the same, alternating,
# input in the page cache, a fresh output file after a sync for each run:
#   cat       cat STREAM | cat > out
#   tool      cat STREAM | naltoggle - out 1
# and, with PREVIOUS_BUILD set to another build folder, that build's
# naltoggle in the same runs. A pipe hands over at most its buffer (64 KiB)
# a read, and naltoggle scans and writes each read as it comes. Prints the
# median times and the median over runs of each tool's time to cat's.
#
#   bench/pipe_vs_cat.sh [BUILD_DIR] [RUNS] [STREAM]
#
# Without STREAM, makes a real 1080p x264 stream (150 frames of a noisy
# test pattern, about 260 MB) in $BENCH_DIR (default: a fresh folder under
# $TMPDIR; BENCH_DIR=/dev/shm/... for tmpfs). Needs ffmpeg then.
set -euo pipefail
build=${1:-build}
runs=${2:-9}
naltoggle=$build/naltoggle/naltoggle
previous=${PREVIOUS_BUILD:+$PREVIOUS_BUILD/naltoggle/naltoggle}
for tool in "$naltoggle" ${previous:+"$previous"}; do
  [ -x "$tool" ] || { echo "missing $tool: build first (cmake --build $build)"; exit 1; }
done
dir=${BENCH_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/pipe-bench.XXXXXX")}
mkdir -p "$dir"
trap 'rm -f "$dir"/out-*' EXIT
stream=${3:-$dir/real-1080p.264}
if [ ! -s "$stream" ]; then
  ffmpeg -v error -f lavfi -i "testsrc2=size=1920x1080:rate=25,noise=alls=12:allf=t" -frames:v 150 \
    -c:v libx264 -preset ultrafast -qp 10 -f h264 -y "$stream"
fi
cat "$stream" > /dev/null

now() { date +%s%N; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
times_cat=() times_tool=() times_previous=()
# timed NAME CMD: one timed run of the shell command CMD after a sync, into
# the array times_NAME; $1 in CMD is the stream, $2 the output, $3 the tool.
timed() {
  local name=$1 command=$2 tool=${3:-} t0 t1
  rm -f "$dir"/out-*
  sync
  t0=$(now)
  sh -c "$command" - "$stream" "$dir/out-$name" "$tool"
  t1=$(now)
  eval "times_$name+=($(( t1 - t0 )))"
}
ms() { printf '%s\n' "$@" | median | awk '{ printf "%.0f", $1 / 1e6 }'; }
ratio() {
  local -n t=times_$1
  local r
  for ((r = 0; r < ${#t[@]}; r++)); do
    awk -v n="${t[r]}" -v c="${times_cat[r]}" 'BEGIN { printf "%.4f\n", n / c }'
  done | median | awk '{ printf "%.2f", $1 }'
}

for ((r = 0; r < runs; r++)); do
  timed cat 'cat "$1" | cat > "$2"'
  timed tool 'cat "$1" | "$3" - "$2" 1 > /dev/null' "$naltoggle"
  [ -z "$previous" ] || timed previous 'cat "$1" | "$3" - "$2" 1 > /dev/null' "$previous"
done
echo "processor: $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1); $(nproc) cores"
echo "stream: $stream ($(( $(stat -c %s "$stream") >> 20 )) MiB, $(stat -f -c %T "$(dirname "$stream")")); medians of $runs runs"
echo "cat | cat > out: $(ms "${times_cat[@]}") ms"
echo "cat | naltoggle - out 1: $(ms "${times_tool[@]}") ms, $(ratio tool) times cat"
[ -z "$previous" ] || echo "cat | previous naltoggle - out 1: $(ms "${times_previous[@]}") ms, $(ratio previous) times cat"
