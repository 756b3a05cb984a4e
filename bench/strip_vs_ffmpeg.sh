#!/usr/bin/env bash
# Metadata stripping side by side, by hand: our strip through the upload
# reader (tovix-media-tool strip: 64 KiB reads, one write(2) each) against
# `ffmpeg -c copy -map_metadata -1` and against `cat`, on a generated MP4 of
# at least 400 MB. Warm cache, outputs in one tmpfs folder, the same cores,
# median of 5. Prints ratios; goals: ffmpeg/tool >= 3, cat/tool >= 0.5, and
# the planner reads under 100 KB for both layouts.
#
#   bench/strip_vs_ffmpeg.sh [build dir]   (default build/test)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/timing.sh"
build=${1:-$root/build/test}
tool=$build/bench/tovix-media-tool
[[ -x $tool ]] || { echo "build tovix-media-tool first: cmake --build $build --target tovix-media-tool" >&2; exit 1; }
for t in ffmpeg python3 cmp; do command -v $t >/dev/null || { echo "$t is needed" >&2; exit 1; }; done

fixtures=$build/bench-media
mkdir -p "$fixtures"
end=$fixtures/strip-400mb-end.mp4
fast=$fixtures/strip-400mb-faststart.mp4
if [[ ! -s $end ]]; then
  echo "[bench] making $end (once)" >&2
  ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=size=1920x1080:rate=30:duration=90 \
    -f lavfi -i sine=frequency=440:sample_rate=48000:duration=90 \
    -c:v libx264 -preset ultrafast -b:v 56M -maxrate 56M -bufsize 112M -g 60 -pix_fmt yuv420p \
    -c:a aac -b:a 128k -metadata title=benchmark -metadata location=+48.8577+002.2950/ "$end.tmp.mp4"
  mv "$end.tmp.mp4" "$end"
fi
if [[ ! -s $fast ]]; then
  ffmpeg -v error -nostdin -y -i "$end" -map 0 -c copy -movflags +faststart "$fast.tmp.mp4"
  mv "$fast.tmp.mp4" "$fast"
fi
size=$(stat -c %s "$end")
((size >= 400000000)) || { echo "fixture is only $size bytes" >&2; exit 1; }

out=$(mktemp -d /dev/shm/strip-bench-XXXXXX)
trap 'rm -rf "$out"' EXIT
cores=${BENCH_CORES:-0}

# Median wall time of 5 runs, in seconds.
median() { median_wall_time 5 "$cores" "$@"; }

cat "$end" >/dev/null # warm the cache
t_tool=$(median "$tool" strip "$end" "$out/tool.mp4")
t_ffmpeg=$(median ffmpeg -v error -nostdin -y -i "$end" -map 0 -c copy -map_metadata -1 "$out/ffmpeg.mp4")
t_cat=$(median sh -c "cat '$end' > '$out/cat.mp4'")

export TOVIX_MEDIA_TOOL_TIME=3800000000
"$tool" strip "$end" "$out/tool.mp4"
"$tool" strip-bytes "$end" "$out/bytes.mp4"
cmp "$out/tool.mp4" "$out/bytes.mp4" && same=yes || same=no
unset TOVIX_MEDIA_TOOL_TIME

plan_end=$("$tool" plan "$end")
plan_fast=$("$tool" plan "$fast")

echo "file: $size bytes on core(s) $cores, medians of 5"
echo "tool strip:   ${t_tool} s"
echo "ffmpeg copy:  ${t_ffmpeg} s"
echo "cat:          ${t_cat} s"
awk -v f="$t_ffmpeg" -v t="$t_tool" -v c="$t_cat" 'BEGIN {
  printf "ffmpeg/tool = %.2f (goal >= 3)\n", f / t
  printf "cat/tool    = %.2f (goal >= 0.5)\n", c / t
}'
echo "planner, moov at end: $plan_end"
echo "planner, faststart:   $plan_fast"
echo "reader output equals strip_mp4_bytes: $same"
