#!/usr/bin/env python3
"""A `cp -r` of a 100k-file tree into a watched directory, alone or with a
write beside it in another directory in the same burst: ms from cp's end
(and the write's) to sentrel-watch's last record, each run's. Beside a write
the cycle has two parts, the new tree and the written directory.

  bench/cp_tree_lag.py --build build --tree /work/trees/burst/t100000

The tree (make_trees.py's t100000) is copied into a fresh temporary
directory under --root, which is watched with --quiet-ms 20 --format path and
removed at the end.
"""
import argparse, os, shutil, subprocess, sys, tempfile, threading, time

p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
p.add_argument("--build", default="build")
p.add_argument("--tree", required=True, help="the tree to copy (its files are counted)")
p.add_argument("--root", default="/tmp", help="where the watched directory is made")
p.add_argument("--runs", type=int, default=5)
args = p.parse_args()
files = sum(len(f) for _, _, f in os.walk(args.tree))
root = tempfile.mkdtemp(prefix="cp_tree_lag-", dir=args.root)
os.makedirs(os.path.join(root, "other"))
exe = os.path.join(args.build, "cli", "sentrel-watch")
w = subprocess.Popen([exe, "--quiet-ms", "20", "--format", "path", root], stdout=subprocess.PIPE,
                     stderr=subprocess.PIPE, pipesize=1 << 20)
w.stderr.readline()  # "watching"
count, last = [0], [0.0]


def read():
    while True:
        data = os.read(w.stdout.fileno(), 1 << 20)
        if not data:
            return
        count[0] += data.count(b"\n")
        last[0] = time.monotonic()


threading.Thread(target=read, daemon=True).start()


def wait_for(n, seconds=30):
    t0 = time.monotonic()
    while count[0] < n:
        if time.monotonic() - t0 > seconds:
            sys.exit("sentrel-watch told %d records of %d" % (count[0], n))
        time.sleep(0.001)


try:
    for beside in (False, True):
        lags = []
        for run in range(args.runs):
            count[0] = 0
            subprocess.run(["cp", "-r", args.tree, os.path.join(root, "copy")], check=True)
            if beside:
                open(os.path.join(root, "other", "f%d" % run), "w").close()
            end = time.monotonic()
            wait_for(files + beside)
            lags.append((last[0] - end) * 1000)
            subprocess.run(["rm", "-rf", os.path.join(root, "copy")], check=True)
            wait_for(2 * files + beside)
        lags.sort()
        print("%-22s median %5.0f ms  runs %s" % ("beside a write" if beside else "alone", lags[len(lags) // 2],
                                                  " ".join("%.0f" % l for l in lags)))
finally:
    w.kill()
    shutil.rmtree(root, ignore_errors=True)
