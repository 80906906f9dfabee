#!/usr/bin/env python3
"""What --verify-content costs: the first scan's time to "watching" and the
memory per file while watching, with and without it, taken in turns; the
hashing beside `xxhsum -H3` over the same files on every CPU (xargs -P);
with --state, the size of the state file per file with and without hashes.

Usage: verify_bench.py build/cli/sentrel-watch TREE [RUNS]
Warm caches: the files are read once before. Each figure is the best of
RUNS (default 3), the machine being shared."""
import os
import select
import subprocess
import sys
import tempfile
import time


def start(exe, args, tree, files):
    t0 = time.monotonic()
    p = subprocess.Popen([exe] + args + [tree], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    err = b""
    while b"watching" not in err:
        if not select.select([p.stderr], [], [], 900)[0]:
            raise SystemExit("not watching in time")
        chunk = os.read(p.stderr.fileno(), 65536)
        if not chunk:
            raise SystemExit("sentrel-watch ended: " + err.decode())
        err += chunk
    took = time.monotonic() - t0
    rss = 0
    with open("/proc/%d/status" % p.pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1]) * 1024
    p.terminate()
    p.wait()
    return took, rss, err.decode().count("hashing:")


def main():
    exe, tree = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    listing = subprocess.run(["find", tree, "-type", "f", "-print0"], capture_output=True, check=True).stdout
    files = listing.count(b"\0")
    subprocess.run(["xargs", "-0", "-P", str(os.cpu_count()), "cat"], input=listing, stdout=subprocess.DEVNULL)
    with tempfile.TemporaryDirectory() as empty:
        base = min(start(exe, [], empty, 1)[1] for _ in range(runs))
        best = {}
        for _ in range(runs):
            for name, args in (("plain", []), ("verify", ["--verify-content"])):
                took, rss, progress = start(exe, args, tree, files)
                t, r, p = best.get(name, (1e9, 1 << 62, 0))
                best[name] = (min(t, took), min(r, rss), max(p, progress))
        xxh = 1e9
        for _ in range(runs):
            t0 = time.monotonic()
            subprocess.run(["xargs", "-0", "-P", str(os.cpu_count()), "-n", "1000", "xxhsum", "-H3"], input=listing,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
            xxh = min(xxh, time.monotonic() - t0)
        sizes = {}
        for name, args in (("plain", []), ("verify", ["--verify-content"])):
            state = os.path.join(empty, name + ".state")
            start(exe, args + ["--state", state], tree, files)
            sizes[name] = os.path.getsize(state)
    print("tree %s: %d files, empty watch %.1f MiB" % (tree, files, base / 2**20))
    for name in ("plain", "verify"):
        t, r, p = best[name]
        print("  %-7s to watching %.2f s, %.1f B/file above an empty watch, state %.1f B/file, progress lines %d"
              % (name, t, (r - base) / files, sizes[name] / files, p))
    extra = best["verify"][0] - best["plain"][0]
    print("  hashing: %.2f s more than the plain start; xxhsum -H3 on %d CPUs %.2f s; ratio %.2f"
          % (extra, os.cpu_count(), xxh, extra / xxh if xxh > 0 else 0))


main()
