# Sourced by the gateway benchmarks, after `build` is set: what each of them sets up alike.
# bench_setup NAME TOOL… finds vxdev (into `vxdev`) and the peers' sources (`peers`), checks the
# tools, and makes the work folder (`work`) that the exit removes, with every program whose pid
# went into `pids`.

bench_setup() {
  local name=$1 tool
  shift
  peers=$(cd "$(dirname "${BASH_SOURCE[0]}")/peers" && pwd)
  vxdev="$build/bin/vxdev"
  [ -x "$vxdev" ] || vxdev="$build/tools/vxdev/vxdev"
  [ -x "$vxdev" ] || { echo "$vxdev missing: build vxdev" >&2; exit 1; }
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$tool missing" >&2; exit 1; }
  done
  work=$(mktemp -d "/tmp/vx-$name-bench.XXXXXX")
  pids=()
  trap bench_cleanup EXIT
}

bench_cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}

# Waits up to 10 s for FILE to hold PATTERN.
wait_for_line() {
  for _ in $(seq 100); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}

# Serves FOLDER with sendfile(2) on loopback; `base` is its address, ending in "/".
start_upstream() {
  cc -O2 -o "$work/sendfile_server" "$peers/sendfile_server.c"
  "$work/sendfile_server" "$1" > "$work/upstream.json" &
  pids+=($!)
  wait_for_line "$work/upstream.json" baseUrl
  base=$(sed -n 's/.*"baseUrl": "\([^"]*\)".*/\1/p' "$work/upstream.json")
}

# Starts `vxdev gateway` with ARGS; sets `gateway` (its pid) and, from the first address it prints,
# `url`, `port` and `secret`.
start_gateway() {
  "$vxdev" gateway "$@" > "$work/gateway.jsonl" &
  gateway=$!
  pids+=($gateway)
  wait_for_line "$work/gateway.jsonl" '"url"'
  url=$(sed -n 's/.*"url":"\([^"]*\)".*/\1/p' "$work/gateway.jsonl" | head -1)
  [ -n "$url" ] || { echo "the gateway printed no URL" >&2; exit 1; }
  port=$(echo "$url" | sed -n 's#http://127.0.0.1:\([0-9]*\)/.*#\1#p')
  secret=$(echo "$url" | sed -n 's#http://127.0.0.1:[0-9]*/\([^/]*\)/.*#\1#p')
}
