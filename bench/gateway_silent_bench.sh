#!/usr/bin/env bash
# Connections that connect to the media gateway and never send a byte, beside honest clients
# asking its health check (bench/peers/silent_flood.c, built here with cc): bursts of BURSTS silent
# connections one after another, each followed by one honest request and one from a client that
# pauses 200 ms between its connect and its request; then HELD silent connections asked for at
# once and held SECONDS, with an honest request every 200 ms (every fifth one pausing), and the
# same again with every connection the gateway closes made anew at once. The gateway runs with the
# usual 1,024 descriptors; the peer has enough for all its connections.
#   bench/gateway_silent_bench.sh [BUILD_DIR] [SECONDS] [BURSTS] [HELD]
# Prints one JSON object a line. Goal: every honest request answered within a second.
set -euo pipefail
build=${1:-build/default}
seconds=${2:-40}
bursts=${3:-32 100 300 600}
held=${4:-1000 5000}
. "$(dirname "$0")/gateway_bench_lib.sh"
bench_setup silent cc

cc -O2 -pthread -o "$work/silent_flood" "$peers/silent_flood.c"

run() {
  ulimit -Sn 1024
  start_gateway --source "http://127.0.0.1:9/none" --kind media
  sleep 1
  ulimit -Sn 16384
  "$work/silent_flood" "$port" "/$secret/alive" "$@"
  kill "$gateway" 2>/dev/null || true
  wait "$gateway" 2>/dev/null || true
}

# A fresh gateway for each run, so that none starts among the last one's connections.
for count in $bursts; do run burst "$count"; done
for count in $held; do run held "$count" "$seconds"; done
for count in $held; do run held "$count" "$seconds" reopen; done
