#!/usr/bin/env bash
# Opening a 1080p H.264 clip and playing it: our player screen against the mpv program, with the
# same video output (OpenGL through libmpv's renderer; mpv on its X11 EGL context, the one that
# starts on Xvfb; no hardware decoding, no audio device),
# the same window size and the same clip, in one run under one X display.
#   bench/player_first_frame_bench.sh [BUILD_DIR] [SECONDS]
# Prints the median of 3 runs of each: ms from open to the first frame drawn, and CPU seconds
# per second of playback. Needs a display (DISPLAY, or run under xvfb-run -a) and mpv.
set -euo pipefail
build=${1:-build/default}
seconds=${2:-10}
bench="$build/bench/player_first_frame_bench"
work=/tmp/vx-player-bench
clip="$work/clip1080.mp4"
runs=3
mkdir -p "$work"
command -v mpv >/dev/null || { echo "mpv missing (scripts/setup installs it)" >&2; exit 1; }
[ -x "$bench" ] || { echo "$bench missing: build the bench target" >&2; exit 1; }

if [ ! -s "$clip" ]; then
  echo "making $clip (once)" >&2
  ffmpeg -nostdin -loglevel error -y -f lavfi -i "testsrc2=size=1920x1080:rate=30:duration=$((seconds + 5))" \
    -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=$((seconds + 5))" \
    -c:v libx264 -preset veryfast -crf 23 -g 60 -pix_fmt yuv420p -c:a aac -b:a 128k -movflags +faststart "$clip"
fi
cat "$clip" > /dev/null

median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
# CPU seconds (user + system) of a command and its children.
cpu_of() { python3 -c 'import resource, subprocess, sys
subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
r = resource.getrusage(resource.RUSAGE_CHILDREN)
print("%.3f" % (r.ru_utime + r.ru_stime))' "$@"; }

mpv_common=(--no-config --really-quiet --vo=gpu --gpu-api=opengl --gpu-context=x11egl --hwdec=no --ao=null --geometry=1280x720
            --load-scripts=no --osc=no --load-stats-overlay=no --load-osd-console=no --load-auto-profiles=no
            --keep-open=no --idle=no)

ours_first=() ours_cpu=() mpv_first=() mpv_cpu=()
for run in $(seq $runs); do
  line=$("$bench" "$clip" "$seconds" 2>/dev/null | tail -1)
  ours_first+=("$(echo "$line" | python3 -c 'import json,sys; print(json.load(sys.stdin)["firstFrameMs"])')")
  ours_cpu+=("$(echo "$line" | python3 -c 'import json,sys; print(json.load(sys.stdin)["cpuPerSecond"])')")

  # mpv's verbose log stamps each line with the seconds since it started.
  log="$work/mpv-$run.log"
  rm -f "$log"
  mpv "${mpv_common[@]}" --frames=1 --log-file="$log" "$clip" >/dev/null 2>&1 || true
  first=$(grep -m1 "first video frame after restart shown" "$log" | sed -n 's/^\[ *\([0-9.]*\)\].*/\1/p')
  mpv_first+=("$(awk -v s="$first" 'BEGIN { printf "%d", s * 1000 }')")
  # Playback CPU: a run of SECONDS less a run that stops at the first frame (start and teardown).
  full=$(cpu_of mpv "${mpv_common[@]}" --length="$seconds" "$clip")
  start=$(cpu_of mpv "${mpv_common[@]}" --frames=1 "$clip")
  mpv_cpu+=("$(awk -v f="$full" -v s="$start" -v n="$seconds" 'BEGIN { printf "%.4f", (f - s) / n }')")
done

of=$(printf '%s\n' "${ours_first[@]}" | median)
oc=$(printf '%s\n' "${ours_cpu[@]}" | median)
mf=$(printf '%s\n' "${mpv_first[@]}" | median)
mc=$(printf '%s\n' "${mpv_cpu[@]}" | median)
printf '{"clip":"1920x1080 H.264 30 fps","seconds":%s,"ours":{"firstFrameMs":%s,"cpuPerSecond":%s},"mpv":{"firstFrameMs":%s,"cpuPerSecond":%s},"firstFrameRatio":%s,"cpuRatio":%s}\n' \
  "$seconds" "$of" "$oc" "$mf" "$mc" \
  "$(awk -v a="$of" -v b="$mf" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')" \
  "$(awk -v a="$oc" -v b="$mc" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"
