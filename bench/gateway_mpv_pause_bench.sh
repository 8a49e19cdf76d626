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
. "$(dirname "$0")/gateway_bench_lib.sh"
bench_setup mpv-pause mpv ffmpeg cc bc
mkdir "$work/media"
# 40 s at a constant 12 Mbit/s: four segments of about 15 MB.
ffmpeg -loglevel error -f lavfi -i "testsrc2=size=1280x720:rate=25" -t 40 -c:v libx264 -preset ultrafast \
  -b:v 12M -minrate 12M -maxrate 12M -bufsize 4M -x264-params nal-hrd=cbr -g 50 \
  -f hls -hls_time 10 -hls_list_size 0 -hls_segment_filename "$work/media/seg%d.ts" "$work/media/index.m3u8"

start_upstream "$work/media"
start_gateway --source "${base}index.m3u8" --kind index.m3u8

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
