#!/usr/bin/env bash
# Times naltoggle against `cat in > out` and against two floors, all in one
# run, alternating, input in the page cache, a fresh output file after a
# sync for each timed run:
#   plain   read and write 256 KiB blocks (bench/copy_floor plain)
#   scan    the same plus naltoggle's start code search (copy_floor scan)
#   ffmpeg  ffmpeg -c copy -bsf:v filter_units, the peer a user would
#           otherwise pick (real stream only, where ffmpeg is installed)
# on three cases: the synthetic 400 MB stream in mode 0 (about half of it
# written) and mode 1 (nearly all written), and a real x264 1080p stream
# made here from a test pattern (mode 0, no markers: all of it written);
# then nalmark marking, keeping a range of (by access units, by frames: and
# by time:) and listing the real stream, the same and stripping for a real
# x265 stream (where ffmpeg has libx265),
# and marking and stripping the synthetic one. Prints one table of median times (ms), median ratios to cat
# and the median ratio of the tool to the plain floor, then the peak
# resident memory. With UNHARDENED_BUILD set to a build made with
# -DHARDEN=OFF, the naltoggle cases also time that build, in the same runs.
# With PREVIOUS_BUILD set to another build folder (the previous release),
# every case also times that build's tool in the same runs, side by side:
# the last column is its ratio to the plain floor.
#
#   bench/naltoggle_vs_cat.sh [BUILD_DIR] [RUNS] [MEGABYTES]
#
# The data goes to $BENCH_DIR (default: a fresh folder under $TMPDIR, or
# /tmp, which is usually the disk; BENCH_DIR=/dev/shm/... for tmpfs, where
# writeback does not blur the figures). Needs GNU time for the memory figures, ffmpeg (with libx264)
# for the real stream.
set -euo pipefail
build=${1:-build}
runs=${2:-9}
megabytes=${3:-400}
naltoggle=$build/naltoggle/naltoggle
nalmark=$build/nalmark/nalmark
make_stream=$build/bench/make_stream
copy_floor=$build/bench/copy_floor
unhardened=${UNHARDENED_BUILD:+$UNHARDENED_BUILD/naltoggle/naltoggle}
previous=${PREVIOUS_BUILD:-}
for tool in "$naltoggle" "$nalmark" "$make_stream" "$copy_floor" ${unhardened:+"$unhardened"}; do
  [ -x "$tool" ] || { echo "missing $tool: build first, with the tests or -DBUILD_BENCHMARKS=ON (cmake --build $build)"; exit 1; }
done
dir=${BENCH_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/naltoggle-bench.XXXXXX")}
mkdir -p "$dir"
trap 'rm -f "$dir"/out-*' EXIT
stream=$dir/stream-$megabytes.264
big=$dir/big-unit.264
real=$dir/real-1080p.264
[ -s "$stream" ] || "$make_stream" "$stream" "$megabytes" 1 > /dev/null
[ -s "$big" ] || "$make_stream" "$big" 210 2 200 > /dev/null
have_ffmpeg=false
command -v ffmpeg > /dev/null && have_ffmpeg=true
if $have_ffmpeg && [ ! -s "$real" ]; then
  # 150 frames of a noisy test pattern at a low QP: about 260 MB, in a few
  # seconds with the ultrafast preset.
  ffmpeg -v error -f lavfi -i "testsrc2=size=1920x1080:rate=25,noise=alls=12:allf=t" -frames:v 150 \
    -c:v libx264 -preset ultrafast -qp 10 -f h264 -y "$real"
fi
hevc=$dir/real-720p.265
encoders=$($have_ffmpeg && ffmpeg -hide_banner -encoders 2> /dev/null || true)
if [ ! -s "$hevc" ] && grep -q libx265 <<< "$encoders"; then
  # 100 frames of a noisy 720p test pattern through x265 (about 80 MB, a
  # CRA picture every 25), three times over.
  ffmpeg -v error -f lavfi -i "testsrc2=size=1280x720:rate=25,noise=alls=30:allf=t" -frames:v 100 -c:v libx265 \
    -preset ultrafast -x265-params "crf=8:keyint=25:bframes=3:log-level=error" -f hevc -y "$dir/one.265"
  cat "$dir/one.265" "$dir/one.265" "$dir/one.265" > "$hevc"
  rm -f "$dir/one.265"
fi
cat "$stream" "$big" > /dev/null
[ -s "$real" ] && cat "$real" > /dev/null
[ -s "$hevc" ] && cat "$hevc" > /dev/null

now() { date +%s%N; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# timed NAME CMD...: one timed run after a sync, into the array times_NAME.
timed() {
  local name=$1 t0 t1
  shift
  rm -f "$dir"/out-*
  sync
  t0=$(now)
  "$@"
  t1=$(now)
  eval "times_$name+=($(( t1 - t0 )))"
}
ms() { printf '%s\n' "$@" | median | awk '{ printf "%.0f", $1 / 1e6 }'; }
# ratio NAME [BASE]: median over runs of NAME's time / BASE's time (cat's by
# default) in the same run.
ratio() {
  local -n t=times_$1
  local -n base=times_${2:-cat}
  local r
  for ((r = 0; r < ${#t[@]}; r++)); do
    awk -v n="${t[r]}" -v c="${base[r]}" 'BEGIN { printf "%.4f\n", n / c }'
  done | median | awk '{ printf "%.2f", $1 }'
}

echo "processor: $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1); $(nproc) cores"
echo "folder: $dir ($(stat -f -c %T "$dir")); medians of $runs runs; ratios are to cat in the same run"
echo "columns: times in ms | ratios to cat | the tool's ratio to the plain floor"
printf '%-34s %6s %6s %6s %6s %7s | %5s %5s %5s %7s | %5s%s\n' case cat plain scan tool ffmpeg plain scan tool ffmpeg tool/plain \
  "${previous:+ | previous/plain}"
# A marked copy of the synthetic stream for nalmark to strip.
"$nalmark" "$stream" "$dir/marked.264" 0:on 1000:off 2000:on 3000:latch > /dev/null 2>&1
cases=("naltoggle, synthetic, mode 0|$stream|0" "naltoggle, synthetic, mode 1|$stream|1")
[ -s "$real" ] && cases+=("naltoggle, real 1080p, mode 0|$real|0" "naltoggle, real 1080p, mode 1|$real|1"
                          "nalmark, real 1080p, 4 markers|$real|mark-real" "nalmark, real 1080p, keep 30-89|$real|keep-real"
                          "nalmark, real 1080p, keep frames:|$real|frames-real"
                          "nalmark, real 1080p, keep time:|$real|time-real" "nalmark --list, real 1080p|$real|list-real")
[ -s "$hevc" ] && cases+=("nalmark, x265 720p, 4 markers|$hevc|mark-real" "nalmark, x265 720p, keep 30-89|$hevc|keep-real"
                          "nalmark, x265 720p, keep frames:|$hevc|frames-real" "nalmark, x265 720p, keep time:|$hevc|time-real"
                          "nalmark --list, x265 720p|$hevc|list-real" "nalmark strip, x265 720p|$hevc|strip")
cases+=("nalmark, synthetic, 4 markers|$stream|mark" "nalmark, synthetic marked, strip|$dir/marked.264|strip")
[ -n "$unhardened" ] && cases+=("unhardened naltoggle, mode 1|$stream|1u")
for c in "${cases[@]}"; do
  IFS='|' read -r label input mode <<< "$c"
  times_cat=() times_plain=() times_scan=() times_tool=() times_ffmpeg=() times_previous=()
  peer=false
  [ "$input" = "$real" ] && $have_ffmpeg && peer=true
  case $mode in
    mark) tool=("$nalmark" "$input" "$dir/out-tool" 0:on 1000:off 2000:on 3000:latch) ;;
    mark-real) tool=("$nalmark" "$input" "$dir/out-tool" 0:on 30:off 60:on 90:latch) ;;
    keep-real) tool=("$nalmark" "$input" "$dir/out-tool" keep 30-89) ;;
    # The same pictures by display place and by time, at 25 fps.
    frames-real) tool=("$nalmark" "$input" "$dir/out-tool" keep frames:30-89) ;;
    time-real) tool=("$nalmark" --fps 25 "$input" "$dir/out-tool" keep time:1.2-3.6) ;;
    # The listing goes where the tool's output would.
    list-real) tool=(sh -c '"$1" --list "$2" > "$3"' - "$nalmark" "$input" "$dir/out-tool") ;;
    strip) tool=("$nalmark" "$input" "$dir/out-tool" strip) ;;
    1u) tool=("$unhardened" "$input" "$dir/out-tool" 1) ;;
    *) tool=("$naltoggle" "$input" "$dir/out-tool" "$mode") ;;
  esac
  for ((r = 0; r < runs; r++)); do
    timed cat sh -c 'cat "$1" > "$2"' - "$input" "$dir/out-cat"
    timed plain "$copy_floor" plain "$input" "$dir/out-plain"
    timed scan "$copy_floor" scan "$input" "$dir/out-scan"
    # nalmark's warnings go to standard error, kept out of the table.
    timed tool sh -c 'out=$1; shift; "$@" > "$out" 2> "$out.err"' - "$dir/out-listing" "${tool[@]}"
    if [ -n "$previous" ]; then
      # The same command line, with the previous build's program.
      timed previous sh -c 'out=$1; shift; "$@" > "$out" 2> "$out.err"' - "$dir/out-listing" \
        "${tool[@]/#$build\//$previous/}"
    fi
    # ffmpeg parses every unit and is far slower: three runs are enough.
    if $peer && [ "$r" -lt 3 ]; then
      timed ffmpeg ffmpeg -v error -i "$input" -c copy -bsf:v filter_units=remove_types=12 -f h264 -y "$dir/out-ffmpeg"
    fi
  done
  ffmpeg_ms=- ffmpeg_ratio=-
  if $peer; then
    ffmpeg_ms=$(ms "${times_ffmpeg[@]}")
    ffmpeg_ratio=$(for ((r = 0; r < ${#times_ffmpeg[@]}; r++)); do
      awk -v n="${times_ffmpeg[r]}" -v c="${times_cat[r]}" 'BEGIN { printf "%.4f\n", n / c }'
    done | median | awk '{ printf "%.2f", $1 }')
  fi
  printf '%-34s %6s %6s %6s %6s %7s | %5s %5s %5s %7s | %5s%s\n' "$label" \
    "$(ms "${times_cat[@]}")" "$(ms "${times_plain[@]}")" "$(ms "${times_scan[@]}")" "$(ms "${times_tool[@]}")" "$ffmpeg_ms" \
    "$(ratio plain)" "$(ratio scan)" "$(ratio tool)" "$ffmpeg_ratio" "$(ratio tool plain)" \
    "${previous:+ | $(ratio previous plain)}"
done
if [ -x /usr/bin/time ]; then
  rss=$(/usr/bin/time -f %M "$naltoggle" "$stream" "$dir/out-tool" 1 2>&1 > /dev/null | tail -n 1)
  rss_big=$(/usr/bin/time -f %M "$naltoggle" "$big" "$dir/out-tool" 0 2>&1 > /dev/null | tail -n 1)
  rss_mark=$(/usr/bin/time -f %M "$nalmark" "$big" "$dir/out-tool" 1:off 2>&1 > /dev/null | tail -n 1)
  echo "peak resident memory: naltoggle ${rss} KiB on the stream, ${rss_big} KiB on a stream with one 200 MB unit;"
  echo "  nalmark ${rss_mark} KiB on the stream with one 200 MB unit"
  for input in "$real" "$hevc"; do
    [ -s "$input" ] || continue
    rss_keep=$(/usr/bin/time -f %M "$nalmark" "$input" "$dir/out-tool" keep 30-89 2>&1 > /dev/null | tail -n 1)
    rss_frames=$(/usr/bin/time -f %M "$nalmark" "$input" "$dir/out-tool" keep frames:30-89 2>&1 > /dev/null | tail -n 1)
    echo "  nalmark keep 30-89 ${rss_keep} KiB, keep frames:30-89 ${rss_frames} KiB on $(basename "$input")"
  done
else
  echo "peak resident memory: not measured (install the Debian package 'time')"
fi
