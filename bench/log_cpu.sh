#!/bin/bash
# The CPU that sentrel spends while its log grows under steady file activity:
# a file in the watched directory is touched every 2 ms for 40 s, with no
# pause, so the quiet period never passes and no cycle runs; what grows is
# the log, by the watcher's two trace lines for every notification. The
# program runs on Qt's offscreen platform, its window shown. Its CPU time
# (user + system, from /proc) and its log lines are reported for every 5 s.
#
#   bench/log_cpu.sh [SENTREL] [SECONDS]   (default build/bench/../app/sentrel, 40)
set -eu
SENTREL=${1:-$(dirname "$0")/../build/app/sentrel}
SECONDS_TO_RUN=${2:-40}
WORK=$(mktemp -d)
APP=""
TOUCHER=""
cleanup() {
    [ -n "$TOUCHER" ] && kill "$TOUCHER" 2>/dev/null
    [ -n "$APP" ] && kill "$APP" 2>/dev/null
    wait 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT

mkdir -p "$WORK/registry" "$WORK/watched"
cat >"$WORK/registry/HKEY_LOCAL_MACHINE.reg" <<HIVE
REGEDIT4

[HKEY_LOCAL_MACHINE\\Software\\Brantiq\\Sentrel]
"Dir2Spy"="$WORK/watched"
HIVE
touch "$WORK/watched/busy.txt"

# Every log line goes to stderr as "log: ...", to be counted.
SENTREL_REGISTRY_DIR="$WORK/registry" QT_QPA_PLATFORM=offscreen QT_LOGGING_RULES="sentrel.app.debug=true" \
    "$SENTREL" 2>"$WORK/sentrel.err" &
APP=$!
for _ in $(seq 100); do
    grep -qF "Path changed" "$WORK/sentrel.err" 2>/dev/null && break
    sleep 0.1
done
grep -qF "Path changed" "$WORK/sentrel.err" || { echo "sentrel did not start watching" >&2; exit 1; }

python3 - "$WORK/watched/busy.txt" "$SECONDS_TO_RUN" <<'PY' &
import os, sys, time
path, seconds = sys.argv[1], float(sys.argv[2])
start = time.monotonic()
n = 0
while True:
    due = start + n * 0.002
    now = time.monotonic()
    if now - start >= seconds:
        break
    if due > now:
        time.sleep(due - now)
    os.utime(path)
    n += 1
print(f"\ntouches: {n} in {time.monotonic() - start:.1f} s", file=sys.stderr)
PY
TOUCHER=$!

ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$APP/stat"; }
lines() { grep -c '^sentrel.app: log: ' "$WORK/sentrel.err" || true; }
printf '%8s %8s %10s %14s\n' "second" "CPU %" "log lines" "CPU ms/line"
last_cpu=$(cpu)
last_lines=$(lines)
start=$(date +%s.%N)
for step in $(seq 5 5 "$SECONDS_TO_RUN"); do
    # Sleeps until the next mark of 5 s from the start.
    sleep "$(awk -v s="$start" -v t="$step" -v now="$(date +%s.%N)" 'BEGIN { d = s + t - now; print (d > 0 ? d : 0) }')"
    now_cpu=$(cpu)
    now_lines=$(lines)
    awk -v s="$step" -v a="$last_cpu" -v b="$now_cpu" -v t="$ticks" -v l="$last_lines" -v m="$now_lines" \
        'BEGIN { printf "%8s %8.0f %10d %14.3f\n", s, (b - a) / t / 5 * 100, m, (m > l ? (b - a) / t * 1000 / (m - l) : 0) }'
    last_cpu=$now_cpu
    last_lines=$now_lines
done
wait "$TOUCHER"
TOUCHER=""
