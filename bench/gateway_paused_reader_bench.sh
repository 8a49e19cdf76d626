#!/usr/bin/env bash
# Readers that pause inside a whole HLS segment served by the media gateway (bench/peers/
# paused_reader.c, built here with cc): one takes 1 MiB of a 15 MB segment, stops for PAUSE
# seconds (20 by default) and reads on; one takes a segment at 4 KiB/s for 20 s. The segments come
# from a sendfile(2) server on loopback (bench/peers/sendfile_server.c).
# With LEFT, one reader only, alone: it takes all but LEFT bytes of a 15 MiB segment and pauses
# PAUSE seconds (past the listener's idle time-out of 15 s, twice, takes 31 s or more); with
# PEER_RCVBUF set, its receive buffer is that many bytes.
#   bench/gateway_paused_reader_bench.sh [BUILD_DIR] [PAUSE] [LEFT]
# Prints one JSON line per reader. Goal: the paused reader gets every byte ("ended":"whole"), the
# slow one is still connected after 20 s ("serverClosed":false); with LEFT, the reader gets every
# byte on the connection it had ("whole", "serverClosed":false).
set -euo pipefail
build=${1:-build/default}
pause=${2:-20}
left=${3:-}
segmentBytes=15549480
[ -n "$left" ] && segmentBytes=15728640
. "$(dirname "$0")/gateway_bench_lib.sh"
bench_setup paused-reader curl cc
mkdir "$work/media"
for i in 0 1 2; do head -c "$segmentBytes" /dev/urandom > "$work/media/seg$i.ts"; done
{
  printf '#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:10\n#EXT-X-MEDIA-SEQUENCE:0\n'
  for i in 0 1 2; do printf '#EXTINF:10.0,\nseg%d.ts\n' "$i"; done
  printf '#EXT-X-ENDLIST\n'
} > "$work/media/index.m3u8"

cc -O2 -o "$work/paused_reader" "$peers/paused_reader.c"
start_upstream "$work/media"

start_gateway --source "${base}index.m3u8" --kind index.m3u8
# The playlist as the gateway rewrites it names each segment by a gateway address.
mapfile -t segments < <(curl -s "$url" | grep -v '^#' | grep . | sed 's#^http://127.0.0.1:[0-9]*##')
[ "${#segments[@]}" -ge 2 ] || { echo "the rewritten playlist names no segments" >&2; exit 1; }

if [ -n "$left" ]; then
  printf '{"reader":"takes all but %s of %s bytes, pauses %ss, reads on","receiveBuffer":"%s","result":%s}\n' \
    "$left" "$segmentBytes" "$pause" "${PEER_RCVBUF:-default}" \
    "$("$work/paused_reader" "$port" "${segments[0]}" $((segmentBytes - left)) "$pause")"
  exit 0
fi
printf '{"reader":"takes 1 MiB, pauses %ss, reads on","result":%s}\n' "$pause" \
  "$("$work/paused_reader" "$port" "${segments[0]}" 1048576 "$pause")"
printf '{"reader":"4 KiB/s for 20 s","result":%s}\n' \
  "$("$work/paused_reader" "$port" "${segments[1]}" 0 0 4096 20)"
