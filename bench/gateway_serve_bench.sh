#!/usr/bin/env bash
# Serving a 200 MiB file through the media gateway to curl on loopback, against the fair peers in
# the same run: curl reading the file straight from a sendfile(2) server, and curl reading it
# through a plain byte relay in front of that server (bench/peers/*.c, built here with cc). The
# gateway fetches from the same sendfile server. Also the gateway's peak memory, once with the
# default block cache (256 MiB) and once with a cache of 8 MiB, which shows what a response
# itself holds (about one block, 2 MiB by default) next to the 8 MiB of block buffers the gateway
# keeps faulted in ahead of need while blocks stream.
#   bench/gateway_serve_bench.sh [BUILD_DIR]
# Prints one JSON line per measurement, then the gateway's speed as a share of the relay's next to
# the goal, with the load average the run saw.
set -euo pipefail
build=${1:-build/default}
. "$(dirname "$0")/gateway_bench_lib.sh"
bench_setup gateway curl cc bc
head -c $((200 * 1024 * 1024)) /dev/urandom > "$work/big.bin"

cc -O2 -o "$work/byte_relay" "$peers/byte_relay.c"
start_upstream "$work"
source="${base}big.bin"
upstream_port=$(echo "$base" | sed -n 's/.*:\([0-9]*\)\/$/\1/p')
"$work/byte_relay" "$upstream_port" > "$work/relay.json" &
pids+=($!)
for _ in $(seq 100); do grep -q port "$work/relay.json" 2>/dev/null && break; sleep 0.1; done
relay_port=$(sed -n 's/.*"port": \([0-9]*\).*/\1/p' "$work/relay.json")

peak_kib() { awk '/VmHWM/ { print $2 }' "/proc/$1/status"; }
# Seconds and bytes per second of one download.
fetch() { curl -s -o /dev/null -w '%{time_total} %{speed_download} %{size_download}\n' "$1"; }

run_gateway() {
  local label=$1; shift
  "$vxdev" gateway --source "$source" --kind media "$@" > "$work/gateway-$label.jsonl" &
  local pid=$!
  pids+=($pid)
  for _ in $(seq 100); do grep -q '"url"' "$work/gateway-$label.jsonl" 2>/dev/null && break; sleep 0.1; done
  local url
  url=$(sed -n 's/.*"url":"\([^"]*\)".*/\1/p' "$work/gateway-$label.jsonl" | head -1)
  local before
  before=$(peak_kib "$pid")
  read -r seconds speed size < <(fetch "$url")
  local peak
  peak=$(peak_kib "$pid")
  printf '{"path":"gateway","cache":"%s","seconds":%s,"MiBps":%.1f,"bytes":%s,"idleRssKiB":%s,"peakRssKiB":%s}\n' \
    "$label" "$seconds" "$(echo "$speed / 1048576" | bc -l)" "$size" "$before" "$peak"
  # The first fetch with the default cache is the figure set against the relay. A second fetch
  # of it comes from the cache alone: the serving side without the upstream fetch.
  if [ "$label" = default ]; then
    gateway_speed=$speed
    read -r seconds speed size < <(fetch "$url")
    printf '{"path":"gateway","cache":"default","fetch":"again","seconds":%s,"MiBps":%.1f,"bytes":%s}\n' \
      "$seconds" "$(echo "$speed / 1048576" | bc -l)" "$size"
  fi
  kill "$pid"
}

mibps() { echo "$1 / 1048576" | bc -l; }
cat "$work/big.bin" > /dev/null
read -r seconds speed size < <(fetch "$source")
printf '{"path":"direct","seconds":%s,"MiBps":%.1f,"bytes":%s}\n' "$seconds" "$(mibps "$speed")" "$size"
read -r seconds relay_speed size < <(fetch "http://127.0.0.1:${relay_port}/big.bin")
printf '{"path":"relay","seconds":%s,"MiBps":%.1f,"bytes":%s}\n' "$seconds" "$(mibps "$relay_speed")" "$size"
run_gateway default
run_gateway small --cache-mib 8
# The machine's load beside the ratio: the peers and the gateway share its cores with whatever else runs.
printf '{"gatewayVsRelay":%.2f,"goal":0.5,"loadAverage":"%s"}\n' "$(echo "$gateway_speed / $relay_speed" | bc -l)" \
  "$(cut -d' ' -f1-3 /proc/loadavg)"
