#!/usr/bin/env bash
# Peers that ask the media gateway for ranges of ranged media whose blocks it already keeps, and
# never read. The media is a sparse 64 MiB file served by a sendfile(2) server on loopback, read
# through `vxdev gateway --block-kib BLOCK` once whole, so the cache keeps its blocks; then PEERS
# (32) connections ask "Range: bytes=k-" of it, k = 1…PEERS, each a range that starts inside the
# first block, hold HOLD (20) seconds without reading a byte, and leave.
#   bench/gateway_blocks_bench.sh [BUILD_DIR] [HOLD] [BLOCK_KIB…]   (BLOCK_KIB: 16384 2048 by default)
# Prints one JSON line per block size: the gateway's resident memory (VmRSS, MiB) before the peers,
# at its peak, and 2 s and 5 s after the peers left, and the gateway's last counters.
# Goal: under 512 MiB at the peak, and back within 128 MiB of the start after the peers left.
set -euo pipefail
build=${1:-build/default}
hold=${2:-20}
shift $(($# > 2 ? 2 : $#))
blocks=("$@")
[ "${#blocks[@]}" -gt 0 ] || blocks=(16384 2048)
readers=${PEERS:-32}
. "$(dirname "$0")/gateway_bench_lib.sh"
bench_setup blocks curl cc
mkdir "$work/media"
truncate -s 67108864 "$work/media/media.bin"
start_upstream "$work/media"

rssMiB() { awk '/^VmRSS:/ { printf "%d", $2 / 1024 }' "/proc/$1/status" 2>/dev/null || echo 0; }

run() {
  local block=$1 i path before sampler peak after2 after5 stats
  start_gateway --source "${base}media.bin" --block-kib "$block"
  curl -s -o /dev/null "$url"
  path=${url#http://127.0.0.1:$port}
  sleep 1
  before=$(rssMiB "$gateway")
  (while kill -0 "$gateway" 2>/dev/null; do rssMiB "$gateway"; echo; sleep 0.1; done) > "$work/rss-$block" &
  sampler=$!
  # Each peer: a connection of bash's own that sends its request and is never read from.
  local fds=()
  for ((i = 1; i <= readers; i++)); do
    exec {fd}<>"/dev/tcp/127.0.0.1/$port"
    printf 'GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=%d-\r\n\r\n' "$path" "$i" >&"$fd"
    fds+=("$fd")
  done
  sleep "$hold"
  for fd in "${fds[@]}"; do exec {fd}>&-; done
  sleep 2
  after2=$(rssMiB "$gateway")
  sleep 3
  after5=$(rssMiB "$gateway")
  kill "$gateway" 2>/dev/null || true
  wait "$gateway" 2>/dev/null || true
  wait "$sampler" 2>/dev/null || true
  peak=$(awk '$1 > m { m = $1 } END { print m + 0 }' "$work/rss-$block")
  stats=$(grep '"stats"' "$work/gateway.jsonl" | tail -1)
  printf '{"blockKiB":%d,"peers":%d,"rssBeforeMiB":%d,"rssPeakMiB":%d,"rss2sAfterMiB":%d,"rss5sAfterMiB":%d,"gateway":%s}\n' \
    "$block" "$readers" "$before" "$peak" "$after2" "$after5" "${stats:-null}"
}

for block in "${blocks[@]}"; do run "$block"; done
