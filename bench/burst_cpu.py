#!/usr/bin/env python3
"""CPU that sentrel-watch spends on a burst: 100k files created over 1,000
directories of a watched tree, --quiet-ms 20. Prints, per run, the process's
user+sys seconds from just before the burst to its last NEW record, the main
thread's share of them (per-thread figures from /proc/PID/task/*/stat) and
how often it was woken (its voluntary context switches), and
the wall time from the burst's last write to the last record. Every run must
see exactly DIRS*FILES NEW records, or the script fails.

    bench/burst_cpu.py [--build build] [--runs 3] [--dirs 1000] [--files 100]
                       [--base /work/tmp] [--watch PROGRAM] [--threads]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

TICK = os.sysconf("SC_CLK_TCK")


def thread_cpu(pid):
    """{tid: (name, ticks)} for every thread of pid."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                stat = f.read()
        except FileNotFoundError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        out[int(tid)] = (name, int(fields[11]) + int(fields[12]))
    return out


def process_cpu(pid):
    """user+sys ticks of the whole process, threads that ended included."""
    with open(f"/proc/{pid}/stat") as f:
        stat = f.read()
    fields = stat[stat.rindex(")") + 2:].split()
    return int(fields[11]) + int(fields[12])


def main_wakes(pid):
    """Times the main thread went to sleep and was woken."""
    with open(f"/proc/{pid}/task/{pid}/status") as f:
        for line in f:
            if line.startswith("voluntary_ctxt_switches:"):
                return int(line.split()[1])
    return 0


def run(watch, base, dirs, files, quiet_ms, show_threads):
    tree = tempfile.mkdtemp(prefix="burst-cpu-", dir=base)
    try:
        for d in range(dirs):
            os.mkdir(os.path.join(tree, f"d{d:04}"))
        proc = subprocess.Popen([watch, "--quiet-ms", str(quiet_ms), tree], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, bufsize=0)
        while b"sentrel-watch: watching" not in proc.stderr.readline():
            if proc.poll() is not None:
                sys.exit("sentrel-watch ended before watching")
        threading.Thread(target=proc.stderr.read, daemon=True).start()

        want = dirs * files
        seen = 0
        last_record = [0.0]
        done = threading.Event()

        def count():
            nonlocal seen
            pending = b""
            while seen < want:
                chunk = proc.stdout.read(1 << 16)
                if not chunk:
                    break
                pending += chunk
                *lines, pending = pending.split(b"\n")
                seen += sum(1 for line in lines if line.startswith(b"NEW|"))
                last_record[0] = time.monotonic()
            done.set()

        reader = threading.Thread(target=count, daemon=True)
        reader.start()
        before = thread_cpu(proc.pid)
        before_all = process_cpu(proc.pid)
        before_wakes = main_wakes(proc.pid)
        for d in range(dirs):
            where = os.path.join(tree, f"d{d:04}")
            for i in range(files):
                os.close(os.open(os.path.join(where, f"f{i:03}"), os.O_CREAT | os.O_WRONLY, 0o644))
        last_write = time.monotonic()
        if not done.wait(120):
            sys.exit(f"only {seen} of {want} NEW records after 120 s")
        # A record more than wanted would come in the same cycle: let it.
        time.sleep(0.3)
        after = thread_cpu(proc.pid)
        after_all = process_cpu(proc.pid)
        wakes = main_wakes(proc.pid) - before_wakes
        proc.terminate()
        rest = proc.stdout.read()
        proc.wait(10)
        seen += sum(1 for line in rest.split(b"\n") if line.startswith(b"NEW|"))
        if seen != want:
            sys.exit(f"{seen} NEW records, not {want}")

        total = (after_all - before_all) / TICK
        main = (after[proc.pid][1] - before[proc.pid][1]) / TICK
        if show_threads:
            for tid, (name, t) in sorted(after.items()):
                print(f"  thread {tid} {name}: {(t - before.get(tid, ('', 0))[1]) / TICK:.2f} s", file=sys.stderr)
        return total, main, last_record[0] - last_write, wakes
    finally:
        shutil.rmtree(tree, ignore_errors=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default="build")
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--dirs", type=int, default=1000)
    p.add_argument("--files", type=int, default=100)
    p.add_argument("--quiet-ms", type=int, default=20)
    p.add_argument("--base", default="/work/tmp")
    p.add_argument("--threads", action="store_true", help="each thread's CPU too, on stderr")
    p.add_argument("--watch", help="the sentrel-watch to run (default: BUILD/cli/sentrel-watch)")
    a = p.parse_args()
    os.makedirs(a.base, exist_ok=True)
    watch = a.watch or os.path.join(a.build, "cli", "sentrel-watch")
    rows = []
    for r in range(a.runs):
        total, main_cpu, tail, wakes = run(watch, a.base, a.dirs, a.files, a.quiet_ms, a.threads)
        rows.append((total, main_cpu, tail, wakes))
        print(f"run {r + 1}: cpu {total:.2f} s, main thread {main_cpu:.2f} s ({100 * main_cpu / total:.0f}%), "
              f"{wakes} main-thread wake-ups, last write -> last record {tail * 1000:.0f} ms, "
              f"{a.dirs * a.files} NEW", flush=True)
    mid = sorted(rows)[len(rows) // 2]
    print(f"median: cpu {mid[0]:.2f} s, main thread {mid[1]:.2f} s, {mid[3]} wake-ups, tail {mid[2] * 1000:.0f} ms")


if __name__ == "__main__":
    main()
