#!/usr/bin/env bash
# Peers that ask the media gateway for a range of one whole HLS segment it already keeps and
# never read, while a client asks its health check every 250 ms. The segment is a sparse 64 MiB
# file (the largest the gateway takes) served by a sendfile(2) server on loopback; it is read whole
# once, so the cache keeps it, then PEERS connections each ask "Range: bytes=1-" of it at once and
# hold it HOLD (20) seconds without reading a byte.
#   bench/gateway_range_bench.sh [BUILD_DIR] [HOLD] [PEERS…]   (PEERS: 8 32 by default)
# Prints one JSON line per count of peers: the gateway's resident memory (VmRSS, MiB) before the
# peers and at its peak, the slowest health answer (s) and how many took over a second, and the
# gateway's last counters. Goal: under 512 MiB, every health answer within a second.
set -euo pipefail
build=${1:-build/default}
hold=${2:-20}
shift $(($# > 2 ? 2 : $#))
counts=("$@")
[ "${#counts[@]}" -gt 0 ] || counts=(8 32)
. "$(dirname "$0")/gateway_bench_lib.sh"
bench_setup range curl cc
mkdir "$work/media"
truncate -s 67108864 "$work/media/seg0.ts"
printf '#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:10\n#EXTINF:10.0,\nseg0.ts\n#EXT-X-ENDLIST\n' \
  > "$work/media/index.m3u8"
start_upstream "$work/media"

rssMiB() { awk '/^VmRSS:/ { printf "%d", $2 / 1024 }' "/proc/$1/status" 2>/dev/null || echo 0; }

run() {
  local peers=$1 i path before sampler prober peak slowest late stats
  start_gateway --source "${base}index.m3u8" --kind index.m3u8
  path=$(curl -s "$url" | grep -v '^#' | grep . | head -1 | sed 's#^http://127.0.0.1:[0-9]*##')
  curl -s -o /dev/null "http://127.0.0.1:$port$path"
  before=$(rssMiB "$gateway")
  (while kill -0 "$gateway" 2>/dev/null; do rssMiB "$gateway"; echo; sleep 0.1; done) > "$work/rss-$peers" &
  sampler=$!
  (while kill -0 "$gateway" 2>/dev/null; do
     taken=$(curl -s -o /dev/null --max-time 10 -w '%{time_total}' "http://127.0.0.1:$port/$secret/alive") || taken=10
     echo "$taken"
     sleep 0.25
   done) > "$work/probes-$peers" &
  prober=$!
  sleep 1
  # Each peer: a connection of bash's own that sends its request and is never read from.
  local fds=()
  for ((i = 0; i < peers; i++)); do
    exec {fd}<>"/dev/tcp/127.0.0.1/$port"
    printf 'GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=1-\r\n\r\n' "$path" >&"$fd"
    fds+=("$fd")
  done
  sleep "$hold"
  for fd in "${fds[@]}"; do exec {fd}>&-; done
  sleep 1.5
  kill "$prober" 2>/dev/null || true
  wait "$prober" 2>/dev/null || true
  kill "$gateway" 2>/dev/null || true
  wait "$gateway" 2>/dev/null || true
  wait "$sampler" 2>/dev/null || true
  peak=$(awk '$1 > m { m = $1 } END { print m + 0 }' "$work/rss-$peers")
  slowest=$(awk '$1 > m { m = $1 } END { printf "%.3f", m + 0 }' "$work/probes-$peers")
  late=$(awk '$1 > 1 { n++ } END { print n + 0 }' "$work/probes-$peers")
  stats=$(grep '"stats"' "$work/gateway.jsonl" | tail -1)
  printf '{"peers":%d,"rssBeforeMiB":%d,"rssPeakMiB":%d,"slowestHealthS":%s,"healthOver1s":%d,"probes":%d,"gateway":%s}\n' \
    "$peers" "$before" "$peak" "$slowest" "$late" "$(wc -l < "$work/probes-$peers")" "${stats:-null}"
}

for peers in "${counts[@]}"; do run "$peers"; done
