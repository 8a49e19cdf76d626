#!/usr/bin/env bash
# Times reading the text track of a 1 GiB+ Matroska file (a long 720p video stream and an SRT
# track) with our reader and with ffmpeg extracting the same track, in the same run.
#   bench/mkv_tracks_bench.sh [BUILD_DIR]          (BUILD_DIR holds bench/mkv_tracks_bench)
# The file is made once under /tmp/vx-mkv-bench and kept. Warm: both tools read it from the page
# cache; cold: its pages are evicted before each run (whole processes both, vxdev for ours).
# Resident memory: the peak resident size of each whole process, warm and cold (target for ours:
# under 100 MB however large the file).
set -euo pipefail
build=${1:-build}
bench="$build/bench/mkv_tracks_bench"
work=/tmp/vx-mkv-bench
big="$work/big.mkv"
runs=5
mkdir -p "$work"

if [ ! -s "$big" ]; then
  echo "making $big (once)" >&2
  # ~43 KB per frame at 25 fps (8.5 Mbit/s): the frame sizes of an ordinary high-quality encode.
  ffmpeg -nostdin -loglevel error -y -f lavfi -i "testsrc2=size=1280x720:rate=25:duration=20,noise=alls=9:allf=t" \
    -c:v libx264 -preset ultrafast -crf 26 -g 50 -pix_fmt yuv420p "$work/clip.mkv"
  loops=56 # 57 × 20 s = 19 min
  seconds=$(( (loops + 1) * 20 ))
  awk -v end="$seconds" 'BEGIN {
    n = 0
    for (t = 1; t + 2 < end; t += 4) {
      n++
      printf "%d\n%02d:%02d:%02d,000 --> %02d:%02d:%02d,500\nLine %d of the dialogue\n\n", n,
        t / 3600, (t % 3600) / 60, t % 60, (t + 2) / 3600, ((t + 2) % 3600) / 60, (t + 2) % 60, n
    }
  }' > "$work/long.srt"
  ffmpeg -nostdin -loglevel error -y -stream_loop "$loops" -i "$work/clip.mkv" -i "$work/long.srt" \
    -map 0:v -map 1:s -c:v copy -c:s srt "$big"
  rm -f "$work/clip.mkv"
fi
size=$(stat -c %s "$big")
if [ "$size" -lt $((1 << 30)) ]; then
  echo "bench file is only $size bytes" >&2
  exit 1
fi
cat "$big" > /dev/null # both tools then read from the page cache

median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
# Peak resident size of a command, in MB (the file's mapped pages count, as they do for the user).
peak_mb() { python3 -c 'import resource, subprocess, sys
subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
print("%.1f" % (resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024))' "$@"; }

ffmpeg_ms=$(for _ in $(seq $runs); do
  start=$(date +%s%N)
  ffmpeg -nostdin -loglevel error -i "$big" -map 0:s:0 -f srt - > "$work/ffmpeg.srt"
  echo $(( ($(date +%s%N) - start) / 1000000 ))
done | median)
cues_ffmpeg=$(grep -c -- '-->' "$work/ffmpeg.srt")

ours_json=$(VX_MKV_BENCH_FILE="$big" "$bench" --benchmark_filter=BM_LocalMatroskaFile --benchmark_repetitions=$runs \
  --benchmark_format=json 2>/dev/null)
ours_ms=$(printf '%s' "$ours_json" | python3 -c '
import json, sys
rows = json.load(sys.stdin)["benchmarks"]
median = [r for r in rows if r.get("aggregate_name") == "median"][0]
print("%.1f %d" % (median["real_time"], median["cues"]))')
read -r ours cues_ours <<< "$ours_ms"

# Cold: the file's pages are dropped from the cache before every run of either tool, so both
# pay for the disk requests their read pattern makes.
evict() {
  python3 -c 'import os, sys
fd = os.open(sys.argv[1], os.O_RDONLY)
os.fsync(fd)
os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
os.close(fd)' "$big"
}
vxdev="$build/bin/vxdev"
ffmpeg_cold=$(for _ in $(seq $runs); do
  evict
  start=$(date +%s%N)
  ffmpeg -nostdin -loglevel error -i "$big" -map 0:s:0 -f srt - > /dev/null
  echo $(( ($(date +%s%N) - start) / 1000000 ))
done | median)
ours_cold=$(for _ in $(seq $runs); do
  evict
  start=$(date +%s%N)
  "$vxdev" tracks "$big" > /dev/null
  echo $(( ($(date +%s%N) - start) / 1000000 ))
done | median)
evict
cold_rss_ours=$(peak_mb "$vxdev" tracks "$big")
evict
cold_rss_ffmpeg=$(peak_mb ffmpeg -nostdin -loglevel error -i "$big" -map 0:s:0 -f srt -)
cat "$big" > /dev/null
warm_rss_ours=$(peak_mb "$vxdev" tracks "$big")
warm_rss_ffmpeg=$(peak_mb ffmpeg -nostdin -loglevel error -i "$big" -map 0:s:0 -f srt -)

printf '{"fileBytes":%s,"runs":%s,"oursMs":%s,"oursCues":%s,"ffmpegMs":%s,"ffmpegCues":%s,"speedup":%s,"coldOursMs":%s,"coldFfmpegMs":%s,"coldSpeedup":%s,"rssMB":{"warmOurs":%s,"warmFfmpeg":%s,"coldOurs":%s,"coldFfmpeg":%s,"target":100}}\n' \
  "$size" "$runs" "$ours" "$cues_ours" "$ffmpeg_ms" "$cues_ffmpeg" \
  "$(awk -v a="$ffmpeg_ms" -v b="$ours" 'BEGIN { printf "%.2f", a / b }')" \
  "$ours_cold" "$ffmpeg_cold" "$(awk -v a="$ffmpeg_cold" -v b="$ours_cold" 'BEGIN { printf "%.2f", a / b }')" \
  "$warm_rss_ours" "$warm_rss_ffmpeg" "$cold_rss_ours" "$cold_rss_ffmpeg"
