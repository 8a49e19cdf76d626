#!/usr/bin/env bash
# Serving a 200 MiB file through the media gateway to curl on loopback, against curl reading the
# same file from the fake upstream directly, in one run; and the gateway's peak memory, once with
# the default block cache (256 MiB) and once with a cache of 8 MiB, which shows what a response
# itself holds (about one block, 2 MiB by default).
#   bench/gateway_serve_bench.sh [BUILD_DIR]
# Prints one JSON line per measurement.
set -euo pipefail
build=${1:-build/default}
vxdev="$build/bin/vxdev"
upstream_bin="$build/bin/vx_fake_upstream"
[ -x "$vxdev" ] || vxdev="$build/tools/vxdev/vxdev"
[ -x "$upstream_bin" ] || upstream_bin="$build/tests/support/vx_fake_upstream"
for tool in "$vxdev" "$upstream_bin"; do
  [ -x "$tool" ] || { echo "$tool missing: build vxdev and vx_fake_upstream" >&2; exit 1; }
done
command -v curl >/dev/null || { echo "curl missing" >&2; exit 1; }

work=$(mktemp -d /tmp/vx-gateway-bench.XXXXXX)
pids=()
cleanup() { for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT
head -c $((200 * 1024 * 1024)) /dev/urandom > "$work/big.bin"

"$upstream_bin" "$work" > "$work/upstream.json" &
pids+=($!)
for _ in $(seq 100); do grep -q baseUrl "$work/upstream.json" 2>/dev/null && break; sleep 0.1; done
base=$(sed -n 's/.*"baseUrl": "\([^"]*\)".*/\1/p' "$work/upstream.json")
source="${base}big.bin"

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
  kill "$pid"
}

cat "$work/big.bin" > /dev/null
read -r seconds speed size < <(fetch "$source")
printf '{"path":"direct","seconds":%s,"MiBps":%.1f,"bytes":%s}\n' "$seconds" "$(echo "$speed / 1048576" | bc -l)" "$size"
run_gateway default
run_gateway small --cache-mib 8
