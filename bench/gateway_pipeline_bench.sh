#!/usr/bin/env bash
# A local client that pipelines 18-byte requests at the media gateway's listener and never reads
# the answers (bench/peers/pipeline_flood.c, built here with cc), while a second client asks the
# gateway's health check every 250 ms: the gateway's memory before, at its highest and after, and
# its slowest health answer meanwhile. Bounded: MIB in all (128 by default), at most SECONDS (90).
#   bench/gateway_pipeline_bench.sh [BUILD_DIR] [MIB] [SECONDS]
# Goal: the gateway grows by less than 64 MiB and answers every health check within a second.
set -euo pipefail
build=${1:-build/default}
mib=${2:-128}
seconds=${3:-90}
peers=$(cd "$(dirname "$0")/peers" && pwd)
vxdev="$build/bin/vxdev"
[ -x "$vxdev" ] || vxdev="$build/tools/vxdev/vxdev"
[ -x "$vxdev" ] || { echo "$vxdev missing: build vxdev" >&2; exit 1; }
command -v cc >/dev/null || { echo "cc missing" >&2; exit 1; }

work=$(mktemp -d /tmp/vx-pipeline-bench.XXXXXX)
pids=()
cleanup() { for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT
cc -O2 -o "$work/pipeline_flood" "$peers/pipeline_flood.c"

# The source is never fetched: the flood's requests name no source and are answered 404.
"$vxdev" gateway --source "http://127.0.0.1:9/none" --kind media > "$work/gateway.jsonl" &
gateway=$!
pids+=($gateway)
for _ in $(seq 100); do grep -q '"url"' "$work/gateway.jsonl" 2>/dev/null && break; sleep 0.1; done
url=$(sed -n 's/.*"url":"\([^"]*\)".*/\1/p' "$work/gateway.jsonl" | head -1)
[ -n "$url" ] || { echo "the gateway printed no URL" >&2; exit 1; }
port=$(echo "$url" | sed -n 's#http://127.0.0.1:\([0-9]*\)/.*#\1#p')
secret=$(echo "$url" | sed -n 's#http://127.0.0.1:[0-9]*/\([^/]*\)/.*#\1#p')
sleep 1
"$work/pipeline_flood" "$port" "/$secret/alive" "$gateway" "$mib" "$seconds"
