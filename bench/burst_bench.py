#!/usr/bin/env python3
"""Big bursts beside watchman, in one run: from a burst's last write to the
last record that names one of its files.

The watched tree is make_trees.py's t1000000 (100 x 100 directories of 100
files); the bursts, each run in turn:
  a  100k files created over 1,000 of its directories (100 each, one
     directory after another)
  c  those 100k files deleted, in the same order
  b  100k files created in one of its directories (then deleted, checked and
     timed as "b-" but not a goal)
  d  `cp -r` of a 100k-file tree (t100000, beside the watched one) into it
     (then `rm -rf` of the copy, checked and timed as "d-")
sentrel-watch runs with --quiet-ms 20 --format path, its stdout read as it
comes; watchman is a private server (its own socket, state file and log in a
temporary directory, as in e2e_bench.py, whose code this reuses) with a
subscription settling 20 ms, its notifications' files counted. A burst is
written by a child process that reports the monotonic time of its last write
(for cp: the moment cp has ended), so the reader never stalls a watcher by
leaving its pipe full. For the same reason sentrel-watch's pipe holds 1 MiB
and what comes is decoded at once and kept in sets: a reader that took a
Python step a line held sentrel-watch at a full pipe while it counted, which
added its own time to the lag of a 100k burst (about 90 ms). A watcher is
done with a burst when it has named every expected path; each must name exactly those (sentrel-watch each once), and
any other or repeated path, also one that comes while the tree is quiet after
the burst, is reported as a MISMATCH and makes the exit status 1. CPU
seconds (user + sys from /proc/PID/stat) are taken over burst a, from before
its first write until the watcher is done and the tree has been quiet 0.3 s.

The watchers take the bursts in turns: sentrel-watch alone on the tree for
every run, then watchman alone, each burst written by the same code. Both at
once (`--together`: one burst, two observers) disturbs the measure: two
inotify readers slow the writer (burst a took 2.0-2.6 s against 1.5-1.6) and
contend for the same directories, so each watcher's CPU over burst a rose by
15-25 % (2.93 s against 2.33 for sentrel-watch, 2.09 against 1.75 for
watchman) and the deletion of the one-directory burst took sentrel-watch
211 ms against 127. (Watchman sometimes takes 5-6 s over the cp -r it mostly
ends in 43 ms: in two runs of three together, and once in turns on a tree
just made; each run is printed, so such a run shows.)
A warning in watchman's notifications or a recrawl in its log is printed
beside the run as a note. Pinned (`--pin 0,1`, both under taskset; the writer
and this reader keep to the other cores) the two would also share two cores,
so pinned is always in turns.

Usage: burst_bench.py [--runs 3] [--root DIR] [--build DIR] [--only a,b,c,d]
                      [--pin 0,1] [--together]
--root is where the trees are made (by default a new temporary directory in
the repository's parent directory, removed at the end; a given --root keeps
its trees for the next run).

Figures, this machine (15 cores), RelWithDebInfo build of 3ec533a, taken with
the reader before its fix (bench/README.md has the later ones), medians of
3 runs in turns, ms from the last write to the last record (ratio: ours over
watchman); counts exact in all 36 watcher-bursts of each run:
                                  15 cores                pinned to 0,1
  burst                      sentrel watchman ratio   sentrel watchman ratio
  a 100k created, 1,000 dirs     433       43 10.1        424       51  8.3
  b 100k created, one dir        259       41  6.3        279       45  6.2
  c 100k deleted, 1,000 dirs     276       47  5.9        280       51  5.4
  d cp -r of a 100k tree in      264       42  6.2        267       45  6.0
  b- its 100k deleted            127       47  2.7        134       48  2.8
  d- rm -rf of the copy          123     6310  0.02       109     6332  0.02
  CPU over a, user+sys         2.33 s   1.75 s  1.33     2.00 s   1.83 s  1.09
"""
import argparse
import fcntl
import json
import os
import select
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_bench import REPO, BenchError, Ours, Watchman, check_watches  # noqa: E402

QUIET_MS = 20
BURSTS = "abcd"
GOALS = {"a": "100k created over 1,000 dirs", "b": "100k created in one dir",
         "c": "100k deleted over 1,000 dirs", "d": "cp -r of a 100k-file tree in"}
F_SETPIPE_SZ = 1031
SETTLE_S = 0.3  # silence that ends a burst's accounting
CLK_TCK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def threads(pid):
    return len(os.listdir("/proc/%d/task" % pid))


class Stream:
    """Complete lines from a descriptor, stamped with the time their bytes came."""

    def __init__(self, fd, buf=b""):
        self.fd, self.buf = fd, bytearray(buf)

    def read(self):
        data = os.read(self.fd, 1 << 20)
        now = time.monotonic()
        if not data:
            return None
        start = len(self.buf)
        self.buf += data
        cut = self.buf.rfind(b"\n", start)
        if cut < 0:
            return []
        lines = [(now, bytes(l)) for l in self.buf[:cut].split(b"\n")]
        del self.buf[:cut + 1]
        return lines

    def read_lines(self):
        """(stamp, [str]) of the complete lines read now; None at the end."""
        data = os.read(self.fd, 1 << 22)
        now = time.monotonic()
        if not data:
            return None
        self.buf += data
        cut = self.buf.rfind(b"\n")
        if cut < 0:
            return now, []
        lines = self.buf[:cut].decode(errors="surrogateescape").split("\n")
        del self.buf[:cut + 1]
        return now, lines


class OursW(Ours):
    """e2e_bench's watcher, in path format, pinned if asked."""
    name = "sentrel-watch"

    def __init__(self, exe, tree, scratch, pin, timeout):
        self.err_path = os.path.join(scratch, "sentrel-watch.err")
        self.err = open(self.err_path, "wb")
        cmd = [exe, "--subtree", "--quiet-ms", str(QUIET_MS), "--format", "path", tree]
        if pin:
            cmd = ["taskset", "-c", pin] + cmd
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=self.err)
        self.pid = self.proc.pid  # taskset execs, so this is the watcher itself
        self.stream = Stream(self.proc.stdout.fileno())
        # Room for a big cycle's records while this reader counts the last.
        try:
            fcntl.fcntl(self.stream.fd, F_SETPIPE_SZ, 1 << 20)
        except OSError:
            pass
        try:
            self.wait_ready(tree, time.monotonic() + timeout)
        except BaseException:
            self.close()
            raise

    def fd(self):
        return self.stream.fd

    warnings = []

    def recrawls(self):
        return 0

    def paths(self):
        """(stamp, [path]): the lines read now, decoded at once, so that this
        reader drains the pipe as fast as the watcher fills it."""
        got = self.stream.read_lines()
        if got is None:
            raise BenchError("sentrel-watch ended: %s" % self.stderr()[-2000:])
        return [got] if got[1] else []


class WatchmanW:
    name = "watchman"

    def __init__(self, exe, tree, scratch, pin, timeout):
        self.wm = PinnedWatchman(exe, pin, scratch, timeout) if pin else Watchman(exe, scratch, timeout)
        self.pid = self.wm.proc.pid
        try:
            self.startup = self.wm.watch(tree, timeout)
            self.wm.subscribe()
        except BaseException:
            self.wm.close()
            raise
        self.tree = tree
        self.stream = Stream(self.wm.sock.fileno(), self.wm.lines.buf)
        self.early = [(t, l) for t, l in self.wm.lines.ready]
        self.wm.lines.ready = []
        self.warnings = []

    def fd(self):
        return self.stream.fd

    def paths(self):
        pdus = self.wm.pdus + [(t, json.loads(l)) for t, l in self.early + (self.stream.read() or [])]
        self.early, self.wm.pdus = [], []
        out = []
        for stamp, pdu in pdus:
            if pdu.get("subscription") != "e2e":
                continue
            if pdu.get("is_fresh_instance"):
                raise BenchError("watchman started afresh (a recrawl): %s" % self.wm.log_tail())
            if pdu.get("warning"):
                self.warnings.append(pdu["warning"].strip())
            out.append((stamp, [os.path.join(self.tree, f) for f in pdu.get("files", [])]))
        return out

    def recrawls(self):
        """Times the log says the tree was crawled again (an inotify overflow)."""
        try:
            with open(self.wm.log, errors="replace") as f:
                return sum("recrawl" in line.lower() for line in f)
        except OSError:
            return 0

    def close(self):
        self.wm.close()


class PinnedWatchman(Watchman):
    """Watchman's constructor runs the program it is given with its options:
    a script that execs taskset puts the pin before them, the pid unchanged."""

    def __init__(self, exe, pin, scratch, timeout):
        wrapper = os.path.join(scratch, "watchman-pinned")
        with open(wrapper, "w") as f:
            f.write('#!/bin/sh\nexec taskset -c %s %s "$@"\n' % (pin, shutil.which(exe)))
        os.chmod(wrapper, 0o755)
        super().__init__(wrapper, scratch, timeout)


def leaves_of(tree):
    return sorted(os.path.join(top.path, leaf.name)
                  for top in os.scandir(tree) if top.is_dir()
                  for leaf in os.scandir(top.path) if leaf.is_dir())


def files_of(tree):
    return sorted(os.path.relpath(os.path.join(d, f), tree)
                  for d, _, names in os.walk(tree) for f in names)


class Bursts:
    """The bursts and the paths each must give, on one watched tree."""

    def __init__(self, tree, src):
        self.tree, self.src = tree, src
        leaves = leaves_of(tree)
        self.spread = leaves[::len(leaves) // 1000][:1000]
        self.one = leaves[0]
        self.src_files = files_of(src)

    def plan(self, run, only):
        """(label, writer, expected paths) in order; the writer runs in a child.
        Each run has its own names, so a late record is told from a new one."""
        a = [os.path.join(d, "burst-a-%d-%03d" % (run, k)) for d in self.spread for k in range(100)]
        b = [os.path.join(self.one, "burst-b-%d-%06d" % (run, k)) for k in range(100000)]
        copy = os.path.join(self.tree, "copy-%d" % run)
        d = [os.path.join(copy, f) for f in self.src_files]
        steps = []
        if "a" in only or "c" in only:
            steps.append(("a", lambda: create(a), a))
            steps.append(("c", lambda: delete(a), a))
        if "b" in only:
            steps.append(("b", lambda: create(b), b))
            steps.append(("b-", lambda: delete(b), b))
        if "d" in only:
            steps.append(("d", lambda: run_cmd(["cp", "-r", self.src, copy]), d))
            steps.append(("d-", lambda: run_cmd(["rm", "-rf", copy]), d))
        return steps


def create(paths):
    for p in paths:
        os.close(os.open(p, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644))


def delete(paths):
    for p in paths:
        os.unlink(p)


def run_cmd(cmd):
    subprocess.run(cmd, check=True)


def write_burst(writer):
    """Forks a child that runs writer; returns (pid, fd) where the fd gives
    the child's monotonic time after its last write, or nothing on failure."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        try:
            writer()
            os.write(w, struct.pack("d", time.monotonic()))
            os._exit(0)
        except BaseException as e:
            os.write(2, ("burst_bench: the burst failed: %s\n" % e).encode())
            os._exit(1)
    os.close(w)
    return pid, r


def one_burst(label, writer, expected, watchers, timeout):
    """Runs one burst; per watcher: seconds from last write to last record,
    CPU seconds, and the faults in what it named."""
    want = set(expected)
    seen = {w.name: set() for w in watchers}
    extra = {w.name: [] for w in watchers}
    twice = {w.name: 0 for w in watchers}
    done = {}
    cpu0 = {w.name: cpu_seconds(w.pid) for w in watchers}
    recrawls0 = {w.name: w.recrawls() for w in watchers}
    began = time.monotonic()
    pid, rfd = write_burst(writer)
    last_write = None
    deadline = time.monotonic() + timeout
    quiet_since = None
    fds = {w.fd(): w for w in watchers}
    while True:
        watch = list(fds) + ([rfd] if last_write is None else [])
        now = time.monotonic()
        left = deadline - now
        if len(done) == len(watchers) and last_write is not None:
            if quiet_since is None:
                quiet_since = now
            left = min(left, quiet_since + SETTLE_S - now)
        if left <= 0:
            break
        ready = select.select(watch, [], [], left)[0]
        if rfd in ready:
            data = os.read(rfd, 8)
            os.close(rfd)
            _, status = os.waitpid(pid, 0)
            if len(data) != 8 or status != 0:
                raise BenchError("the writer of burst %s failed" % label)
            last_write = struct.unpack("d", data)[0]
            deadline = time.monotonic() + timeout
        for fd in ready:
            if fd == rfd:
                continue
            w = fds[fd]
            for stamp, paths in w.paths():
                quiet_since = None
                # Sets in C, not a Python step a path: a slow reader would
                # hold the watcher at a full pipe and add its time to the lag.
                mine = seen[w.name]
                before = len(mine)
                mine.update(paths)
                twice[w.name] += len(paths) - (len(mine) - before)
                if w.name not in done and len(mine) >= len(want) and want <= mine:
                    done[w.name] = stamp
    cpu = {w.name: cpu_seconds(w.pid) - cpu0[w.name] for w in watchers}
    for w in watchers:
        extra[w.name] = sorted(seen[w.name] - want)
        seen[w.name] &= want
    if last_write is None:
        raise BenchError("burst %s: the writer did not end in %d s" % (label, timeout))
    out = {}
    for w in watchers:
        n = w.name
        faults = []
        if n not in done:
            faults.append("%d of %d paths missing (e.g. %s)"
                          % (len(want) - len(seen[n]), len(want), next(iter(want - seen[n]))))
        if extra[n]:
            faults.append("%d paths not in the burst (e.g. %s)" % (len(extra[n]), extra[n][0]))
        if twice[n] and n == OursW.name:
            faults.append("%d paths named twice" % twice[n])
        notes = ["warns: " + text for text in w.warnings]
        w.warnings.clear()
        if w.recrawls() > recrawls0[n]:
            notes.append("its log has %d more lines on recrawls" % (w.recrawls() - recrawls0[n]))
        out[n] = {"notes": notes, "lag": done[n] - last_write if n in done else None, "cpu": cpu[n], "faults": faults,
                  "length": last_write - began}
    return out


def series(args, bursts, watchers, results):
    for run in range(args.runs):
        for label, writer, expected in bursts.plan(run, args.only):
            r = one_burst(label, writer, expected, watchers, args.timeout)
            for name, m in r.items():
                results.setdefault((name, label), []).append(m)
                lag = "%.0f ms" % (m["lag"] * 1e3) if m["lag"] is not None else "never"
                print("  run %d %-3s %-14s %8s  cpu %.2f s  (burst %.2f s)%s"
                      % (run + 1, label, name, lag, m["cpu"], m["length"],
                         "".join("\n    MISMATCH: " + f for f in m["faults"])
                         + "".join("\n    note: %s %s" % (name, t) for t in m["notes"])), flush=True)
    for w in watchers:
        results[(w.name, "threads")] = threads(w.pid)


def parse_cpus(text):
    cpus = []
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        cpus += range(int(lo), int(hi or lo) + 1)
    return cpus


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--runs", type=int, default=3, help="runs of each burst (the median is reported)")
    p.add_argument("--root", help="where the trees go (default: a temporary directory in %s)"
                   % os.path.dirname(REPO))
    p.add_argument("--build", default=os.path.join(REPO, "build"), help="the build directory")
    p.add_argument("--only", default=BURSTS, help="bursts to run, comma separated (a,b,c,d)")
    p.add_argument("--pin", help="CPU list for taskset -c, both watchers (always in turns)")
    p.add_argument("--together", action="store_true",
                   help="both watchers on each burst at once, not one after the other")
    p.add_argument("--watchman", default="watchman")
    p.add_argument("--timeout", type=int, default=120, help="seconds a burst may take")
    args = p.parse_args()
    args.only = set(args.only.replace(",", ""))
    if not args.only or args.only - set(BURSTS):
        p.error("--only takes letters of a,b,c,d")
    if args.pin and args.together:
        p.error("--pin runs the watchers in turns: two pinned at once would share the cores")
    if args.root:
        args.root = os.path.realpath(args.root)
        if os.path.commonpath([args.root, REPO]) == REPO:
            p.error("--root %s is inside the repository; use a directory outside it" % args.root)
    return args


def report(args, results, names):
    print("\nms from the last write to the last record, median of %d%s%s:"
          % (args.runs, ", pinned to " + args.pin if args.pin else "",
             ", both at once" if args.together else ", in turns"))
    print("%-4s %-32s %10s %10s %7s" % ("", "burst", "sentrel", "watchman", "ratio"))
    for label in ["a", "b", "c", "d", "b-", "d-"]:
        if (OursW.name, label) not in results:
            continue
        med = []
        for n in names:
            lags = [m["lag"] for m in results[(n, label)]]
            med.append(statistics.median(lags) * 1e3 if None not in lags else float("nan"))
        what = GOALS.get(label, {"b-": "(its 100k deleted)", "d-": "(rm -rf of the copy)"}.get(label))
        print("%-4s %-32s %10.0f %10.0f %7.2f" % (label, what, med[0], med[1], med[0] / med[1]))
    if (OursW.name, "a") in results:
        cpu = [statistics.median(m["cpu"] for m in results[(n, "a")]) for n in names]
        print("%-4s %-32s %9.2fs %9.2fs %7.2f" % ("cpu", "user+sys over burst a", cpu[0], cpu[1],
                                                 cpu[0] / cpu[1]))
    print("threads at the end: sentrel-watch %d, watchman %d"
          % (results[(OursW.name, "threads")], results[(WatchmanW.name, "threads")]))
    faults = sum(len(m["faults"]) for k, v in results.items() if k[1] != "threads" for m in v)
    runs = sum(len(v) for k, v in results.items() if k[1] != "threads")
    print("counts: %s" % ("exact in all %d watcher-bursts" % runs if not faults
                          else "%d MISMATCHES (above)" % faults))
    return faults


def main():
    args = parse_args()
    exe = os.path.join(args.build, "cli", "sentrel-watch")
    if not os.access(exe, os.X_OK):
        raise BenchError("%s is missing: TARGETS=sentrel-watch scripts/build.sh build "
                         "-DCMAKE_BUILD_TYPE=RelWithDebInfo" % exe)
    if not shutil.which(args.watchman):
        raise BenchError("no %s: install the Debian package watchman (scripts/install-deps.sh)"
                         % args.watchman)
    if args.pin and not shutil.which("taskset"):
        raise BenchError("no taskset: install util-linux")
    root = args.root or tempfile.mkdtemp(prefix="sentrel-burst-", dir=os.path.dirname(REPO))
    try:
        print("making the trees in %s" % root, flush=True)
        subprocess.run([sys.executable, os.path.join(REPO, "bench", "make_trees.py"), root,
                        "1000000", "100000"], check=True)
        tree, src = os.path.join(root, "t1000000"), os.path.join(root, "t100000")
        for leftover in os.listdir(tree):
            if leftover.startswith("copy-"):
                shutil.rmtree(os.path.join(tree, leftover))
        for d in leaves_of(tree):
            for e in os.scandir(d):
                if e.name.startswith("burst-"):
                    os.unlink(e.path)
        check_watches(2 * (len(leaves_of(tree)) + len(leaves_of(src)) + 200))
        bursts = Bursts(tree, src)
        if args.pin:
            # The writer and this reader keep off the watchers' cores.
            rest = os.sched_getaffinity(0) - set(parse_cpus(args.pin))
            if rest:
                os.sched_setaffinity(0, rest)
        results = {}
        with tempfile.TemporaryDirectory(prefix="sentrel-burst-") as scratch:
            kinds = [(OursW, exe), (WatchmanW, args.watchman)]
            groups = [kinds] if args.together else [[k] for k in kinds]
            for group in groups:
                watchers = []
                try:
                    for cls, prog in group:
                        start = time.monotonic()
                        watchers.append(cls(prog, tree, scratch, args.pin, 600))
                        print("%s watching %s after %.1f s" % (cls.name, tree, time.monotonic() - start),
                              flush=True)
                    series(args, bursts, watchers, results)
                finally:
                    for w in watchers:
                        w.close()
        return report(args, results, [OursW.name, WatchmanW.name])
    finally:
        if not args.root:
            subprocess.run(["rm", "-rf", root])


if __name__ == "__main__":
    # SIGTERM unwinds like Ctrl-C, so the watchers and temporary trees go too.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    try:
        sys.exit(1 if main() else 0)
    except BenchError as e:
        sys.exit("burst_bench: %s" % e)
    except KeyboardInterrupt:
        sys.exit(130)
