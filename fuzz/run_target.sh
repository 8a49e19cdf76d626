#!/usr/bin/env bash
# Runs one built fuzz target for a while and names what it found.
#   fuzz/run_target.sh BINARY SECONDS FINDINGS_DIR LOG CORPUS_DIR...
# Prints the end of libFuzzer's log, then one line "finding: <kind> <input>" for each input the
# run kept, where kind is crash, timeout, oom or leak (libFuzzer's artifact prefix). Exits 0 when
# the run found nothing, 1 when it found something.
set -uo pipefail
binary=$1 seconds=$2 findings=$3 log=$4
shift 4
mkdir -p "$findings"
# Inputs written (or written again) by this run are newer than this mark.
mark="$log.start"
touch "$mark"

# libFuzzer's own codes, given here so the kinds stay apart: 77 for a crash or leak it reports,
# 70 for a time-out. An out-of-memory stop always exits with 71; a fault the address sanitizer
# reports exits with the sanitizer's 1.
# Leaks are looked for, and reported as such; the suppressions are the project's own list of
# libraries that keep process-long caches (never our code).
suppressions="$(cd "$(dirname "$0")/.." && pwd)/scripts/lsan.supp"
status=0
ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS="suppressions=$suppressions:print_suppressions=0" "$binary" "$@" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 \
  -detect_leaks=1 -timeout=10 -error_exitcode=77 -timeout_exitcode=70 -artifact_prefix="$findings/" -print_final_stats=1 \
  >"$log" 2>&1 || status=$?
tail -n 12 "$log"

found=0
while IFS= read -r input; do
  name=${input##*/}
  kind=${name%%-*}
  case $kind in
  crash | timeout | oom | leak) ;;
  *) continue ;; # slow-unit and minimized-from are no findings
  esac
  echo "finding: $kind $input"
  found=1
done < <(find "$findings" -maxdepth 1 -type f -newer "$mark" | sort)
rm -f "$mark"
if [ "$status" -ne 0 ] && [ "$found" -eq 0 ]; then
  # Stopped without keeping an input: the exit code alone tells the kind.
  case $status in
  70) kind=timeout ;;
  71) kind=oom ;;
  1 | 77) kind=crash ;;
  *) kind="exit-$status" ;;
  esac
  echo "finding: $kind (no input kept; log $log)"
  found=1
fi
exit "$found"
