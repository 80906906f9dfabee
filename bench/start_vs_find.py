#!/usr/bin/env python3
"""Start-up beside find: `sentrel-watch --subtree TREE` from launch to its
"watching" line, against `find TREE -printf` with the same facts, on warm
caches, runs taken in turns; on every CPU and pinned (`taskset -c 0,1` by
default). Also the RSS once watching. Several programs may be given (a build
before a change and one after): they are taken in turns too.
Usage: start_vs_find.py TREE PROGRAM [PROGRAM ...] [--runs 5] [--pin 0,1] [--no-pin]"""
import os
import statistics
import subprocess
import sys
import time

FIND = ["find", None, "-printf", "%p|%s|%m|%T@\n"]


def find_wall(tree, pin):
    cmd = list(FIND)
    cmd[1] = tree
    start = time.monotonic()
    subprocess.run(pin + cmd, stdout=subprocess.DEVNULL, check=True)
    return time.monotonic() - start


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def start_wall(program, tree, pin):
    """Seconds to "watching" and the RSS then (KiB)."""
    start = time.monotonic()
    p = subprocess.Popen(pin + [program, "--subtree", tree], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                         text=True, errors="replace")
    try:
        for line in p.stderr:
            if "watching" in line:
                took = time.monotonic() - start
                return took, rss_kib(p.pid)
        raise RuntimeError("%s ended before watching" % program)
    finally:
        p.terminate()
        p.wait()


def main():
    args = sys.argv[1:]
    runs, pin, pinned = 5, "0,1", True
    if "--runs" in args:
        i = args.index("--runs")
        runs = int(args[i + 1])
        del args[i:i + 2]
    if "--pin" in args:
        i = args.index("--pin")
        pin = args[i + 1]
        del args[i:i + 2]
    if "--no-pin" in args:
        args.remove("--no-pin")
        pinned = False
    tree, programs = args[0], args[1:]
    print("tree %s, load average %s" % (tree, " ".join("%.2f" % x for x in os.getloadavg())))
    modes = [("all CPUs (%d)" % len(os.sched_getaffinity(0)), [])]
    if pinned:
        modes.append(("taskset -c %s" % pin, ["taskset", "-c", pin]))
    for label, prefix in modes:
        # Warm the caches, each program once.
        find_wall(tree, prefix)
        for program in programs:
            start_wall(program, tree, prefix)
        finds, starts = [], {p: [] for p in programs}
        for _ in range(runs):
            finds.append(find_wall(tree, prefix))
            for program in programs:
                starts[program].append(start_wall(program, tree, prefix))
        f = statistics.median(finds)
        print("%s: find -printf %.3f s (median of %d)" % (label, f, runs))
        for program in programs:
            s = statistics.median(t for t, _ in starts[program])
            rss = statistics.median(r for _, r in starts[program])
            print("  %s: to watching %.3f s (%s), %.2f times find, RSS %.1f MiB" %
                  (program, s, " ".join("%.2f" % t for t, _ in starts[program]), s / f, rss / 1024))
    print("load average after: %s" % " ".join("%.2f" % x for x in os.getloadavg()))


if __name__ == "__main__":
    main()
