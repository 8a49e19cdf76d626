#!/usr/bin/env bash
# libmpv's player (the mpv command) plays an HLS stream of 10 s segments of about 15 MB through
# the media gateway with the application's cache options (32 MiB of demuxer bytes, 90 s of cache,
# 60 s read ahead), pauses PAUSE seconds (30 by default) at 4 s, then plays on to the end. The
# stream is made here with ffmpeg and served by a sendfile(2) server on loopback
# (bench/peers/sendfile_server.c). Prints one JSON object: the segments that ended early, and
# the run's seconds against the stream's length and the pause (a segment cut short is skipped).
#   bench/gateway_mpv_pause_bench.sh [BUILD_DIR] [PAUSE]
# Goal: no segment ends early, and the whole stream is played.
set -euo pipefail
build=${1:-build/default}
pause=${2:-30}
peers=$(cd "$(dirname "$0")/peers" && pwd)
vxdev="$build/bin/vxdev"
[ -x "$vxdev" ] || vxdev="$build/tools/vxdev/vxdev"
[ -x "$vxdev" ] || { echo "$vxdev missing: build vxdev" >&2; exit 1; }
for tool in mpv ffmpeg cc bc; do
  command -v "$tool" >/dev/null || { echo "$tool missing" >&2; exit 1; }
done

work=$(mktemp -d /tmp/vx-mpv-pause-bench.XXXXXX)
pids=()
cleanup() { for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT
mkdir "$work/media"
# 40 s at a constant 12 Mbit/s: four segments of about 15 MB.
ffmpeg -loglevel error -f lavfi -i "testsrc2=size=1280x720:rate=25" -t 40 -c:v libx264 -preset ultrafast \
  -b:v 12M -minrate 12M -maxrate 12M -bufsize 4M -x264-params nal-hrd=cbr -g 50 \
  -f hls -hls_time 10 -hls_list_size 0 -hls_segment_filename "$work/media/seg%d.ts" "$work/media/index.m3u8"

cc -O2 -o "$work/sendfile_server" "$peers/sendfile_server.c"
"$work/sendfile_server" "$work/media" > "$work/upstream.json" &
pids+=($!)
for _ in $(seq 100); do grep -q baseUrl "$work/upstream.json" 2>/dev/null && break; sleep 0.1; done
base=$(sed -n 's/.*"baseUrl": "\([^"]*\)".*/\1/p' "$work/upstream.json")
"$vxdev" gateway --source "${base}index.m3u8" --kind index.m3u8 > "$work/gateway.jsonl" &
pids+=($!)
for _ in $(seq 100); do grep -q '"url"' "$work/gateway.jsonl" 2>/dev/null && break; sleep 0.1; done
url=$(sed -n 's/.*"url":"\([^"]*\)".*/\1/p' "$work/gateway.jsonl" | head -1)
[ -n "$url" ] || { echo "the gateway printed no URL" >&2; exit 1; }

cat > "$work/pause.lua" <<LUA
local paused = false
mp.observe_property("time-pos", "number", function(_, t)
    if t and t >= 4 and not paused then
        paused = true
        mp.set_property_bool("pause", true)
        mp.add_timeout($pause, function() mp.set_property_bool("pause", false) end)
    end
end)
LUA
start=$(date +%s.%N)
mpv --no-config --vo=null --ao=null --cache=yes --demuxer-max-bytes=32MiB --cache-secs=90 \
  --demuxer-readahead-secs=60 --script="$work/pause.lua" "$url" > "$work/mpv.log" 2>&1 || true
end=$(date +%s.%N)
early=$(grep -c "ends prematurely" "$work/mpv.log" || true)
length=$(awk -F: '/^#EXTINF/ { sum += $2 } END { print sum }' "$work/media/index.m3u8")
# A segment cut short is skipped: the run ends that much sooner than the stream and the pause.
printf '{"pauseSeconds":%s,"segmentsEndedEarly":%s,"runSeconds":%.1f,"streamAndPauseSeconds":%s}\n' \
  "$pause" "$early" "$(echo "$end - $start" | bc -l)" "$(echo "$length + $pause" | bc -l)"
