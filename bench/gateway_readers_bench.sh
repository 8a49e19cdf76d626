#!/usr/bin/env bash
# Readers that leave and readers that join, through `vxdev gateway` over upstreams of
# bench/peers/fault_upstream.c (built here with cc): an honest slow one, whose head comes late, a
# hostile mute one, which takes the request and never answers, and failing ones, which reset each
# request (or answer 503) a while after it came. Loopback only.
#   leave  a 1 KiB ranged read dropped after 0.3 s while the head comes after 6 s (slow) or never
#          (mute); 8 s later the gateway is stopped: its "gateway_upstream_error" events,
#          abandonedResponses, and the source's open diagnostics (stage, upstream failures)
#   join   reader A asks a whole segment (its head after 3 s, or never) and leaves at 0.1 s; reader B
#          asks the same segment T s after A, T from T_FROM to T_TO hundredths of a second (1.94 to
#          2.03 s) in 0.01 s steps, TRIALS (3) times each, every trial on a segment of its own (at
#          most 33 trials): B's statuses (000: no answer within 5 s) and the upstream requests of
#          each trial for its segment
#   failed a 1 KiB ranged read against an upstream that resets each request 1.5 s in (reset1500),
#          0.3 s in (reset300) or answers 503 0.3 s in (status300); the reader leaves at 0.5 s, or
#          stays (up to 15 s: its status); 8 s later as in leave, plus the retry events and the
#          open status
#   seek   a player seeking about: ROUNDS (20) rounds of READERS (30) readers each ask a segment
#          (seg0 to seg89, at random) of an upstream whose heads come 4 s late and leave 0.5 s later;
#          then a reader that stays asks a segment none of them asked (seg97): its status, seconds,
#          and how many requests the upstream had taken before its own; beside it the same reader
#          on a fresh gateway
#   paced  a player plays a stream: it asks segment n, reads it whole, plays PACE s (each of PACES,
#          1.5 4 8) and asks n+1, twelve segments of 2 MiB from an upstream whose heads come 3 s
#          late, on one kept-alive connection (kept) or a new connection per segment (new): its
#          seconds in all, the seconds its requests waited and how many waited over 0.5 s, the
#          upstream's segment requests, segments asked twice, and requests cut (sent, but never
#          answered to the gateway whole)
#   bench/gateway_readers_bench.sh [BUILD_DIR] [SCENARIO…]
# Prints one JSON line per scenario and upstream.
# Goal: leave shows no upstream error event, no upstream failure in the open counts and one
# abandoned response; join gives B no 502; failed keeps in the open counts a failure the upstream
# met before the fetch was let go, so a reader that leaves after it reads as one that stays; seek
# answers the staying reader within 10 s (a player's network time-out is 30 s); paced asks the
# upstream each segment once (twelve and the two fetched ahead past them), cuts none, and only the
# first request waits.
set -euo pipefail
build=${1:-build/default}
shift || true
scenarios=("$@")
[ "${#scenarios[@]}" -gt 0 ] || scenarios=(leave join failed seek paced)
trials=${TRIALS:-3}
read -r -a paces <<< "${PACES:-1.5 4 8}"
rounds=${ROUNDS:-20}
round_readers=${READERS:-30}
. "$(dirname "$0")/gateway_bench_lib.sh"
bench_setup readers curl cc ss python3
cc -O2 -o "$work/fault_upstream" "$peers/fault_upstream.c"
head -c 1048576 /dev/urandom > "$work/media.bin"
head -c 2097152 /dev/urandom > "$work/segment.bin"

for _ in $(seq 50); do
  upport=$((30000 + RANDOM % 30000))
  ss -tan | grep -q ":$upport " || break
done
peer() { # NAME MODE ADDRESS [ARGS…]: its requests are lines of $work/NAME.log
  local name=$1
  shift
  "$work/fault_upstream" "$1" "$2" "$upport" "${@:3}" > "$work/$name.log" &
  pids+=($!)
  wait_for_line "$work/$name.log" ready || { echo "upstream $name did not start" >&2; exit 1; }
}
stop_gateway() { kill "$gateway" 2>/dev/null || true; wait "$gateway" 2>/dev/null || true; }

peer slow6 slow 127.6.0.1 "$work/media.bin" 6
peer slow3 slow 127.6.0.2 "$work/media.bin" 3
peer mute mute 127.6.0.3
peer reset1500 fail 127.6.0.4 1500
peer reset300 fail 127.6.0.5 300
peer status300 fail 127.6.0.6 300 503
peer slow4 slow 127.6.0.7 "$work/media.bin" 4
peer slow3seg slow 127.6.0.8 "$work/segment.bin" 3

# What the gateway printed: its error and retry events, and from its last counters line the
# abandoned responses and the first source's open stage, upstream failures and status.
summary() {
  python3 - "$work/gateway.jsonl" <<'EOF'
import json, sys
errors, gatewayErrors, retries, last = [], 0, 0, {}
for line in open(sys.argv[1]):
    record = json.loads(line)
    if record.get("event") in ("gateway_upstream_error", "gateway_error"):
        errors.append(record.get("error"))
        gatewayErrors += record.get("event") == "gateway_error"
    retries += record.get("event") == "gateway_upstream_retry"
    if "stats" in record:
        last = record
opened = (last.get("open") or [{}])[0]
print('"upstreamErrorEvents":%d,"gatewayErrorEvents":%d,"errors":%s,"retryEvents":%d,"abandonedResponses":%s,'
      '"openStage":%s,"openUpstreamFailed":%s,"openStatus":%s'
      % (len(errors) - gatewayErrors, gatewayErrors, json.dumps(sorted(set(errors))), retries,
         last["stats"]["abandonedResponses"],
         json.dumps(opened.get("openStage")), json.dumps(opened.get("openUpstreamFailed")),
         json.dumps(opened.get("openStatus"))))
EOF
}

for scenario in "${scenarios[@]}"; do
  case $scenario in
  leave)
    for upstream in slow6 mute; do
      case $upstream in slow6) address=127.6.0.1 ;; mute) address=127.6.0.3 ;; esac
      start_gateway --source "http://$address:$upport/media.bin"
      curl -s -o /dev/null -r 0-1023 --max-time 0.3 "$url" || true
      sleep 8
      stop_gateway
      printf '{"scenario":"leave","upstream":"%s",%s}\n' "$upstream" "$(summary)"
    done
    ;;
  join)
    for upstream in slow3 mute; do
      case $upstream in slow3) address=127.6.0.2 ;; mute) address=127.6.0.3 ;; esac
      start_gateway --source "http://$address:$upport/list.m3u8" --kind index.m3u8
      mapfile -t segments < <(curl -s --max-time 10 "$url" | grep '^http')
      [ "${#segments[@]}" -ge 100 ] || { echo "no playlist through the gateway" >&2; exit 1; }
      statuses=()
      per_trial=()
      trial=0
      for step in $(seq "${T_FROM:-194}" "${T_TO:-203}"); do
        for _ in $(seq "$trials"); do
          # Every third segment: the two after each one are fetched ahead for its readers.
          index=$((3 * trial))
          trial=$((trial + 1))
          curl -s -o /dev/null --max-time 0.1 "${segments[$index]}" &
          reader=$!
          sleep "$(printf '%d.%02d' $((step / 100)) $((step % 100)))"
          statuses+=("$(curl -s -o /dev/null --max-time 5 -w '%{http_code}' "${segments[$index]}" || true)")
          wait "$reader" || true
          # Until the fetches ahead have ended (slow) or been let go (mute) and left the limiter.
          sleep 3.5
          per_trial+=("$(grep -c "\"/seg$index.ts\"" "$work/$upstream.log" || true)")
        done
      done
      stop_gateway
      count() { local n=0 s; for s in "${@:2}"; do [ "$s" = "$1" ] && n=$((n + 1)); done; echo $n; }
      printf '{"scenario":"join","upstream":"%s","trials":%s,"b200":%s,"b502":%s,"bNoAnswer":%s,"trialsWith1Request":%s,"trialsWith2Requests":%s,"statuses":"%s"}\n' \
        "$upstream" "$trial" "$(count 200 "${statuses[@]}")" "$(count 502 "${statuses[@]}")" \
        "$(count 000 "${statuses[@]}")" "$(count 1 "${per_trial[@]}")" "$(count 2 "${per_trial[@]}")" "${statuses[*]}"
    done
    ;;
  failed)
    for upstream in reset1500 reset300 status300; do
      case $upstream in
      reset1500) address=127.6.0.4 ;;
      reset300) address=127.6.0.5 ;;
      status300) address=127.6.0.6 ;;
      esac
      for reader in leaves stays; do
        start_gateway --source "http://$address:$upport/media.bin"
        limit=0.5
        [ $reader = stays ] && limit=15
        status=$(curl -s -o /dev/null -w '%{http_code}' -r 0-1023 --max-time $limit "$url" || true)
        sleep 8
        stop_gateway
        printf '{"scenario":"failed","upstream":"%s","reader":"%s","readerStatus":"%s",%s}\n' \
          "$upstream" "$reader" "$status" "$(summary)"
      done
    done
    ;;
  seek)
    # The staying reader's segment, its seconds and status, and the upstream requests before its own.
    stay() {
      local taken
      taken=$(curl -s -o /dev/null --max-time 90 -w '%{http_code} %{time_total}' "${segments[97]}" || true)
      staying_status=${taken% *}
      staying_s=${taken#* }
      # -1: its request never reached the upstream.
      before_staying=$( (grep request "$work/slow4.log" || true) | tail -n +$(($1 + 1)) \
        | (grep -n '"/seg97.ts"' || true) | head -1 | cut -d: -f1)
      before_staying=$((${before_staying:-0} - 1))
    }
    start_gateway --source "http://127.6.0.7:$upport/list.m3u8" --kind index.m3u8
    mapfile -t segments < <(curl -s --max-time 10 "$url" | grep '^http')
    [ "${#segments[@]}" -ge 100 ] || { echo "no playlist through the gateway" >&2; exit 1; }
    RANDOM=69
    for _ in $(seq "$rounds"); do
      readers=()
      for _ in $(seq "$round_readers"); do
        curl -s -o /dev/null --max-time 0.5 "${segments[$((RANDOM % 90))]}" &
        readers+=($!)
      done
      wait "${readers[@]}" || true
    done
    stay 0
    seek_status=$staying_status seek_s=$staying_s seek_before=$before_staying
    upstream_requests=$(grep -c request "$work/slow4.log" || true)
    stop_gateway
    start_gateway --source "http://127.6.0.7:$upport/list.m3u8" --kind index.m3u8
    mapfile -t segments < <(curl -s --max-time 10 "$url" | grep '^http')
    stay "$upstream_requests"
    stop_gateway
    printf '{"scenario":"seek","rounds":%d,"readers":%d,"stayingStatus":"%s","stayingS":%s,"requestsBeforeStaying":%d,"upstreamRequests":%d,"freshStatus":"%s","freshS":%s}\n' \
      "$rounds" "$round_readers" "$seek_status" "$seek_s" "$seek_before" "$upstream_requests" "$staying_status" "$staying_s"
    ;;
  paced)
    for connection in kept new; do
      for pace in "${paces[@]}"; do
        start_gateway --source "http://127.6.0.8:$upport/list.m3u8" --kind index.m3u8
        mapfile -t segments < <(curl -s --max-time 10 "$url" | grep '^http')
        [ "${#segments[@]}" -ge 12 ] || { echo "no playlist through the gateway" >&2; exit 1; }
        logged=$(grep -c request "$work/slow3seg.log" || true)
        played=$(python3 - "$connection" "$pace" "${segments[@]:0:12}" <<'EOF'
import http.client, sys, time, urllib.parse
connection, pace, urls = sys.argv[1], float(sys.argv[2]), sys.argv[3:]
began, waits, client = time.monotonic(), [], None
for i, url in enumerate(urls):
    if i:
        time.sleep(pace)
    parts = urllib.parse.urlsplit(url)
    if client is None:
        client = http.client.HTTPConnection(parts.hostname, parts.port, timeout=60)
    asked = time.monotonic()
    client.request("GET", parts.path + ("?" + parts.query if parts.query else ""))
    response = client.getresponse()
    body = response.read()
    waits.append(time.monotonic() - asked)
    if response.status != 200 or len(body) != 2097152:
        print("segment %d: status %d, %d bytes" % (i, response.status, len(body)), file=sys.stderr)
    if connection == "new":
        client.close()
        client = None
print('"totalS":%.1f,"waitedS":%.1f,"requestsWaiting":%d' % (time.monotonic() - began, sum(waits),
                                                             sum(w > 0.5 for w in waits)))
EOF
)
        # The two segments fetched ahead past the twelfth land before the gateway stops.
        sleep 5
        stop_gateway
        requests=$( (grep request "$work/slow3seg.log" || true) | tail -n +$((logged + 1)))
        upstream_requests=$(echo -n "$requests" | grep -c . || true)
        twice=$(echo -n "$requests" | sed -n 's/.*"path": "\([^"]*\)".*/\1/p' | sort | uniq -d | wc -l)
        answered=$( (grep '"event":"gateway_upstream"' "$work/gateway.jsonl" || true) | grep -c '"bytes":2097152' || true)
        printf '{"scenario":"paced","connection":"%s","paceS":%s,%s,"upstreamSegmentRequests":%d,"segmentsAskedTwice":%d,"upstreamRequestsCut":%d}\n' \
          "$connection" "$pace" "$played" "$upstream_requests" "$twice" $((upstream_requests - answered))
      done
    done
    ;;
  *)
    echo "unknown scenario $scenario" >&2
    exit 1
    ;;
  esac
done
