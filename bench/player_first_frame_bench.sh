#!/usr/bin/env bash
# Playing a generated 720p H.264 clip: our player screen against the mpv program's plain X11
# output (MIT-SHM, the fair peer on a display without a GPU), the same clip in one run under one
# X display, no hardware decoding.
#   bench/player_first_frame_bench.sh [BUILD_DIR] [SECONDS] [RUNS]
# Prints, as medians of RUNS alternating runs, ours next to mpv's with the goal:
#   - launch to first picture: both clocks start when the script launches the process;
#   - CPU seconds per 60 s of playback, mpv's window at the size of the picture we show;
#   - (ours) the share of a core taken while paused.
# mpv plays to its null audio output; ours chooses its output as the application does (the null
# output too where the machine has no sound device). One JSON line follows.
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

# Launches a command and prints the milliseconds from its launch to the first picture: for mpv
# the moment its verbose log reports the first frame shown (the log reaches the pipe as it is
# written), for ours the bench's own report, made against the launch time passed to it.
launch_to_first() { python3 -c 'import json, os, subprocess, sys, time
kind, cmd = sys.argv[1], sys.argv[2:]
env = dict(os.environ)
start = time.monotonic_ns()
env["VX_BENCH_LAUNCH_NS"] = str(start)
p = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
first, last = -1.0, b""
for line in p.stdout:
    if kind == "mpv" and first < 0 and b"first video frame after restart shown" in line:
        first = (time.monotonic_ns() - start) / 1e6
    last = line if line.strip() else last
p.wait()
if kind == "ours":
    print(last.decode().strip())
else:
    print("%.0f" % first)' "$@"; }

mpv_common=(--no-config --hwdec=no --ao=null --vo=x11
            --load-scripts=no --osc=no --load-stats-overlay=no --load-osd-console=no --load-auto-profiles=no
            --keep-open=no --idle=no)

# Playback CPU of mpv per 60 s: a run of SECONDS less a run that stops at the first frame
# (start and teardown).
mpv_cpu60() {
  local full start
  full=$(cpu_of mpv "${mpv_common[@]}" --really-quiet "$@" --length="$seconds" "$clip")
  start=$(cpu_of mpv "${mpv_common[@]}" --really-quiet "$@" --frames=1 "$clip")
  awk -v f="$full" -v s="$start" -v n="$seconds" 'BEGIN { printf "%.3f", (f - s) / n * 60 }'
}

json() { python3 -c 'import json, sys; print(eval(sys.argv[2], {}, {"j": json.loads(sys.argv[1])}))' "$@"; }

ours_first=() ours_cpu=() ours_paused=() mpv_first=() mpv_cpu=()
for run in $(seq "$runs"); do
  line=$(launch_to_first ours "$bench" "$clip" "$seconds" "$paused")
  ours_first+=("$(json "$line" 'j["firstFrameMs"]')")
  ours_cpu+=("$(json "$line" '"%.3f" % (j["cpuPerSecond"] * 60)')")
  ours_paused+=("$(json "$line" '"%.4f" % j["pausedCpuShare"]')")
  # The 16:9 clip fitted into our video view: the size of the picture we show.
  picture="$(json "$line" '"%dx%d" % ((j["viewWidth"], j["viewWidth"] * 9 // 16) if j["viewWidth"] * 9 <= j["viewHeight"] * 16 else (j["viewHeight"] * 16 // 9, j["viewHeight"]))')"

  mpv_first+=("$(launch_to_first mpv mpv "${mpv_common[@]}" --geometry="$picture" --msg-level=all=no,cplayer=v \
                   --frames=1 "$clip")")
  mpv_cpu+=("$(mpv_cpu60 --geometry="$picture")")
done

of=$(printf '%s\n' "${ours_first[@]}" | median)
oc=$(printf '%s\n' "${ours_cpu[@]}" | median)
op=$(printf '%s\n' "${ours_paused[@]}" | median)
mf=$(printf '%s\n' "${mpv_first[@]}" | median)
mc=$(printf '%s\n' "${mpv_cpu[@]}" | median)
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
fr=$(ratio "$of" "$mf")
cr=$(ratio "$oc" "$mc")
printf 'picture %s, %s runs of %s s, load %s\n' "$picture" "$runs" "$seconds" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-34s %10s %10s %7s %s\n' "" ours "mpv x11" ratio goal
printf '%-34s %10s %10s %7s %s\n' "launch to first picture (ms)" "$of" "$mf" "$fr" "<= 1.1"
printf '%-34s %10s %10s %7s %s\n' "CPU per 60 s of playback (s)" "$oc" "$mc" "$cr" "<= 1.0"
printf '%-34s %10s %10s %7s %s\n' "paused (share of a core)" "$op" "" "" "< 0.003"
printf '{"clip":"1280x720 H.264 30 fps","picture":"%s","seconds":%s,"runs":%s,"ours":{"firstFrameMs":%s,"cpuPer60s":%s,"pausedCoreShare":%s},"mpvX11":{"firstFrameMs":%s,"cpuPer60s":%s},"firstFrameRatio":%s,"cpuRatio":%s}\n' \
  "$picture" "$seconds" "$runs" "$of" "$oc" "$op" "$mf" "$mc" "$fr" "$cr"
