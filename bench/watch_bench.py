#!/usr/bin/env python3
"""The running watcher against inotifywait, in one run.
Usage: watch_bench.py BUILD_DIR TREE_10K TREE_100K [TREE_1M] [--idle SECONDS]"""
import os
import statistics
import subprocess
import sys
import tempfile
import time


def wait_line(stream, prefix, timeout=600):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        line = stream.readline()
        if not line:
            raise RuntimeError("stream ended before %r" % prefix)
        if line.startswith(prefix):
            return line
    raise RuntimeError("timed out waiting for %r" % prefix)


def time_to_line(cmd, prefix, stream_name):
    start = time.monotonic()
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, errors="replace")
    wait_line(getattr(p, stream_name), prefix)
    took = time.monotonic() - start
    p.terminate()
    p.wait()
    return took


def median_of(runs, fn):
    return statistics.median(fn() for _ in range(runs))


def proc_status(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def count_files(tree):
    return sum(len(files) for _, _, files in os.walk(tree))


def main():
    args = sys.argv[1:]
    idle = 60
    if "--idle" in args:
        i = args.index("--idle")
        idle = int(args[i + 1])
        del args[i:i + 2]
    build, t10k, t100k = args[:3]
    t1m = args[3] if len(args) > 3 else None
    watch = os.path.join(build, "cli", "sentrel-watch")
    setup = os.path.join(build, "bench", "notifier_setup")

    # Watches alone, and start to "watching", against inotifywait -r.
    subprocess.run([watch, "--scan", "--subtree", t100k], stdout=subprocess.DEVNULL, check=True)  # warm
    iw = median_of(5, lambda: time_to_line(["inotifywait", "-m", "-r", "-e", "create", t100k],
                                           "Watches established", "stderr"))
    ours = float(subprocess.run([setup, t100k, "5"], capture_output=True, text=True, check=True).stdout)
    start = median_of(5, lambda: time_to_line([watch, "--subtree", t100k], "sentrel-watch: watching", "stderr"))
    print("100k tree: inotifywait -r watches %.1f ms; our watches alone %.1f ms (%.2f times); "
          "start to \"watching\" %.1f ms (%.2f times)" % (iw * 1e3, ours, ours / (iw * 1e3), start * 1e3, start / iw))

    # Last write of a burst to its event line, quiet period 100 ms, 10k tree.
    with tempfile.TemporaryDirectory() as scratch:
        p = subprocess.Popen([watch, "--subtree", "--quiet-ms", "100", t10k], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, errors="replace")
        wait_line(p.stderr, "sentrel-watch: watching")
        lags = []
        name = os.path.join(t10k, "bench-latency.tmp")
        for i in range(20):
            for k in range(5):
                with open(name, "w") as f:
                    f.write("x" * (i * 5 + k + 1))
            last = time.monotonic()
            wait_line(p.stdout, "")
            lags.append(time.monotonic() - last)
            time.sleep(0.3)
        p.terminate()
        p.wait()
        os.unlink(name)
    scan = median_of(5, lambda: time_to_line_scan(watch, t10k))
    print("10k tree, --quiet-ms 100: last write to event line median %.1f ms (a scan and comparison alone: "
          "%.1f ms)" % (statistics.median(lags) * 1e3, scan * 1e3))

    # Idle cost and memory while watching.
    for tree in [t for t in (t100k, t1m) if t]:
        p = subprocess.Popen([watch, "--subtree", tree], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                             text=True, errors="replace")
        wait_line(p.stderr, "sentrel-watch: watching")
        files = count_files(tree)
        rss, hwm = proc_status(p.pid, "VmRSS"), proc_status(p.pid, "VmHWM")
        print("%s: %d files watched: resident %.1f MiB (%.0f bytes/file), peak %.1f MiB (%.0f bytes/file)" %
              (tree, files, rss / 1024, rss * 1024 / files, hwm / 1024, hwm * 1024 / files))
        if tree == t100k:
            before = cpu_seconds(p.pid)
            time.sleep(idle)
            print("idle %d s with nothing changing: %.1f ms of CPU" % (idle, (cpu_seconds(p.pid) - before) * 1e3))
        p.terminate()
        p.wait()


def time_to_line_scan(watch, tree):
    start = time.monotonic()
    subprocess.run([watch, "--scan", "--subtree", tree], stdout=subprocess.DEVNULL, check=True)
    return time.monotonic() - start


main()
