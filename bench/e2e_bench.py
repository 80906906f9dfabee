#!/usr/bin/env python3
"""What a user waits for, end to end, beside watchman, in one run.

At each size: a whole scan (`sentrel-watch --scan --subtree`) against find's
walk with the same facts; the time from a file's creation to its NEW line from
`sentrel-watch --subtree --quiet-ms 20` and to the watchman subscription
(settle 20 ms) that names it; the memory of each while watching.

Usage: e2e_bench.py [--sizes 100000,1000000] [--trees DIR] [--build DIR]
                    [--runs 20] [--gap-ms 300] [--scan-runs 5]
The trees are made once by bench/make_trees.py (100 files a directory).
watchman is the Debian package (scripts/install-deps.sh installs it); a
private server with its own socket, state and log runs in a temporary
directory, so the user's own server is never touched."""
import argparse
import json
import math
import os
import random
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
QUIET_MS = 20
PREFIX = "sentrel-e2e-"  # names of the files this benchmark creates


class BenchError(Exception):
    pass


class Lines:
    """Lines from a descriptor, each stamped with the monotonic time its
    bytes were read, so a reader's own parsing never counts as latency."""

    def __init__(self, fd, what):
        self.fd, self.what = fd, what
        self.buf = bytearray()
        self.ready = []

    def next(self, deadline):
        while not self.ready:
            left = deadline - time.monotonic()
            if left <= 0:
                raise BenchError("timed out waiting for %s" % self.what)
            if not select.select([self.fd], [], [], left)[0]:
                continue
            data = os.read(self.fd, 1 << 20)
            now = time.monotonic()
            if not data:
                raise BenchError("%s ended" % self.what)
            start = len(self.buf)
            self.buf += data
            cut = self.buf.rfind(b"\n", start)
            if cut >= 0:
                self.ready += [(now, bytes(l)) for l in self.buf[:cut].split(b"\n")]
                del self.buf[:cut + 1]
        return self.ready.pop(0)


def status_kb(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise BenchError("no %s for process %d" % (key, pid))


def median_p90(values):
    ordered = sorted(values)
    return statistics.median(ordered), ordered[math.ceil(0.9 * len(ordered)) - 1]


def stop(proc, grace=10):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(grace)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class Ours:
    """sentrel-watch --subtree --quiet-ms 20 on one tree."""

    def __init__(self, exe, tree, scratch, timeout):
        self.err_path = os.path.join(scratch, "sentrel-watch.err")
        self.err = open(self.err_path, "wb")
        start = time.monotonic()
        self.proc = subprocess.Popen([exe, "--subtree", "--quiet-ms", str(QUIET_MS), tree],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self.err)
        self.out = Lines(self.proc.stdout.fileno(), "sentrel-watch's output")
        try:
            self.wait_ready(tree, start + timeout)
        except BaseException:
            self.close()
            raise
        self.startup = time.monotonic() - start

    def wait_ready(self, tree, deadline):
        # The ready line goes to a file, so stderr can never fill a pipe and stall it.
        while b"sentrel-watch: watching" not in self.stderr().encode():
            if self.proc.poll() is not None:
                raise BenchError("sentrel-watch ended (%d): %s" % (self.proc.returncode, self.stderr()))
            if time.monotonic() > deadline:
                raise BenchError("sentrel-watch not watching %s in time" % tree)
            time.sleep(0.005)

    def stderr(self):
        with open(self.err_path, errors="replace") as f:
            return f.read()

    def wait_for(self, name, kind, deadline):
        while True:
            stamp, line = self.out.next(deadline)
            fields = line.decode(errors="replace").split("|")
            if len(fields) >= 5 and fields[0] == kind and os.path.basename(fields[3]) == name:
                return stamp

    def close(self):
        stop(self.proc)
        self.proc.stdout.close()
        self.err.close()


class Watchman:
    """A private watchman server and one JSON connection to it."""

    def __init__(self, exe, scratch, timeout):
        self.dir = tempfile.mkdtemp(prefix="watchman-", dir=scratch)
        sock = os.path.join(self.dir, "sock")
        self.log = os.path.join(self.dir, "log")
        self.proc = subprocess.Popen(
            [exe, "--foreground", "--no-save-state", "--sockname=" + sock,
             "--statefile=" + os.path.join(self.dir, "state"), "--logfile=" + self.log,
             "--pidfile=" + os.path.join(self.dir, "pid")],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.sock = socket.socket(socket.AF_UNIX)
        self.lines = Lines(self.sock.fileno(), "watchman's answer")
        self.pdus = []  # subscription results read while waiting for an answer
        try:
            self.connect(sock, time.monotonic() + timeout)
        except BaseException:
            self.close()
            raise

    def connect(self, sock, deadline):
        while True:
            if self.proc.poll() is not None:
                raise BenchError("watchman ended (%d): %s" % (self.proc.returncode, self.log_tail()))
            try:
                self.sock.connect(sock)
                break
            except (FileNotFoundError, ConnectionRefusedError):
                if time.monotonic() > deadline:
                    raise BenchError("watchman's socket not there in time")
                time.sleep(0.02)

    def log_tail(self):
        try:
            with open(self.log, errors="replace") as f:
                return f.read()[-2000:]
        except OSError:
            return "(no log)"

    def call(self, cmd, timeout):
        self.sock.sendall(json.dumps(cmd).encode() + b"\n")
        deadline = time.monotonic() + timeout
        while True:
            stamp, line = self.lines.next(deadline)
            pdu = json.loads(line)
            if pdu.get("unilateral"):
                self.pdus.append((stamp, pdu))
            elif "error" in pdu:
                raise BenchError("watchman %s: %s" % (cmd[0], pdu["error"]))
            else:
                return pdu

    def watch(self, tree, timeout):
        """Watches tree; returns the seconds until a clock sync succeeds,
        which needs the start-up crawl done."""
        start = time.monotonic()
        deadline = start + timeout
        root = self.call(["watch-project", tree], timeout)
        self.root, self.rel = root["watch"], root.get("relative_path")
        while True:
            try:
                self.clock = self.call(["clock", self.root, {"sync_timeout": 10000}], 30)["clock"]
                return time.monotonic() - start
            except BenchError:
                if time.monotonic() > deadline:
                    raise BenchError("watchman's crawl of %s not done after %d s: %s"
                                     % (tree, timeout, self.log_tail()))

    def subscribe(self):
        query = {"expression": ["type", "f"], "fields": ["name"], "settle": QUIET_MS,
                 # From now on: the first result is not the whole tree's million names.
                 "since": self.clock}
        if self.rel:
            query["relative_root"] = self.rel
        self.call(["subscribe", self.root, "e2e", query], 30)

    def wait_for(self, name, kind, deadline):
        while True:
            if self.pdus:
                stamp, pdu = self.pdus.pop(0)
            else:
                stamp, line = self.lines.next(deadline)
                pdu = json.loads(line)
            if pdu.get("subscription") == "e2e" and \
                    any(os.path.basename(f) == name for f in pdu.get("files", [])):
                return stamp

    def close(self):
        if self.proc.poll() is None:
            try:
                self.call(["shutdown-server"], 5)
            except (BenchError, OSError, ValueError):
                pass
        self.sock.close()
        stop(self.proc)
        shutil.rmtree(self.dir, ignore_errors=True)


def survey(tree):
    """The leaf directories and the file count; removes files a killed run left."""
    leaves, files = [], 0
    for top in sorted(os.scandir(tree), key=lambda e: e.name):
        if not top.is_dir(follow_symlinks=False):
            continue
        for leaf in sorted(os.scandir(top.path), key=lambda e: e.name):
            if leaf.is_dir(follow_symlinks=False):
                leaves.append(leaf.path)
                for e in os.scandir(leaf.path):
                    if e.name.startswith(PREFIX):
                        os.unlink(e.path)
                    else:
                        files += 1
    if not leaves:
        raise BenchError("%s has no directories two levels down: not a make_trees.py tree" % tree)
    return leaves, files


def latencies(watcher, leaves, args, rng, tag):
    """Creation to the watcher's word of it, one file a burst; each file is
    deleted once reported, and its deletion waited for, before the next."""
    lags = []
    for i in range(args.warmup + args.runs):
        name = "%s%d-%s-%d.tmp" % (PREFIX, os.getpid(), tag, i)
        path = os.path.join(rng.choice(leaves), name)
        created = time.monotonic()
        os.close(os.open(path, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644))
        try:
            seen = watcher.wait_for(name, "NEW", created + args.timeout)
        finally:
            os.unlink(path)
        watcher.wait_for(name, "DEL", time.monotonic() + args.timeout)
        if i >= args.warmup:
            lags.append(seen - created)
        time.sleep(args.gap_ms / 1000)
    return lags


def wall(cmd):
    start = time.monotonic()
    subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   check=True)
    return time.monotonic() - start


def scans(exe, tree, runs):
    """Median wall time of a whole scan and of find, runs interleaved, after a warm-up of each."""
    ours = [exe, "--scan", "--subtree", tree]
    find = ["find", tree, "-printf", "%p|%s|%m|%T@\n"]
    wall(ours)
    wall(find)
    times = [(wall(ours), wall(find)) for _ in range(runs)]
    return statistics.median(t[0] for t in times), statistics.median(t[1] for t in times)


def check_watches(dirs):
    with open("/proc/sys/fs/inotify/max_user_watches") as f:
        limit = int(f.read())
    if dirs + 1000 > limit:
        raise BenchError("%d directories need as many inotify watches; max_user_watches is %d "
                         "(README: The inotify watch limit)" % (dirs, limit))


def bench_size(args, exe, size, scratch, empty_kb, rng):
    tree = os.path.join(args.trees, "t%d" % size)
    leaves, files = survey(tree)
    dirs = len(leaves) + len({os.path.dirname(l) for l in leaves}) + 1
    check_watches(dirs)
    print("tree %s: %d files, %d directories" % (tree, files, dirs), flush=True)
    r = {"size": size, "files": files}

    r["scan"], r["find"] = scans(exe, tree, args.scan_runs)
    print("  whole scan (warm, median of %d): sentrel-watch --scan %.3f s, find -printf %.3f s, "
          "ratio %.2f" % (args.scan_runs, r["scan"], r["find"], r["scan"] / r["find"]), flush=True)

    ours = Ours(exe, tree, scratch, args.timeout)
    try:
        time.sleep(1)
        ready_kb = status_kb(ours.proc.pid, "VmRSS")
        r["ours"] = latencies(ours, leaves, args, rng, "ours")
        r["rss_kb"] = status_kb(ours.proc.pid, "VmRSS")
        r["hwm_kb"] = status_kb(ours.proc.pid, "VmHWM")
        r["ours_startup"] = ours.startup
    finally:
        ours.close()

    wm = Watchman(args.watchman, scratch, args.timeout)
    try:
        idle_kb = status_kb(wm.proc.pid, "VmRSS")
        r["wm_startup"] = wm.watch(tree, args.timeout)
        time.sleep(1)
        r["wm_rss_kb"] = status_kb(wm.proc.pid, "VmRSS") - idle_kb
        wm.subscribe()
        time.sleep(args.gap_ms / 1000)
        r["wm"] = latencies(wm, leaves, args, rng, "watchman")
    finally:
        wm.close()

    (om, op), (wmm, wp) = median_p90(r["ours"]), median_p90(r["wm"])
    r["ratio"] = om / wmm
    print("  start-up: sentrel-watch to \"watching\" %.2f s; watchman watch-project to a synced clock %.2f s"
          % (r["ours_startup"], r["wm_startup"]))
    print("  creation to report, %d files one a burst, quiet/settle %d ms: sentrel-watch median %.1f ms "
          "(p90 %.1f); watchman median %.1f ms (p90 %.1f); ours/watchman %.2f"
          % (args.runs, QUIET_MS, om * 1e3, op * 1e3, wmm * 1e3, wp * 1e3, r["ratio"]))
    print("  beyond the quiet period: %.1f ms = %.2f %% of a whole scan"
          % ((om - QUIET_MS / 1000) * 1e3, 100 * (om - QUIET_MS / 1000) / r["scan"]))
    print("  resident while watching: sentrel-watch %.1f MiB at ready, %.1f MiB after the cycles "
          "(peak %.1f MiB): %.0f bytes/file raw, %.0f above an empty watch (%.1f MiB); "
          "watchman %.1f MiB above its idle server: %.0f bytes/file"
          % (ready_kb / 1024, r["rss_kb"] / 1024, r["hwm_kb"] / 1024, r["rss_kb"] * 1024 / files,
             (r["rss_kb"] - empty_kb) * 1024 / files, empty_kb / 1024, r["wm_rss_kb"] / 1024,
             r["wm_rss_kb"] * 1024 / files), flush=True)
    return r


def empty_watch_kb(exe, scratch, timeout):
    empty = tempfile.mkdtemp(prefix="empty-", dir=scratch)
    ours = Ours(exe, empty, scratch, timeout)
    try:
        time.sleep(1)
        return status_kb(ours.proc.pid, "VmRSS")
    finally:
        ours.close()


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--sizes", default="100000,1000000", help="tree sizes, comma separated")
    p.add_argument("--trees", default="/tmp/sentrel-trees", help="where the trees are (made once)")
    p.add_argument("--build", default=os.path.join(REPO, "build"), help="the build directory")
    p.add_argument("--watchman", default="watchman", help="the watchman program")
    p.add_argument("--runs", type=int, default=20, help="measured creations per watcher and size")
    p.add_argument("--warmup", type=int, default=1, help="creations before those, not counted")
    p.add_argument("--gap-ms", type=int, default=300, help="quiet time between creations")
    p.add_argument("--scan-runs", type=int, default=5, help="runs of each whole scan")
    p.add_argument("--timeout", type=int, default=600, help="seconds any one wait may take")
    p.add_argument("--seed", type=int, default=1)
    args = p.parse_args()
    args.sizes = [int(s) for s in args.sizes.split(",")]
    args.trees = os.path.realpath(args.trees)
    if os.path.commonpath([args.trees, REPO]) == REPO:
        p.error("--trees %s is inside the repository; use a directory outside it" % args.trees)
    return args


def main():
    args = parse_args()
    exe = os.path.join(args.build, "cli", "sentrel-watch")
    if not os.access(exe, os.X_OK):
        raise BenchError("%s is missing: scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo" % exe)
    if not shutil.which(args.watchman):
        raise BenchError("no %s: install the Debian package watchman (scripts/install-deps.sh)" % args.watchman)
    if not shutil.which("find"):
        raise BenchError("no find: install findutils")
    subprocess.run([sys.executable, os.path.join(REPO, "bench", "make_trees.py"), args.trees]
                   + [str(s) for s in args.sizes], check=True)
    rng = random.Random(args.seed)
    results = []
    with tempfile.TemporaryDirectory(prefix="sentrel-e2e-") as scratch:
        empty_kb = empty_watch_kb(exe, scratch, args.timeout)
        for size in args.sizes:
            results.append(bench_size(args, exe, size, scratch, empty_kb, rng))
    print("\n%-9s %9s %9s %9s %9s %7s %11s %8s %8s %6s %10s"
          % ("files", "ours ms", "ours p90", "wm ms", "wm p90", "ratio", "beyond/scan",
             "scan s", "find s", "ratio", "bytes/file"))
    for r in results:
        (om, op), (wmm, wp) = median_p90(r["ours"]), median_p90(r["wm"])
        print("%-9d %9.1f %9.1f %9.1f %9.1f %7.2f %10.2f%% %8.3f %8.3f %6.2f %10.0f"
              % (r["files"], om * 1e3, op * 1e3, wmm * 1e3, wp * 1e3, r["ratio"],
                 100 * (om - QUIET_MS / 1000) / r["scan"], r["scan"], r["find"], r["scan"] / r["find"],
                 (r["rss_kb"] - empty_kb) * 1024 / r["files"]))


if __name__ == "__main__":
    # SIGTERM unwinds like Ctrl-C, so the watchers and temporary files go too.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    try:
        main()
    except BenchError as e:
        sys.exit("e2e_bench: %s" % e)
    except KeyboardInterrupt:
        sys.exit(130)
