#!/usr/bin/env bash
# A player paused inside a large HLS segment of the media gateway while other clients read other
# segments beside it (bench/peers/paused_reader.c for the player and the slow readers, curl for the
# fast one). The segments are sparse files served by a sendfile(2) server on loopback.
#   bench/gateway_paused_beside_bench.sh [BUILD_DIR] [PAUSE]
# Run "fast reader": the player takes 1 MiB of a 64 MiB segment (the largest the gateway takes)
# and pauses PAUSE (30) seconds while another client reads six other 64 MiB segments whole.
# Run "slow readers": the player takes 1 MiB of a 60 MiB segment and pauses PAUSE seconds while
# five readers take other 60 MiB segments at 64 KiB/s, every third one of the stream, so that the
# two the gateway fetches ahead of each are not theirs.
# With KIND, one run only, "peers": before the player asks, COUNT (1) peers ask other segments of
# BYTES (64 MiB) each and stop: "never" never read; "byte" read the head and one byte of the body;
# "elsewhere" never read and connect from another address of this machine; "relay" never read
# and go through a local byte relay (bench/peers/byte_relay.c) that reads whatever comes; "refused"
# never read, and the gateway runs with the kernel's socket diagnostics refused
# (bench/peers/refuse_sock_diag.c); "trickle" read a byte a second from the start; "kept" read
# four other segments whole on their kept-alive connection, then ask theirs and never read it.
# PEERS_RCVBUF, when set, is each peer's receive buffer. Then the player takes 1 MiB of its
# segment and pauses while another client reads READS (6) other segments whole, as in "fast reader".
#   bench/gateway_paused_beside_bench.sh [BUILD_DIR] [PAUSE] [KIND [COUNT [BYTES]]]
# Prints one JSON line per run: how the player and the readers ended, and the gateway's last
# counters. Goal: the player gets every byte ("ended":"whole") in "fast reader" and with every
# KIND but "relay" (which looks to the kernel like a peer that read more than the player). In "slow
# readers" the paused player is closed: the readers take bytes now, and a peer that stalls gives
# way to them when the room holds only some of the answers.
set -euo pipefail
build=${1:-build/default}
pause=${2:-30}
kind=${3:-}
peerCount=${4:-1}
peerBytes=${5:-67108864}
. "$(dirname "$0")/gateway_bench_lib.sh"
bench_setup paused-beside curl cc
cc -O2 -o "$work/paused_reader" "$peers/paused_reader.c"

# start_peers FIRST: the peers of KIND on the segments from FIRST on, until the run ends.
start_peers() {
  local first=$1 i gatewayPort=$port from=
  case "$kind" in
    relay)
      cc -O2 -o "$work/byte_relay" "$peers/byte_relay.c"
      "$work/byte_relay" "$port" > "$work/relay.json" &
      pids+=($!)
      wait_for_line "$work/relay.json" port
      gatewayPort=$(sed -n 's/.*"port": *\([0-9]*\).*/\1/p' "$work/relay.json")
      ;;
    elsewhere)
      from=$(hostname -I 2>/dev/null | tr ' ' '\n' | grep -m1 '^[0-9.]*$' || true)
      [ -n "$from" ] || from=127.0.0.2
      ;;
  esac
  local take=0 wait=$((pause + 60)) rate=0 before=
  [ "$kind" = byte ] && take=1
  [ "$kind" = trickle ] && wait=0 rate=1
  for ((i = 0; i < peerCount; i++)); do
    [ "$kind" = kept ] && before="${paths[*]:$((first + peerCount + 4 * i)):4}"
    PEER_FROM=$from PEER_BEFORE=$before PEER_RCVBUF=${PEERS_RCVBUF:-} "$work/paused_reader" "$gatewayPort" "${paths[$((first + i))]}" "$take" \
      "$wait" "$rate" $((pause + 10)) > "$work/peer-$i.json" &
    pids+=($!)
  done
}

# run NAME BYTES READERS STEP: a stream of 1 + READERS × STEP segments of BYTES each; the player on
# the first, the readers on every STEP-th after it.
run() {
  local name=$1 bytes=$2 readers=$3 step=$4 i
  rm -rf "$work/media" && mkdir "$work/media"
  {
    printf '#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:10\n#EXT-X-MEDIA-SEQUENCE:0\n'
    for i in $(seq 0 $((readers * step + ${extra:-0}))); do
      # Sparse: the bytes cost the machine nothing until the gateway holds them.
      truncate -s "$bytes" "$work/media/seg$i.ts"
      printf '#EXTINF:10.0,\nseg%d.ts\n' "$i"
    done
    printf '#EXT-X-ENDLIST\n'
  } > "$work/media/index.m3u8"
  start_upstream "$work/media"
  local upstream=${pids[-1]}
  if [ "$kind" = refused ]; then
    cc -O2 -shared -fPIC -o "$work/refuse_sock_diag.so" "$peers/refuse_sock_diag.c" -ldl
    LD_PRELOAD="$work/refuse_sock_diag.so" start_gateway --source "${base}index.m3u8" --kind index.m3u8
  else
    start_gateway --source "${base}index.m3u8" --kind index.m3u8
  fi
  mapfile -t paths < <(curl -s "$url" | grep -v '^#' | grep . | sed 's#^http://127.0.0.1:[0-9]*##')
  if [ -n "$kind" ]; then
    start_peers $((readers * step + 1))
    # Their answers are handed over, and the one-byte peers have read, before the player asks;
    # the kept-alive ones read four segments first.
    sleep 2
    [ "$kind" = kept ] && sleep 10
  fi
  "$work/paused_reader" "$port" "${paths[0]}" 1048576 "$pause" > "$work/$name-player.json" &
  local player=$!
  # The player has its first MiB and has paused before the others come.
  sleep 2
  local others=()
  if [ "$name" != "slow readers" ]; then
    for i in $(seq 1 "$readers"); do
      curl -s -o /dev/null -w '%{size_download} ' "http://127.0.0.1:$port${paths[$((i * step))]}" \
        >> "$work/$name-readers"
    done
  else
    for i in $(seq 1 "$readers"); do
      "$work/paused_reader" "$port" "${paths[$((i * step))]}" 0 0 65536 "$pause" > "$work/$name-reader-$i.json" &
      others+=($!)
    done
    wait "${others[@]}"
    # "still open" with "serverClosed" true: cut off, and reading what the kernel still held.
    for i in $(seq 1 "$readers"); do
      sed -n 's/.*"ended":"\([^"]*\)","serverClosed":\([a-z]*\).*/\1 (serverClosed \2)/p' "$work/$name-reader-$i.json"
    done | tr '\n' ',' > "$work/$name-readers"
  fi
  wait "$player"
  kill "$gateway" 2>/dev/null || true
  wait "$gateway" 2>/dev/null || true
  local stats
  stats=$(grep '"stats"' "$work/gateway.jsonl" | tail -1)
  printf '{"run":"%s","segmentBytes":%d,"player":%s,"readers":"%s","gateway":%s}\n' \
    "$name" "$bytes" "$(cat "$work/$name-player.json")" "$(sed 's/[ ,]*$//' "$work/$name-readers")" "${stats:-null}"
  kill "$upstream" 2>/dev/null || true
}

if [ -n "$kind" ]; then
  extra=$peerCount
  [ "$kind" = kept ] && extra=$((5 * peerCount))
  extra=$extra run "peers" "$peerBytes" "${READS:-6}" 1
else
  run "fast reader" 67108864 6 1
  run "slow readers" 62914560 5 3
fi
