#!/usr/bin/env bash
# Builds the fuzz targets with clang in a build of their own and runs each for a while.
#   fuzz/run.sh [SECONDS_PER_TARGET] [BUILD_DIR] [TARGET...]
# With TARGETs named (e.g. fuzz_hls_playlist) only those run.
# Seeds come from small muxed files and subtitle texts made on the spot; findings land in
# BUILD_DIR/fuzz/findings-<target>.
set -euo pipefail
seconds=${1:-180}
build=${2:-/tmp/vx-fuzz}
only=" ${*:3} "
root=$(cd "$(dirname "$0")/.." && pwd)
flags="-fsanitize=fuzzer-no-link,address -fno-omit-frame-pointer -g -O1"

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVX_FUZZ=ON \
  -DBUILD_TESTING=OFF -DVX_BUILD_BENCH=OFF -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" >/dev/null
ninja -C "$build" ${CMAKE_BUILD_PARALLEL_LEVEL:+-j"$CMAKE_BUILD_PARALLEL_LEVEL"} fuzz_mkv_text_tracks fuzz_mp4_text_tracks fuzz_subtitle_file fuzz_hls_playlist

seeds="$build/fuzz/seeds"
mkdir -p "$seeds/mkv" "$seeds/mp4" "$seeds/subtitle" "$seeds/hls"
srt="$seeds/subtitle/cues.srt"
printf '1\n00:00:01,000 --> 00:00:02,500\nHello <i>world</i> &amp; &#233;\n\n2\n00:00:03,000 --> 00:00:04,000\n{\\an8}Two\nlines\n\nmore\n' > "$srt"
printf 'WEBVTT\n\nNOTE hi\n\nid\n00:01.000 --> 00:02.000 align:start\n<b>x</b>\n\n3\n00:00:03.000 --> 00:00:04.000\ny\n' > "$seeds/subtitle/cues.vtt"
hls="$seeds/hls"
printf '#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID="a",NAME="en, main",DEFAULT=YES,URI="en.m3u8"\n#EXT-X-STREAM-INF:BANDWIDTH=800000,AUDIO="a"\nhi.m3u8\n#EXT-X-STREAM-INF:BANDWIDTH=400000\nhttp://127.0.0.1:9/x/y/z\n' > "$hls/master.m3u8"
printf '\xef\xbb\xbf#EXTM3U\r\n#EXT-X-MAP:URI="init.mp4",BYTERANGE="700@0"\r\n#EXTINF:4.5,\r\n#EXT-X-BYTERANGE:1000@700\r\nall.mp4\r\n#EXTINF:4,\r\n#EXT-X-BYTERANGE:1000\r\nall.mp4\r\n#EXT-X-DISCONTINUITY\r\n#EXTINF:16,\r\nx.mp4\r\n#EXT-X-ENDLIST\r\n' > "$hls/ranges.m3u8"
printf '#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI="k.bin",IV=0x1\n#EXTINF:.5e1,t\n../s.ts#f\n#EXT-X-I-FRAMES-ONLY\n#EXTINF:abc\nhttp://u:p@h/s.ts\n' > "$hls/key.m3u8"
if command -v ffmpeg >/dev/null; then
  ffmpeg -nostdin -loglevel error -y -f lavfi -i "testsrc2=size=32x18:rate=5:duration=6" -c:v libx264 -g 5 \
    -f hls -hls_time 1 -hls_playlist_type vod -hls_segment_filename "$build/fuzz/seg_%d.ts" "$hls/ffmpeg.m3u8"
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
  if [ "$only" != "  " ] && [[ "$only" != *" $target "* ]]; then return 0; fi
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
run fuzz_hls_playlist "$seeds/hls"
