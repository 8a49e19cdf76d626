#!/usr/bin/env bash
# Builds the fuzz targets with clang in a build of their own and runs each for a while.
#   fuzz/run.sh [SECONDS_PER_TARGET] [BUILD_DIR]
# Seeds come from small muxed files and subtitle texts made on the spot; findings land in
# BUILD_DIR/fuzz/findings-<target>.
set -euo pipefail
seconds=${1:-180}
build=${2:-/tmp/vx-fuzz}
root=$(cd "$(dirname "$0")/.." && pwd)
flags="-fsanitize=fuzzer-no-link,address -fno-omit-frame-pointer -g -O1"

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVX_FUZZ=ON \
  -DBUILD_TESTING=OFF -DVX_BUILD_BENCH=OFF -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" >/dev/null
ninja -C "$build" fuzz_mkv_text_tracks fuzz_mp4_text_tracks fuzz_subtitle_file

seeds="$build/fuzz/seeds"
mkdir -p "$seeds/mkv" "$seeds/mp4" "$seeds/subtitle"
srt="$seeds/subtitle/cues.srt"
printf '1\n00:00:01,000 --> 00:00:02,500\nHello <i>world</i> &amp; &#233;\n\n2\n00:00:03,000 --> 00:00:04,000\n{\\an8}Two\nlines\n\nmore\n' > "$srt"
printf 'WEBVTT\n\nNOTE hi\n\nid\n00:01.000 --> 00:02.000 align:start\n<b>x</b>\n\n3\n00:00:03.000 --> 00:00:04.000\ny\n' > "$seeds/subtitle/cues.vtt"
if command -v ffmpeg >/dev/null; then
  ffmpeg -nostdin -loglevel error -y -i "$srt" -c:s srt "$seeds/mkv/srt.mkv"
  ffmpeg -nostdin -loglevel error -y -i "$srt" -c:s ass "$seeds/mkv/ass.mkv"
  ffmpeg -nostdin -loglevel error -y -i "$srt" -c:s webvtt "$seeds/mkv/vtt.webm"
  ffmpeg -nostdin -loglevel error -y -i "$srt" -c:s mov_text "$seeds/mp4/text.mp4"
  ffmpeg -nostdin -loglevel error -y -i "$srt" -c:s mov_text -movflags +faststart "$seeds/mp4/faststart.mp4"
fi
if command -v mkvmerge >/dev/null; then
  # A compressed text track, so the decoding paths start from a valid frame.
  mkvmerge --quiet -o "$seeds/mkv/zlib.mkv" --compression 0:zlib "$srt" || [ $? -eq 1 ]
fi

run() {
  local target=$1 corpus=$2
  local findings="$build/fuzz/findings-$target"
  mkdir -p "$findings" "$build/fuzz/corpus-$target"
  echo "== $target for ${seconds}s"
  ASAN_OPTIONS=detect_leaks=0 "$build/fuzz/$target" "$build/fuzz/corpus-$target" "$corpus" \
    -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 -timeout=10 \
    -artifact_prefix="$findings/" -print_final_stats=1 2>&1 | tail -n 12
}
run fuzz_mkv_text_tracks "$seeds/mkv"
run fuzz_mp4_text_tracks "$seeds/mp4"
run fuzz_subtitle_file "$seeds/subtitle"
