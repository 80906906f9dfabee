#!/bin/sh
# Wall time and peak memory of `sentrel-watch --scan --subtree` against
# find's walk with the same facts, on warm caches, in the same run.
# Usage: bench/scan_vs_find.sh BUILD_DIR TREE...
set -eu
build=$1
shift
watch="$build/cli/sentrel-watch"
runs=${RUNS:-5}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
wall() {  # prints seconds of one run of "$@"
    /usr/bin/time -f %e -o /tmp/bench.time "$@" >/dev/null 2>&1
    cat /tmp/bench.time
}
peak_kb() {
    /usr/bin/time -f %M -o /tmp/bench.mem "$@" >/dev/null 2>&1
    cat /tmp/bench.mem
}

empty=$(mktemp -d)
trap 'rmdir "$empty"' EXIT

for tree in "$@"; do
    files=$(find "$tree" -type f | wc -l)
    "$watch" --scan --subtree "$tree" >/dev/null  # warm the caches
    find "$tree" -printf '%p|%s|%m|%T@\n' >/dev/null
    f=$(for i in $(seq "$runs"); do wall find "$tree" -printf '%p|%s|%m|%T@\n'; done | median)
    s=$(for i in $(seq "$runs"); do wall "$watch" --scan --subtree "$tree"; done | median)
    kb=$(peak_kb "$watch" --scan --subtree "$tree")
    base_kb=$(peak_kb "$watch" --scan --subtree "$empty")
    awk -v t="$tree" -v n="$files" -v f="$f" -v s="$s" -v kb="$kb" -v b="$base_kb" 'BEGIN {
        printf "%s: %d files\n", t, n
        printf "  find %.3f s, sentrel-watch --scan %.3f s, ratio %.2f\n", f, s, (f > 0 ? s / f : 0)
        printf "  peak memory %.1f MiB: %.0f bytes/file in all, %.0f bytes/file above an empty scan (%.1f MiB)\n",
               kb / 1024, kb * 1024 / n, (kb - b) * 1024 / n, b / 1024
    }'
done
