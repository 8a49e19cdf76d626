#!/usr/bin/env bash
# Upstreams that fail before their head, read through `vxdev gateway` (bench/peers/fault_upstream.c,
# built here with cc), with names given many loopback addresses through --hosts:
#   mute       one address that takes the request and never answers
#   pair       [that mute address, a working one]
#   drip       a head sent one byte every 2 s
#   slow       an honest server whose head comes after 10 s
#   holes      500 addresses that drop every SYN; the reader gives up after 20 s
#   fifty      50 such addresses, a working one last
#   three      three "holes" sources read at once, the gateway at 1,024 descriptors, then an honest
#              source on a name not contacted before read every 10 s for HONEST_SECS (180) seconds
#   bench/gateway_upstream_bench.sh [BUILD_DIR] [SCENARIO…]
# Prints one JSON line per scenario: the reader's status and seconds, the requests each upstream
# took, and for the silent addresses the gateway's sockets in SYN-SENT (peak while read, and 5 s
# and 10 s after the reader left) and its descriptors.
# Goal: pair 206 within 45 s with one request at the mute address; mute and drip end within about
# 90 s; slow 206 with one request; holes never over 8 in SYN-SENT and none 5 s after; three: every
# honest read 206.
set -euo pipefail
build=${1:-build/default}
shift || true
scenarios=("$@")
[ "${#scenarios[@]}" -gt 0 ] || scenarios=(mute pair drip slow holes fifty three)
honest_secs=${HONEST_SECS:-180}
. "$(dirname "$0")/gateway_bench_lib.sh"
bench_setup upstream curl cc ss
cc -O2 -o "$work/fault_upstream" "$peers/fault_upstream.c"
head -c 16777216 /dev/urandom > "$work/media.bin"
# Within one block: its first answer brings the size too, so one request serves the read.
head -c 1048576 /dev/urandom > "$work/small.bin"

# One port for every upstream, free on all the addresses used.
for _ in $(seq 50); do
  upport=$((30000 + RANDOM % 30000))
  ss -tan | grep -q ":$upport " || break
done

peer() { # NAME MODE ADDRESS [ARGS…]: starts an upstream; its requests are lines of $work/NAME.log
  local name=$1
  shift
  (ulimit -n 8192; exec "$work/fault_upstream" "$1" "$2" "$upport" "${@:3}") > "$work/$name.log" &
  pids+=($!)
  wait_for_line "$work/$name.log" ready || { echo "upstream $name did not start" >&2; exit 1; }
}
requests() { grep -c request "$work/$1.log" || true; }
hosts_range() { # NAME FIRST COUNT: COUNT consecutive IPv4 addresses from FIRST for NAME
  python3 -c "
import ipaddress, sys
first = ipaddress.IPv4Address(sys.argv[2])
for i in range(int(sys.argv[3])): print(first + i, sys.argv[1])" "$@"
}

peer mute mute 127.1.0.1
peer pairmute mute 127.1.0.2
peer pairok serve 127.1.0.3 "$work/media.bin"
peer drip drip 127.1.0.4
peer slow slow 127.1.0.5 "$work/small.bin" 10
peer honest serve 127.1.0.6 "$work/media.bin"
{
  echo "127.1.0.1 mute.test"
  echo "127.1.0.2 pair.test"
  echo "127.1.0.3 pair.test"
  echo "127.1.0.4 drip.test"
  echo "127.1.0.5 slow.test"
  echo "127.1.0.6 honest.test"
  hosts_range holes.test 127.2.0.1 500
  hosts_range holes2.test 127.3.0.1 500
  hosts_range holes3.test 127.4.0.1 500
  hosts_range fifty.test 127.5.0.1 50
  echo "127.1.0.3 fifty.test"
} > "$work/hosts"

needs_holes() { [ -n "${holes_up:-}" ] && return; peer holes blackhole 127.2.0.1 500; peer holes2 blackhole 127.3.0.1 500
  peer holes3 blackhole 127.4.0.1 500; peer fifty blackhole 127.5.0.1 50; holes_up=1; }

# Starts a gateway over the named sources ("--source http://NAME:PORT/media.bin" each); `urls`
# holds their gateway addresses in order.
gateway_over() {
  local args=() name
  for name in "$@"; do args+=(--source "http://$name:$upport/media.bin"); done
  start_gateway --hosts "$work/hosts" "${args[@]}"
  mapfile -t urls < <(sed -n 's/.*"url":"\([^"]*\)".*/\1/p' "$work/gateway.jsonl")
}
stop_gateway() { kill "$gateway" 2>/dev/null || true; wait "$gateway" 2>/dev/null || true; }
syn_sent() { ss -tnp state syn-sent 2>/dev/null | grep -c "pid=$gateway," || true; }
descriptors() { ls "/proc/$gateway/fd" 2>/dev/null | wc -l; }
read_once() { # URL MAX_SECONDS [FIRST_BYTE]: "status seconds" for 1 KiB from FIRST_BYTE (0)
  local first=${3:-0}
  curl -s -o /dev/null -r "$first-$((first + 1023))" --max-time "$2" -w '%{http_code} %{time_total}' "$1" || true
}
upstream_requests() { sed -n 's/.*"upstreamRequests":\([0-9]*\).*/\1/p' "$work/gateway.jsonl" | tail -1; }

# Raises `peak` and `peak_fds` to the gateway's SYN-SENT sockets and descriptors now, then waits 0.5 s.
sample_peaks() {
  local now fds
  now=$(syn_sent)
  fds=$(descriptors)
  [ "$now" -gt "$peak" ] && peak=$now
  [ "$fds" -gt "$peak_fds" ] && peak_fds=$fds
  sleep 0.5
}

# Reads URL for up to MAX seconds while sampling SYN-SENT; sets `result`, `peak`, `peak_fds`.
read_sampling() {
  local out="$work/read.out"
  rm -f "$out"
  (read_once "$1" "$2" > "$out") &
  local reader=$!
  peak=0
  peak_fds=0
  while kill -0 "$reader" 2>/dev/null; do
    sample_peaks
  done
  result=$(cat "$out")
}

for scenario in "${scenarios[@]}"; do
  case $scenario in
  mute | drip | slow)
    gateway_over "$scenario.test"
    result=$(read_once "${urls[0]}" 400)
    sleep 2
    printf '{"scenario":"%s","status":%s,"seconds":%s,"upstreamRequests":%s,"requestsThere":%s}\n' \
      "$scenario" ${result% *} ${result#* } "$(upstream_requests)" "$(requests "$scenario")"
    stop_gateway
    ;;
  pair)
    before_mute=$(requests pairmute)
    before_ok=$(requests pairok)
    gateway_over pair.test
    result=$(read_once "${urls[0]}" 400)
    sleep 1
    printf '{"scenario":"pair","status":%s,"seconds":%s,"requestsAtMute":%s,"requestsAtWorking":%s}\n' \
      ${result% *} ${result#* } $(($(requests pairmute) - before_mute)) $(($(requests pairok) - before_ok))
    stop_gateway
    ;;
  holes | fifty)
    needs_holes
    gateway_over "$scenario.test"
    if [ "$scenario" = holes ]; then read_sampling "${urls[0]}" 20; else read_sampling "${urls[0]}" 400; fi
    sleep 5
    after5=$(syn_sent)
    sleep 5
    after10=$(syn_sent)
    printf '{"scenario":"%s","status":%s,"seconds":%s,"synSentPeak":%s,"synSent5sAfter":%s,"synSent10sAfter":%s,"descriptorsPeak":%s}\n' \
      "$scenario" ${result% *} ${result#* } "$peak" "$after5" "$after10" "$peak_fds"
    stop_gateway
    ;;
  three)
    needs_holes
    # 64 KiB blocks: each honest read below asks bytes no earlier read brought.
    (ulimit -n 1024; exec "$vxdev" gateway --block-kib 64 --hosts "$work/hosts" --source "http://holes.test:$upport/media.bin" \
      --source "http://holes2.test:$upport/media.bin" --source "http://holes3.test:$upport/media.bin" \
      --source "http://honest.test:$upport/media.bin") > "$work/gateway.jsonl" &
    gateway=$!
    pids+=($gateway)
    wait_for_line "$work/gateway.jsonl" honest.test
    mapfile -t urls < <(sed -n 's/.*"url":"\([^"]*\)".*/\1/p' "$work/gateway.jsonl")
    for i in 0 1 2; do (read_once "${urls[$i]}" 20 > /dev/null) & done
    ok=0
    reads=0
    peak=0
    peak_fds=0
    statuses=()
    start=$SECONDS
    while [ $((SECONDS - start)) -lt "$honest_secs" ]; do
      for _ in $(seq 20); do
        sample_peaks
      done
      result=$(read_once "${urls[3]}" 30 $((reads * 262144)))
      reads=$((reads + 1))
      statuses+=("${result% *}")
      if [ "${result% *}" = 206 ]; then ok=$((ok + 1)); fi
    done
    printf '{"scenario":"three","honestReads":%s,"honest206":%s,"statuses":"%s","synSentPeak":%s,"descriptorsPeak":%s}\n' \
      "$reads" "$ok" "${statuses[*]}" "$peak" "$peak_fds"
    stop_gateway
    ;;
  *)
    echo "unknown scenario $scenario" >&2
    exit 1
    ;;
  esac
done
