#!/usr/bin/env bash
# The media gateway's memory per registered source: COUNT sources (200 by default) of one 4 MiB
# file on a local sendfile(2) server (bench/peers/sendfile_server.c, built here with cc), each
# asked once for its first bytes through the gateway, so each has fetched a whole block from
# upstream. The block cache is held to 8 MiB, so what stays is the sources' own. Prints the
# gateway's RSS with one source, with all registered, and after the requests, and the growth per
# source.
#   bench/gateway_sources_bench.sh [BUILD_DIR] [COUNT]
set -euo pipefail
build=${1:-build/default}
count=${2:-200}
. "$(dirname "$0")/gateway_bench_lib.sh"
bench_setup sources curl cc
head -c $((4 * 1024 * 1024)) /dev/urandom > "$work/media.bin"
start_upstream "$work"

rss_kib() { awk '/VmRSS/ { print $2 }' "/proc/$1/status"; }

# One source alone first: the gateway's own start-up memory, apart from the sources'.
"$vxdev" gateway --cache-mib 8 --source "${base}media.bin" --kind media > "$work/one.jsonl" &
one=$!
pids+=($one)
for _ in $(seq 100); do grep -q '"url"' "$work/one.jsonl" 2>/dev/null && break; sleep 0.1; done
sleep 1
started=$(rss_kib "$one")
kill "$one"

args=()
for i in $(seq "$count"); do args+=(--source "${base}media.bin?copy=$i" --kind media); done
"$vxdev" gateway --cache-mib 8 "${args[@]}" > "$work/gateway.jsonl" &
gateway=$!
pids+=($gateway)
for _ in $(seq 300); do
  [ "$(grep -c '"url"' "$work/gateway.jsonl" 2>/dev/null || true)" -ge "$count" ] && break
  sleep 0.1
done
sleep 1
registered=$(rss_kib "$gateway")
failed=0
while read -r url; do
  status=$(curl -s -o /dev/null -w '%{http_code}' -r 0-1023 "$url") || status=000
  [ "$status" = 206 ] || [ "$status" = 200 ] || failed=$((failed + 1))
done < <(sed -n 's/.*"url":"\([^"]*\)".*/\1/p' "$work/gateway.jsonl")
sleep 1
used=$(rss_kib "$gateway")
printf '{"sources":%s,"failedRequests":%s,"rssOneSourceMiB":%.1f,"rssRegisteredMiB":%.1f,"rssAfterRequestsMiB":%.1f,"perSourceKiB":%.0f}\n' \
  "$count" "$failed" "$(echo "$started / 1024" | bc -l)" "$(echo "$registered / 1024" | bc -l)" \
  "$(echo "$used / 1024" | bc -l)" "$(echo "($used - $started) / ($count - 1)" | bc -l)"
