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
. "$(dirname "$0")/gateway_bench_lib.sh"
bench_setup pipeline cc
cc -O2 -o "$work/pipeline_flood" "$peers/pipeline_flood.c"

# The source is never fetched: the flood's requests name no source and are answered 404.
start_gateway --source "http://127.0.0.1:9/none" --kind media
sleep 1
"$work/pipeline_flood" "$port" "/$secret/alive" "$gateway" "$mib" "$seconds"
