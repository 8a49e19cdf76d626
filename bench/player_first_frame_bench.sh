#!/usr/bin/env bash
# Playing a generated 720p H.264 clip: our player screen against the mpv program, with the same
# video output (OpenGL through libmpv's renderer; mpv on its X11 EGL context, the one that starts
# on Xvfb; no hardware decoding, no audio device), the same window size and the same clip, in one
# run under one X display. mpv's plain X11 output is measured too, as the floor.
#   bench/player_first_frame_bench.sh [BUILD_DIR] [SECONDS] [RUNS]
# Prints the medians of RUNS alternating runs: ms from open to the first frame drawn, CPU seconds
# per 60 s of playback, and (ours) the share of a core taken while paused.
# Targets: playback CPU <= 1.25x mpv --vo=gpu, first frame <= 1.1x mpv's, paused < 1 % of a core.
# Needs a display (DISPLAY, or run under xvfb-run -a) and mpv.
set -euo pipefail
build=${1:-build/default}
seconds=${2:-60}
runs=${3:-3}
paused=10
bench="$build/bench/player_first_frame_bench"
work=/tmp/vx-player-bench
clip="$work/clip720.mp4"
mkdir -p "$work"
command -v mpv >/dev/null || { echo "mpv missing (scripts/setup installs it)" >&2; exit 1; }
[ -x "$bench" ] || { echo "$bench missing: build the bench target" >&2; exit 1; }

if [ ! -s "$clip" ] || [ "$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$clip" | cut -d. -f1)" -lt $((seconds + 5)) ]; then
  echo "making $clip (once)" >&2
  ffmpeg -nostdin -loglevel error -y -f lavfi -i "testsrc2=size=1280x720:rate=30:duration=$((seconds + 10))" \
    -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=$((seconds + 10))" \
    -c:v libx264 -preset veryfast -crf 23 -g 60 -pix_fmt yuv420p -c:a aac -b:a 128k -movflags +faststart "$clip"
fi
cat "$clip" > /dev/null

median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
# CPU seconds (user + system) of a command and its children.
cpu_of() { python3 -c 'import resource, subprocess, sys
subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
r = resource.getrusage(resource.RUSAGE_CHILDREN)
print("%.3f" % (r.ru_utime + r.ru_stime))' "$@"; }

mpv_common=(--no-config --really-quiet --hwdec=no --ao=null --geometry=1280x720
            --load-scripts=no --osc=no --load-stats-overlay=no --load-osd-console=no --load-auto-profiles=no
            --keep-open=no --idle=no)
mpv_gpu=(--vo=gpu --gpu-api=opengl --gpu-context=x11egl)
mpv_x11=(--vo=x11)

# Playback CPU of mpv per 60 s: a run of SECONDS less a run that stops at the first frame
# (start and teardown).
mpv_cpu60() {
  local full start
  full=$(cpu_of mpv "${mpv_common[@]}" "$@" --length="$seconds" "$clip")
  start=$(cpu_of mpv "${mpv_common[@]}" "$@" --frames=1 "$clip")
  awk -v f="$full" -v s="$start" -v n="$seconds" 'BEGIN { printf "%.3f", (f - s) / n * 60 }'
}

ours_first=() ours_cpu=() ours_paused=() mpv_first=() mpv_cpu=() x11_cpu=()
for run in $(seq "$runs"); do
  line=$("$bench" "$clip" "$seconds" "$paused" 2>/dev/null | tail -1)
  ours_first+=("$(echo "$line" | python3 -c 'import json,sys; print(json.load(sys.stdin)["firstFrameMs"])')")
  ours_cpu+=("$(echo "$line" | python3 -c 'import json,sys; print("%.3f" % (json.load(sys.stdin)["cpuPerSecond"] * 60))')")
  ours_paused+=("$(echo "$line" | python3 -c 'import json,sys; print("%.4f" % json.load(sys.stdin)["pausedCpuShare"])')")

  # mpv's verbose log stamps each line with the seconds since it started.
  log="$work/mpv-$run.log"
  rm -f "$log"
  mpv "${mpv_common[@]}" "${mpv_gpu[@]}" --frames=1 --log-file="$log" "$clip" >/dev/null 2>&1 || true
  first=$(grep -m1 "first video frame after restart shown" "$log" | sed -n 's/^\[ *\([0-9.]*\)\].*/\1/p')
  mpv_first+=("$(awk -v s="$first" 'BEGIN { printf "%d", s * 1000 }')")
  mpv_cpu+=("$(mpv_cpu60 "${mpv_gpu[@]}")")
  x11_cpu+=("$(mpv_cpu60 "${mpv_x11[@]}")")
done

of=$(printf '%s\n' "${ours_first[@]}" | median)
oc=$(printf '%s\n' "${ours_cpu[@]}" | median)
op=$(printf '%s\n' "${ours_paused[@]}" | median)
mf=$(printf '%s\n' "${mpv_first[@]}" | median)
mc=$(printf '%s\n' "${mpv_cpu[@]}" | median)
xc=$(printf '%s\n' "${x11_cpu[@]}" | median)
printf '{"clip":"1280x720 H.264 30 fps","seconds":%s,"runs":%s,"ours":{"firstFrameMs":%s,"cpuPer60s":%s,"pausedCoreShare":%s},"mpvGpu":{"firstFrameMs":%s,"cpuPer60s":%s},"mpvX11":{"cpuPer60s":%s},"firstFrameRatio":%s,"cpuRatio":%s}\n' \
  "$seconds" "$runs" "$of" "$oc" "$op" "$mf" "$mc" "$xc" \
  "$(awk -v a="$of" -v b="$mf" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')" \
  "$(awk -v a="$oc" -v b="$mc" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"
