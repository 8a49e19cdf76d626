#!/usr/bin/env bash
# What the media gateway holds in memory while peers ask for whole HLS segments and take nothing
# of them (bench/peers/paused_reader.c, built here with cc), the segments being sparse files served
# by a sendfile(2) server on loopback (bench/peers/sendfile_server.c).
#   bench/gateway_memory_bench.sh [BUILD_DIR] [PEERS] [PAUSE]
# Run "hostile": PEERS (32) peers each ask a different 60 MiB segment and take nothing for 40 s.
# Run "paused player": PEERS-1 such peers, then, once they are all waiting, a player takes 1 MiB of
# a 15 MB segment, pauses PAUSE (60) seconds and reads on.
# Prints one JSON line per run: the gateway's resident memory (VmRSS, MiB) before the peers, at its
# peak and every 5 s, the gateway's last counters, and how the readers ended. Goal: the peak stays
# under 512 MiB in both runs; the paused player gets its segment whole.
set -euo pipefail
build=${1:-build/default}
peerCount=${2:-32}
pause=${3:-60}
. "$(dirname "$0")/gateway_bench_lib.sh"
bench_setup memory curl cc
mkdir "$work/media"
segments=$((peerCount + 4))
{
  printf '#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:10\n#EXT-X-MEDIA-SEQUENCE:0\n'
  for i in $(seq 0 $((segments - 1))); do
    # Sparse: the bytes cost the machine nothing until the gateway holds them.
    truncate -s 62914560 "$work/media/seg$i.ts"
    printf '#EXTINF:10.0,\nseg%d.ts\n' "$i"
  done
  truncate -s 15549480 "$work/media/player.ts"
  printf '#EXTINF:10.0,\nplayer.ts\n#EXT-X-ENDLIST\n'
} > "$work/media/index.m3u8"

cc -O2 -o "$work/paused_reader" "$peers/paused_reader.c"
start_upstream "$work/media"

rssMiB() { awk '/^VmRSS:/ { printf "%d", $2 / 1024 }' "/proc/$1/status" 2>/dev/null || echo 0; }

# run NAME HOSTILE HOSTILE_PAUSE [PLAYER_PAUSE]: a fresh gateway, HOSTILE peers on segments of their
# own, and with PLAYER_PAUSE the player behind them; prints the run's JSON line.
run() {
  local name=$1 hostile=$2 hostilePause=$3 playerPause=${4:-} i sampler
  start_gateway --source "${base}index.m3u8" --kind index.m3u8
  mapfile -t paths < <(curl -s "$url" | grep -v '^#' | grep . | sed 's#^http://127.0.0.1:[0-9]*##')
  [ "${#paths[@]}" -ge $((hostile + 1)) ] || { echo "the rewritten playlist names too few segments" >&2; exit 1; }
  local before
  before=$(rssMiB "$gateway")
  (while kill -0 "$gateway" 2>/dev/null; do echo "$(date +%s.%N) $(rssMiB "$gateway")"; sleep 0.2; done) \
    > "$work/rss-$name" &
  sampler=$!
  local started
  started=$(date +%s.%N)
  local readers=()
  for ((i = 0; i < hostile; i++)); do
    "$work/paused_reader" "$port" "${paths[$i]}" 0 "$hostilePause" > "$work/$name-hostile-$i.json" &
    readers+=($!)
  done
  if [ -n "$playerPause" ]; then
    # The peers have all had their answers (or their turn) before the player asks.
    sleep 10
    "$work/paused_reader" "$port" "${paths[-1]}" 1048576 "$playerPause" > "$work/$name-player.json" &
    readers+=($!)
  fi
  wait "${readers[@]}"
  kill "$gateway" 2>/dev/null || true
  wait "$gateway" 2>/dev/null || true
  wait "$sampler" 2>/dev/null || true
  local whole closed stats player samples peak
  whole=$(cat "$work/$name"-hostile-*.json | grep -c '"ended":"whole"' || true)
  closed=$((hostile - whole))
  stats=$(grep '"stats"' "$work/gateway.jsonl" | tail -1)
  player=$(cat "$work/$name-player.json" 2>/dev/null || echo null)
  peak=$(awk '$2 > m { m = $2 } END { print m + 0 }' "$work/rss-$name")
  samples=$(awk -v t0="$started" '{ s = int(($1 - t0) / 5) } s >= 0 && !(s in seen) { seen[s] = 1; out = out sep $2; sep = "," }
    END { print out }' "$work/rss-$name")
  printf '{"run":"%s","hostilePeers":%d,"rssBeforeMiB":%d,"rssPeakMiB":%d,"rssEvery5sMiB":[%s],"hostileWhole":%d,"hostileCut":%d,"player":%s,"gateway":%s}\n' \
    "$name" "$hostile" "$before" "$peak" "$samples" "$whole" "$closed" "$player" "${stats:-null}"
}

run hostile "$peerCount" 40
run "paused player" $((peerCount - 1)) $((pause + 20)) "$pause"
