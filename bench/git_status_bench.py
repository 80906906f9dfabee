#!/usr/bin/env python3
"""git status on a large repository: without fsmonitor, with watchman and
git's sample hook, with `sentrel-watch --git-fsmonitor`, in one run.

Each way has an index of its own (GIT_INDEX_FILE, copied from the
repository's), so that one hook's token never reaches another. Before each
timed run one tracked file is appended to, the same for every way; runs go
in turns, each way first in its turn. Warm: caches as they are.
Cold: `sync; echo 3 > /proc/sys/vm/drop_caches` before each run (root
only; said and skipped otherwise); the services keep running, as they would
for a user. Each hooked way is warmed until git's trace shows the hook
answered with a list, not "/", and each timed run is checked the same way.

The repository is made once (1,000 directories of 1,000 small files,
committed), where --repo says; watchman is Debian's, a private server with
its own socket, state and log in a temporary directory; the sentrel service
is the one the hook starts, with XDG_RUNTIME_DIR and XDG_STATE_HOME in that
directory too. Both are ended at the end.

Usage: git_status_bench.py [--repo /work/trees/gitrepo] [--build DIR]
                           [--runs 15] [--cold-runs 9] [--untracked-cache]"""
import argparse
import os
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SAMPLE = "/usr/share/git-core/templates/hooks/fsmonitor-watchman.sample"
DIRS, FILES = 1000, 1000


class BenchError(Exception):
    pass


def make_repo(path):
    if os.path.isdir(os.path.join(path, ".git")):
        return
    print("making %s: %d directories of %d files, committed (once)" % (path, DIRS, FILES), flush=True)
    os.makedirs(path, exist_ok=True)
    subprocess.run(["git", "init", "-q", path], check=True)
    for d in range(DIRS):
        dn = os.path.join(path, "d%04d" % d)
        os.mkdir(dn)
        for f in range(FILES):
            # A hundred contents: a hundred blobs, not a million inodes more.
            with open(os.path.join(dn, "f%04d.txt" % f), "w") as fh:
                fh.write("file %d\n" % (f % 100))
    subprocess.run(["git", "-C", path, "add", "-A"], check=True)
    subprocess.run(["git", "-C", path, "-c", "user.email=bench@sentrel", "-c", "user.name=bench",
                    "commit", "-qm", "files"], check=True)


class Way:
    def __init__(self, name, repo, scratch, env, hook, untracked):
        self.name, self.repo = name, repo
        self.env = dict(env)
        self.index = os.path.join(scratch, "index." + name)
        shutil.copyfile(os.path.join(repo, ".git", "index"), self.index)
        self.env["GIT_INDEX_FILE"] = self.index
        self.config = ["-c", "core.fsmonitor=" + hook, "-c", "core.untrackedCache=" + untracked]
        self.trace = os.path.join(scratch, "trace." + name)
        self.warm, self.cold, self.trivial, self.alone = [], [], 0, []

    def status(self, traced=False):
        env = dict(self.env)
        if traced:
            if os.path.exists(self.trace):
                os.unlink(self.trace)
            env["GIT_TRACE2_PERF"] = self.trace
        start = time.monotonic()
        r = subprocess.run(["git"] + self.config + ["status", "--porcelain"], cwd=self.repo, env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
        took = time.monotonic() - start
        if r.returncode != 0:
            raise BenchError("%s: git status: %s" % (self.name, r.stderr.decode(errors="replace")))
        return took, r.stdout

    def hook_alone(self, runs, target):
        """The hook run by itself as git runs it, each call with the token
        the one before gave, one change before each: its own part of a
        status."""
        token, took = "", []
        for i in range(runs + 3):
            with open(target, "a") as fh:
                fh.write("y")
            start = time.monotonic()
            r = subprocess.run(["sh", "-c", self.config[1][len("core.fsmonitor="):] + ' "$@"', "hook", "2", token],
                               cwd=self.repo, env=self.env, stdout=subprocess.PIPE, timeout=60)
            if i >= 3:  # the first, from no token, answers "/"
                took.append(time.monotonic() - start)
            token = r.stdout.split(b"\0")[0].decode()
        self.alone = took

    def hooked(self):
        return "core.fsmonitor=" != self.config[1]

    def answered_list(self):
        """The last traced run's hook answered with paths."""
        with open(self.trace, errors="replace") as f:
            perf = f.read()
        return "label:query" in perf and "trivial-response:1" not in perf

    def warm_up(self, timeout):
        deadline = time.monotonic() + timeout
        while True:
            self.status(traced=True)
            if not self.hooked() or self.answered_list():
                return
            if time.monotonic() > deadline:
                raise BenchError("%s: the hook still answers \"/\" after %d s" % (self.name, timeout))
            time.sleep(0.5)


def drop_caches():
    subprocess.run(["sync"], check=True)
    with open("/proc/sys/vm/drop_caches", "w") as f:
        f.write("3\n")


def can_drop_caches():
    try:
        drop_caches()
        return True
    except OSError:
        return False


def service_pid(sock_path):
    s = socket.socket(socket.AF_UNIX)
    try:
        s.connect(sock_path)
        pid, _, _ = struct.unpack("3i", s.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i")))
        return pid
    except OSError:
        return None
    finally:
        s.close()


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--repo", default="/work/trees/gitrepo", help="the repository (made once)")
    p.add_argument("--build", default=os.path.join(REPO, "build"), help="the build directory")
    p.add_argument("--watchman", default="watchman")
    p.add_argument("--runs", type=int, default=15, help="warm runs of each way")
    p.add_argument("--cold-runs", type=int, default=9, help="runs of each way after a cache drop")
    p.add_argument("--untracked-cache", action="store_true", help="core.untrackedCache=true for every way")
    p.add_argument("--timeout", type=int, default=600, help="seconds a hook may take to warm")
    return p.parse_args()


def main():
    args = parse_args()
    exe = os.path.join(os.path.abspath(args.build), "cli", "sentrel-watch")
    if not os.access(exe, os.X_OK):
        raise BenchError("%s is missing: build first" % exe)
    if not shutil.which(args.watchman):
        raise BenchError("no %s: install the Debian package watchman" % args.watchman)
    repo = os.path.realpath(args.repo)
    make_repo(repo)
    untracked = "true" if args.untracked_cache else "false"
    # watchman's client makes its state directory even when told a socket.
    client_dir = "/tmp/%s-state" % os.environ.get("USER", "root")
    client_dir_made = not os.path.exists(client_dir)
    with tempfile.TemporaryDirectory(prefix="gsb-", dir="/tmp") as scratch:
        run = os.path.join(scratch, "run")
        os.mkdir(run, 0o700)
        env = dict(os.environ, XDG_RUNTIME_DIR=run, XDG_STATE_HOME=os.path.join(scratch, "state"),
                   WATCHMAN_SOCK=os.path.join(scratch, "wm.sock"))
        env.pop("GIT_TRACE2_PERF", None)
        wm = subprocess.Popen(
            [args.watchman, "--foreground", "--no-save-state", "--sockname=" + env["WATCHMAN_SOCK"],
             "--statefile=" + os.path.join(scratch, "wm.state"), "--logfile=" + os.path.join(scratch, "wm.log"),
             "--pidfile=" + os.path.join(scratch, "wm.pid")],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        sample = os.path.join(scratch, "fsmonitor-watchman")
        shutil.copyfile(SAMPLE, sample)
        os.chmod(sample, 0o755)
        # The sample runs "watchman" from PATH, whose client ignores
        # WATCHMAN_SOCK and would spawn a server of the user's: this one
        # speaks to the private server alone.
        bindir = os.path.join(scratch, "bin")
        os.mkdir(bindir)
        with open(os.path.join(bindir, "watchman"), "w") as f:
            f.write('#!/bin/sh\nexec %s --no-spawn --sockname=%s "$@"\n'
                    % (shutil.which(args.watchman), env["WATCHMAN_SOCK"]))
        os.chmod(os.path.join(bindir, "watchman"), 0o755)
        env["PATH"] = bindir + os.pathsep + env["PATH"]
        ways = [Way("plain", repo, scratch, env, "", untracked),
                Way("watchman", repo, scratch, env, sample, untracked),
                Way("sentrel", repo, scratch, env, "'%s' --git-fsmonitor" % exe, untracked)]
        sock = None
        try:
            for w in ways:
                start = time.monotonic()
                w.warm_up(args.timeout)
                print("%s: warm after %.1f s" % (w.name, time.monotonic() - start), flush=True)
            clock = subprocess.run(["watchman", "clock", repo], env=env, stdout=subprocess.PIPE,
                                   timeout=60).stdout.decode()
            if ":%d:" % wm.pid not in clock:
                raise BenchError("the sample hook did not reach the private watchman server: %s" % clock)
            for f in os.listdir(run + "/sentrel"):
                sock = os.path.join(run, "sentrel", f)
            cold = can_drop_caches()
            if not cold:
                print("cannot write /proc/sys/vm/drop_caches (not root?): no cold runs", flush=True)
            target = os.path.join(repo, "d0500", "f0500.txt")
            plan = [("warm", args.runs)] + ([("cold", args.cold_runs)] if cold else [])
            for kind, runs in plan:
                for i in range(runs):
                    # Each way first in its turn: no way always follows the same one.
                    for w in ways[i % len(ways):] + ways[:i % len(ways)]:
                        with open(target, "a") as fh:
                            fh.write("x")
                        if kind == "cold":
                            drop_caches()
                        took, out = w.status(traced=True)
                        (w.warm if kind == "warm" else w.cold).append(took)
                        if w.hooked() and not w.answered_list():
                            w.trivial += 1
                outs = {w.name: w.status()[1] for w in ways}
                if kind == "warm":
                    for w in ways:
                        if w.hooked():
                            w.hook_alone(args.runs * 2, target)
                if len(set(outs.values())) != 1:
                    raise BenchError("the ways' statuses differ: %r" % outs)
        finally:
            pid = service_pid(sock) if sock else None
            if pid:
                os.kill(pid, signal.SIGTERM)
            wm.terminate()
            wm.wait(30)
            subprocess.run(["git", "-C", repo, "checkout", "-q", "--", "d0500/f0500.txt"])
            if client_dir_made and os.path.isdir(client_dir) and not os.listdir(client_dir):
                os.rmdir(client_dir)
    print("\ngit status --porcelain, %s, core.untrackedCache=%s: median seconds (runs)"
          % (repo, untracked))
    print("%-10s %14s %14s %14s %s" % ("way", "warm", "cold", "hook alone ms", "answers \"/\" once warm"))
    for w in ways:
        cold = "%.3f (%d)" % (statistics.median(w.cold), len(w.cold)) if w.cold else "-"
        alone = "%.1f (%d)" % (statistics.median(w.alone) * 1000, len(w.alone)) if w.alone else "-"
        print("%-10s %14s %14s %14s %s" % (w.name, "%.3f (%d)" % (statistics.median(w.warm), len(w.warm)), cold,
                                            alone, w.trivial if w.hooked() else "-"))
    base = {w.name: w for w in ways}
    for kind in ("warm", "cold"):
        a, b = getattr(base["sentrel"], kind), getattr(base["watchman"], kind)
        if a and b:
            print("sentrel/watchman %s: %.2f" % (kind, statistics.median(a) / statistics.median(b)))


if __name__ == "__main__":
    try:
        main()
    except BenchError as e:
        print("git_status_bench: %s" % e, file=sys.stderr)
        sys.exit(1)
