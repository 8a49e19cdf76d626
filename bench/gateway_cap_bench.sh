#!/usr/bin/env bash
# Connections that each pipeline KIB KiB of requests at the media gateway and never read the
# answers, CONNECTIONS of them one after another (1,000 × 256 KiB by default), while 45 honest
# probes ask the gateway's health check, each on a connection of its own started beside the flood
# (bench/peers/cap_flood.c, built here with cc). The gateway holds 32 connections at most.
#   bench/gateway_cap_bench.sh [BUILD_DIR] [CONNECTIONS] [KIB]
# Prints one JSON object. Goal: no probe refused, the slowest within a second.
set -euo pipefail
build=${1:-build/default}
connections=${2:-1000}
kib=${3:-256}
peers=$(cd "$(dirname "$0")/peers" && pwd)
vxdev="$build/bin/vxdev"
[ -x "$vxdev" ] || vxdev="$build/tools/vxdev/vxdev"
[ -x "$vxdev" ] || { echo "$vxdev missing: build vxdev" >&2; exit 1; }
command -v cc >/dev/null || { echo "cc missing" >&2; exit 1; }
ulimit -n "$((connections + 256))" 2>/dev/null || true

work=$(mktemp -d /tmp/vx-cap-bench.XXXXXX)
pids=()
cleanup() { for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT
cc -O2 -pthread -o "$work/cap_flood" "$peers/cap_flood.c"

# The source is never fetched: the flood's requests name no source and are answered 404.
"$vxdev" gateway --source "http://127.0.0.1:9/none" --kind media > "$work/gateway.jsonl" &
pids+=($!)
for _ in $(seq 100); do grep -q '"url"' "$work/gateway.jsonl" 2>/dev/null && break; sleep 0.1; done
url=$(sed -n 's/.*"url":"\([^"]*\)".*/\1/p' "$work/gateway.jsonl" | head -1)
[ -n "$url" ] || { echo "the gateway printed no URL" >&2; exit 1; }
port=$(echo "$url" | sed -n 's#http://127.0.0.1:\([0-9]*\)/.*#\1#p')
secret=$(echo "$url" | sed -n 's#http://127.0.0.1:[0-9]*/\([^/]*\)/.*#\1#p')
sleep 1
"$work/cap_flood" "$port" "/$secret/alive" "$connections" "$kib" 45
