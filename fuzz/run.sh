#!/usr/bin/env bash
# Builds the fuzz targets with clang in a build of their own and runs each for a while.
#   fuzz/run.sh [SECONDS_PER_TARGET] [BUILD_DIR] [TARGET...]
# With TARGETs named (e.g. fuzz_hls_playlist) only those run.
# Seeds come from small muxed files and subtitle texts made on the spot; findings land in
# BUILD_DIR/fuzz/findings-<target>, each named by its kind (fuzz/run_target.sh runs one target).
set -euo pipefail
seconds=${1:-180}
build=${2:-/tmp/vx-fuzz}
only=" ${*:3} "
root=$(cd "$(dirname "$0")/.." && pwd)
# Signed overflow aborts like a memory fault: a size or time read from a file must never wrap.
flags="-fsanitize=fuzzer-no-link,address,signed-integer-overflow -fno-sanitize-recover=signed-integer-overflow"
flags="$flags -fno-omit-frame-pointer -g -O1"

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVX_FUZZ=ON \
  -DBUILD_TESTING=OFF -DVX_BUILD_BENCH=OFF -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" >/dev/null
ninja -C "$build" ${CMAKE_BUILD_PARALLEL_LEVEL:+-j"$CMAKE_BUILD_PARALLEL_LEVEL"} fuzz_mkv_text_tracks fuzz_mp4_text_tracks fuzz_subtitle_file fuzz_hls_playlist \
  fuzz_vtt_segment fuzz_fmp4_cursor

seeds="$build/fuzz/seeds"
mkdir -p "$seeds/mkv" "$seeds/mp4" "$seeds/subtitle" "$seeds/hls" "$seeds/vtt" "$seeds/fmp4"
srt="$seeds/subtitle/cues.srt"
printf '1\n00:00:01,000 --> 00:00:02,500\nHello <i>world</i> &amp; &#233;\n\n2\n00:00:03,000 --> 00:00:04,000\n{\\an8}Two\nlines\n\nmore\n' > "$srt"
printf 'WEBVTT\n\nNOTE hi\n\nid\n00:01.000 --> 00:02.000 align:start\n<b>x</b>\n\n3\n00:00:03.000 --> 00:00:04.000\ny\n' > "$seeds/subtitle/cues.vtt"
hls="$seeds/hls"
printf '#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID="a",NAME="en, main",DEFAULT=YES,URI="en.m3u8"\n#EXT-X-STREAM-INF:BANDWIDTH=800000,AUDIO="a"\nhi.m3u8\n#EXT-X-STREAM-INF:BANDWIDTH=400000\nhttp://127.0.0.1:9/x/y/z\n' > "$hls/master.m3u8"
printf '\xef\xbb\xbf#EXTM3U\r\n#EXT-X-MAP:URI="init.mp4",BYTERANGE="700@0"\r\n#EXTINF:4.5,\r\n#EXT-X-BYTERANGE:1000@700\r\nall.mp4\r\n#EXTINF:4,\r\n#EXT-X-BYTERANGE:1000\r\nall.mp4\r\n#EXT-X-DISCONTINUITY\r\n#EXTINF:16,\r\nx.mp4\r\n#EXT-X-ENDLIST\r\n' > "$hls/ranges.m3u8"
printf '#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI="k.bin",IV=0x1\n#EXTINF:.5e1,t\n../s.ts#f\n#EXT-X-I-FRAMES-ONLY\n#EXTINF:abc\nhttp://u:p@h/s.ts\n' > "$hls/key.m3u8"
# Attribute lists written the ways a lenient reader still takes: spaces, tabs, unquoted and open
# quotes, lower case, doubled names, escapes, every tag that carries an address, and a value
# that holds "uri=" without naming an address.
printf '#EXTM3U\n#EXT-X-KEY:METHOD=AES-128, URI="http://127.0.0.1/k"\n#EXT-X-MAP:URI=http://10.0.0.1/i.mp4,BYTERANGE=1@0\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID="a",\tURI ="http://10.0.0.2/a.m3u8\n#EXT-X-SESSION-KEY:METHOD=AES-128,uri="k"URI="//10.1.1.1/k"\n#EXT-X-KEY:IV="\\",URI="http://10.0.0.1/k"\n#EXT-X-PRELOAD-HINT:TYPE=PART,URI="p.mp4"\n#EXT-X-PART:DURATION=1,URI=p1.mp4\n#EXT-X-RENDITION-REPORT:URI="../r.m3u8",LAST-MSN=1\n#EXT-X-SESSION-DATA:DATA-ID="d",URI="d.json"\n#EXT-X-CONTENT-STEERING:SERVER-URI="s.json"\n#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=1,URI="if.m3u8"\n#EXT-X-DATERANGE:ID="beacon",START-DATE="2026-01-01T00:00:00Z",X-COM-EXAMPLE-BEACON="https://b.example/px?redirect_uri=x"\n  #EXT-X-STREAM-INF:BANDWIDTH=2,AUDIO="a"\nv.m3u8\n#EXTINF:1,URI=x\n s.ts\n' > "$hls/attributes.m3u8"
printf 'WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:900000,LOCAL:00:00:00.000\nKind: captions\n\n00:01.000 --> 00:02.000\nA <b>b</b>\n\n00:01:03.000 --> 00:01:04.000 align:start\nc\n' > "$seeds/vtt/map.vtt"
printf '\xef\xbb\xbfWEBVTT\r\nX-TIMESTAMP-MAP=LOCAL:01:00.500,MPEGTS:183000\r\n\r\nNOTE x\r\n\r\n00:00.000 --> 00:00.500\r\nd\r\n' > "$seeds/vtt/crlf.vtt"
if command -v ffmpeg >/dev/null; then
  # Small fragmented files: audio alone and after a video traf, in 0.2 s fragments.
  ffmpeg -nostdin -loglevel error -y -f lavfi -i "sine=frequency=440:sample_rate=8000:duration=3" -c:a aac -b:a 16k \
    -movflags frag_keyframe+empty_moov+default_base_moof -frag_duration 200000 "$seeds/fmp4/audio.mp4"
  ffmpeg -nostdin -loglevel error -y -f lavfi -i "testsrc2=size=16x16:rate=5:duration=2" \
    -f lavfi -i "sine=frequency=440:sample_rate=8000:duration=2" -map 0:v -map 1:a -c:v libx264 -g 5 -c:a aac -b:a 16k \
    -movflags frag_keyframe+empty_moov+default_base_moof -frag_duration 200000 "$seeds/fmp4/av.mp4"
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
  mkdir -p "$build/fuzz/corpus-$target"
  echo "== $target for ${seconds}s"
  # A time-out is a finding like a crash: an input the reader never finishes with. Every target
  # runs even after an earlier one found something, and the run fails at the end naming each
  # finding by its kind.
  local report line
  report=$("$root/fuzz/run_target.sh" "$build/fuzz/$target" "$seconds" "$build/fuzz/findings-$target" \
    "$build/fuzz/$target.log" "$build/fuzz/corpus-$target" "$corpus") || true
  printf '%s\n' "$report"
  while IFS= read -r line; do
    failed+=("$target: ${line#finding: }")
  done < <(grep '^finding: ' <<<"$report")
}
failed=()
run fuzz_mkv_text_tracks "$seeds/mkv"
run fuzz_mp4_text_tracks "$seeds/mp4"
run fuzz_subtitle_file "$seeds/subtitle"
run fuzz_hls_playlist "$seeds/hls"
run fuzz_vtt_segment "$seeds/vtt"
run fuzz_fmp4_cursor "$seeds/fmp4"
if [ ${#failed[@]} -gt 0 ]; then
  printf 'fuzz: FAILED %s\n' "${failed[@]}" >&2
  exit 1
fi
echo "fuzz: no findings"
