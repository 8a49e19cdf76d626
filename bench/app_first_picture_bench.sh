#!/usr/bin/env bash
# Launch to window shown and to first picture of the whole application (the host program, its
# library, the composition root, the keyring and the shell, as a user starts it with a file)
# against the mpv program's plain X11 output, the fair peer on a display without a GPU.
#   bench/app_first_picture_bench.sh [BUILD_DIR] [RUNS] [BUS]
# Both are judged the same way from outside: bench/peers/first_picture_watch (built here with cc)
# forks the player, notes when its first top-level window is mapped and watches the screen for the
# clip's colour, a solid magenta that no part of either interface draws; its clock starts at the
# fork. RUNS (default 5) alternate the two; each run's times and the medians are printed with the
# picture ratio, its goal and the load average, then one JSON line.
# BUS is the session bus our runs find: "inherit" (default) as this shell has it, "running" a
# private bus started here for the runs, "none" no address and no socket in the runtime folder (a
# desktop started without a bus; where dbus-launch is on the path, a D-Bus client that looked for
# the bus would start one through it).
# Ours starts in a throwaway home each run, seeded as a returning user's, so nothing of the user's
# is read or touched and every run starts alike. Needs a display (DISPLAY, or run under
# xvfb-run -a), mpv, ffmpeg, cc and the X11 headers; dbus-daemon for BUS=running.
set -euo pipefail
build=${1:-build/default}
runs=${2:-5}
bus=${3:-inherit}
timeout_ms=30000
app="$build/bin/veltrano_app"
peers=$(cd "$(dirname "$0")/peers" && pwd)
work=/tmp/vx-app-first-picture
clip="$work/magenta720.mp4"
watch="$work/first_picture_watch"
mkdir -p "$work"
for tool in mpv ffmpeg cc; do
  command -v "$tool" >/dev/null || { echo "$tool missing (scripts/setup installs it)" >&2; exit 1; }
done
[ -x "$app" ] || { echo "$app missing: build the default preset" >&2; exit 1; }
[ -n "${DISPLAY:-}" ] || { echo "no DISPLAY: run under xvfb-run -a" >&2; exit 1; }
cc -O2 -o "$watch" "$peers/first_picture_watch.c" -lX11

# Our runs' bus: with `env` arguments that set or remove its address.
bus_env=()
case "$bus" in
  inherit) ;;
  running)
    command -v dbus-daemon >/dev/null || { echo "dbus-daemon missing" >&2; exit 1; }
    bus_info=$(dbus-daemon --session --fork --print-address=1 --print-pid=1)
    bus_address=$(sed -n 1p <<<"$bus_info")
    bus_pid=$(sed -n 2p <<<"$bus_info")
    trap 'kill "$bus_pid" 2>/dev/null || true' EXIT
    bus_env=("DBUS_SESSION_BUS_ADDRESS=$bus_address")
    ;;
  none) bus_env=(-u DBUS_SESSION_BUS_ADDRESS) ;;
  *) echo "BUS is inherit, running or none" >&2; exit 1 ;;
esac
launcher=$(command -v dbus-launch || echo none)

if [ ! -s "$clip" ]; then
  echo "making $clip (once)" >&2
  ffmpeg -nostdin -loglevel error -y -f lavfi -i "color=c=0xFF00FF:size=1280x720:rate=30:duration=10" \
    -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=10" \
    -c:v libx264 -preset veryfast -crf 23 -g 60 -pix_fmt yuv420p -c:a aac -b:a 128k -movflags +faststart "$clip"
fi
cat "$clip" "$app" > /dev/null

# The X cookie stays reachable when HOME moves.
if [ -z "${XAUTHORITY:-}" ] && [ -f "$HOME/.Xauthority" ]; then
  export XAUTHORITY="$HOME/.Xauthority"
fi

mpv_common=(--no-config --hwdec=no --ao=null --vo=x11
            --load-scripts=no --osc=no --load-stats-overlay=no --load-osd-console=no --load-auto-profiles=no)

# A fresh home for each run of ours, holding only the settings a returning user has.
fresh_home() {
  local home="$work/home"
  rm -rf "$home"
  mkdir -p "$home/config/Veltrano" "$home/data" "$home/cache" "$home/runtime"
  chmod 700 "$home/runtime"
  [ -z "$returning_settings" ] || printf '%s\n' "$returning_settings" > "$home/config/Veltrano/settings.json"
  echo "$home"
}
ours_once() {
  local home
  home=$(fresh_home)
  env "${bus_env[@]}" HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" \
    XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/runtime" \
    "$watch" "$timeout_ms" "$app" "$clip" 2>>"$work/ours.log"
}
mpv_once() {
  "$watch" "$timeout_ms" mpv "${mpv_common[@]}" "$clip" 2>>"$work/mpv.log"
}

: > "$work/ours.log"
: > "$work/mpv.log"
# One unmeasured first start of each warms the disk cache; ours leaves behind what a returning
# user's settings hold (first start done, install time, last version), less the open tab, which
# would bring the clip back a second time.
returning_settings=
ours_once >/dev/null || true
mpv_once >/dev/null || true
returning_settings=$(python3 -c 'import json, sys
values = json.load(open(sys.argv[1]))
values.pop("vx.tabs.v1", None)
print(json.dumps(values))' "$work/home/config/Veltrano/settings.json")
# Each run prints "<first picture> <window shown>" in milliseconds.
ours_picture=() ours_window=() theirs_picture=() theirs_window=()
for _ in $(seq "$runs"); do
  read -r picture window <<<"$(ours_once || true)"
  ours_picture+=("${picture:--1}") ours_window+=("${window:--1}")
  read -r picture window <<<"$(mpv_once || true)"
  theirs_picture+=("${picture:--1}") theirs_window+=("${window:--1}")
done

median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
o=$(printf '%s\n' "${ours_picture[@]}" | median)
m=$(printf '%s\n' "${theirs_picture[@]}" | median)
ow=$(printf '%s\n' "${ours_window[@]}" | median)
mw=$(printf '%s\n' "${theirs_window[@]}" | median)
ratio=$(awk -v a="$o" -v b="$m" 'BEGIN { printf "%.2f", (a > 0 && b > 0 ? a / b : 0) }')
load=$(cut -d' ' -f1-3 /proc/loadavg)
printf '%s runs, load %s, our session bus: %s (bus launcher: %s)\n' "$runs" "$load" "$bus" "$launcher"
printf '%-34s %s\n' "ours, window shown (ms)" "${ours_window[*]}"
printf '%-34s %s\n' "ours, first picture (ms)" "${ours_picture[*]}"
printf '%-34s %s\n' "mpv x11, window shown (ms)" "${theirs_window[*]}"
printf '%-34s %s\n' "mpv x11, first picture (ms)" "${theirs_picture[*]}"
printf '%-34s %10s %10s %7s %s\n' "" ours "mpv x11" ratio goal
printf '%-34s %10s %10s\n' "launch to window shown (ms)" "$ow" "$mw"
printf '%-34s %10s %10s %7s %s\n' "launch to first picture (ms)" "$o" "$m" "$ratio" "<= 1.1"
printf '{"clip":"1280x720 H.264 30 fps, solid magenta","runs":%s,"load":"%s","bus":"%s","ours":{"windowShownMs":%s,"firstPictureMs":%s},"mpvX11":{"windowShownMs":%s,"firstPictureMs":%s},"firstPictureRatio":%s}\n' \
  "$runs" "$load" "$bus" "$ow" "$o" "$mw" "$m" "$ratio"
