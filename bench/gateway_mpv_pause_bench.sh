#!/usr/bin/env bash
# libmpv's player (the mpv command) plays an HLS stream of 10 s segments of about 15 MB through
# the media gateway with the application's cache options (32 MiB of demuxer bytes, 90 s of cache,
# 60 s read ahead), pauses PAUSE seconds (30 by default) at 4 s, then plays on, to the end or for
# PLAY seconds of the stream (all by default). With PEERS, that many peers that never read
# (bench/peers/paused_reader.c) ask 5 s into the pause for the last PEERS segments, one each, and
# hold on until the run ends. The stream is made here with ffmpeg and served by a sendfile(2)
# server on loopback (bench/peers/sendfile_server.c). Prints one JSON object: the segments that
# ended early, the run's seconds against the stream played and the pause (a segment cut short is
# skipped), and the gateway's last counters.
#   bench/gateway_mpv_pause_bench.sh [BUILD_DIR] [PAUSE] [SEGMENTS] [PEERS] [PLAY]
# A long pause beside many never-reading peers: 60 36 20 100. Goal: no segment ends early, and
# all that was asked is played.
set -euo pipefail
build=${1:-build/default}
pause=${2:-30}
segments=${3:-4}
peerCount=${4:-0}
play=${5:-}
# PEER_TAKE (6th argument, 0 by default): bytes of its body each peer reads before it stops (1: the
# head and one byte); with it the peers ask as soon as the player plays, before its pause. READS
# (7th, 0): another client reads that many segments whole, one after another, 5 s into the pause,
# from the 11th segment on.
peerTake=${6:-0}
reads=${7:-0}
. "$(dirname "$0")/gateway_bench_lib.sh"
bench_setup mpv-pause mpv ffmpeg cc bc curl
mkdir "$work/media"
# A constant 12 Mbit/s: segments of about 15 MB.
ffmpeg -loglevel error -f lavfi -i "testsrc2=size=640x360:rate=25" -t $((segments * 10)) -c:v libx264 \
  -preset ultrafast -b:v 12M -minrate 12M -maxrate 12M -bufsize 4M -x264-params nal-hrd=cbr -g 50 \
  -f hls -hls_time 10 -hls_list_size 0 -hls_segment_filename "$work/media/seg%d.ts" "$work/media/index.m3u8"

cc -O2 -o "$work/paused_reader" "$peers/paused_reader.c"
start_upstream "$work/media"
start_gateway --source "${base}index.m3u8" --kind index.m3u8
mapfile -t paths < <(curl -s "$url" | grep -v '^#' | grep . | sed 's#^http://127.0.0.1:[0-9]*##')

cat > "$work/pause.lua" <<LUA
local paused = false
mp.observe_property("time-pos", "number", function(_, t)
    if t and t >= 4 and not paused then
        paused = true
        mp.set_property_bool("pause", true)
        mp.add_timeout($pause, function() mp.set_property_bool("pause", false) end)
        local f = io.open("$work/paused", "w")
        f:close()
    end
end)
LUA
# The peers, 5 s into the pause (or, with PEER_TAKE, 1 s after the player starts), each on a
# segment of its own from the end of the stream; then the reading client.
(
  if [ "$peerTake" -gt 0 ]; then
    sleep 1
  else
    for _ in $(seq 600); do [ -e "$work/paused" ] && break; sleep 0.1; done
    sleep 5
  fi
  for ((i = 0; i < peerCount; i++)); do
    "$work/paused_reader" "$port" "${paths[$((${#paths[@]} - 1 - i))]}" "$peerTake" $((pause + 60)) > /dev/null &
    echo $! >> "$work/peers"
  done
  [ "$reads" -gt 0 ] || exit 0
  for _ in $(seq 600); do [ -e "$work/paused" ] && break; sleep 0.1; done
  sleep 5
  for ((i = 10; i < 10 + reads; i++)); do
    curl -s -o /dev/null "http://127.0.0.1:$port${paths[$i]}"
  done
) &
pids+=($!)
end=()
[ -z "$play" ] || end=(--end="$play")
start=$(date +%s.%N)
mpv --no-config --vo=null --ao=null --cache=yes --demuxer-max-bytes=32MiB --cache-secs=90 \
  --demuxer-readahead-secs=60 "${end[@]}" --script="$work/pause.lua" "$url" > "$work/mpv.log" 2>&1 || true
finish=$(date +%s.%N)
[ ! -e "$work/peers" ] || while read -r peer; do kill "$peer" 2>/dev/null || true; done < "$work/peers"
kill "$gateway" 2>/dev/null || true
wait "$gateway" 2>/dev/null || true
early=$(grep -c "ends prematurely" "$work/mpv.log" || true)
length=$(awk -F: '/^#EXTINF/ { sum += $2 } END { print sum }' "$work/media/index.m3u8")
[ -z "$play" ] || length=$play
stats=$(grep '"stats"' "$work/gateway.jsonl" | tail -1)
# A segment cut short is skipped: the run ends that much sooner than the stream and the pause.
printf '{"pauseSeconds":%s,"segments":%s,"peers":%s,"segmentsEndedEarly":%s,"runSeconds":%.1f,"streamAndPauseSeconds":%s,"gateway":%s}\n' \
  "$pause" "$segments" "$peerCount" "$early" "$(echo "$finish - $start" | bc -l)" "$(echo "$length + $pause" | bc -l)" \
  "${stats:-null}"
