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
. "$(dirname "$0")/gateway_bench_lib.sh"
bench_setup cap cc
ulimit -n "$((connections + 256))" 2>/dev/null || true

cc -O2 -pthread -o "$work/cap_flood" "$peers/cap_flood.c"

# The source is never fetched: the flood's requests name no source and are answered 404.
start_gateway --source "http://127.0.0.1:9/none" --kind media
sleep 1
"$work/cap_flood" "$port" "/$secret/alive" "$connections" "$kib" 45
