#!/usr/bin/env bash
# Photo sanitising side by side, by hand: our decode and re-encode
# (tovix-media-tool sanitize: JPEG decode, Lanczos3 to 2048 x 1536, JPEG at
# quality 92) against ImageMagick's `convert -resize 2048x2048 -strip
# -quality 92` on a generated 4000 x 3000 photo-like JPEG (quality 92). Warm
# cache, outputs in one tmpfs folder, the same two cores for both (both may
# use threads: ImageMagick through OpenMP), median of 7. Prints the ratio;
# goal: convert/tool >= 1.
#
#   bench/photo_vs_convert.sh [build dir]   (default build/test)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/timing.sh"
build=${1:-$root/build/test}
tool=$build/bench/tovix-media-tool
[[ -x $tool ]] || { echo "build tovix-media-tool first: cmake --build $build --target tovix-media-tool" >&2; exit 1; }
for t in ffmpeg convert identify taskset; do command -v $t >/dev/null || { echo "$t is needed" >&2; exit 1; }; done

fixtures=$build/bench-media
mkdir -p "$fixtures"
photo=$fixtures/photo-4000x3000.jpg
if [[ ! -s $photo ]]; then
  echo "[bench] making $photo (once)" >&2
  # Test card with grain: smooth areas, edges and noise like a camera's.
  ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=size=4000x3000:rate=1 -vf noise=alls=12:allf=u -frames:v 1 "$fixtures/photo.png"
  convert "$fixtures/photo.png" -quality 92 "$photo.tmp.jpg"
  rm -f "$fixtures/photo.png"
  mv "$photo.tmp.jpg" "$photo"
fi

out=$(mktemp -d /dev/shm/photo-bench-XXXXXX)
trap 'rm -rf "$out"' EXIT
cores=${BENCH_CORES:-0,1}

# Median wall time of 7 runs, in seconds.
median() { median_wall_time 7 "$cores" "$@"; }

cat "$photo" >/dev/null # warm the cache
taskset -c "$cores" "$tool" sanitize "$photo" "$out/tool.jpg" # and the libraries
t_tool=$(median "$tool" sanitize "$photo" "$out/tool.jpg")
t_convert=$(median convert "$photo" -resize 2048x2048 -strip -quality 92 "$out/convert.jpg")

size_tool=$(identify -format '%wx%h' "$out/tool.jpg")
size_convert=$(identify -format '%wx%h' "$out/convert.jpg")
[[ $size_tool == 2048x1536 && $size_convert == 2048x1536 ]] || { echo "unexpected sizes: ours $size_tool, convert $size_convert" >&2; exit 1; }

echo "cores $cores, $(stat -c %s "$photo") byte input, medians of 7"
echo "ours    ${t_tool} s  ($(stat -c %s "$out/tool.jpg") bytes)"
echo "convert ${t_convert} s  ($(stat -c %s "$out/convert.jpg") bytes)"
awk -v a="$t_convert" -v b="$t_tool" 'BEGIN { printf "convert/ours %.2fx (goal >= 1)\n", a / b }'
