#!/usr/bin/env python3
"""A "since" with one change, beside watchman's query with since, in one run.

Both watch the same tree: `sentrel-watch --listen SOCKET` and a private
watchman server. Each run makes one change (a file made in a leaf
directory, or the one made before removed), then at once asks each, in
turns, for what changed since its last clock: sentrel-watch's
{"command":"since"} and watchman's ["query", root, {"since": clock}],
each synced so that the change is in the answer (checked). The time is
from the request's write to the answer's line read. Medians over the runs.
Then the memory (VmRSS) of the service with 10 subscribed clients against a
plain sentrel-watch of the same tree, each once watching.

Usage: since_bench.py [--tree /work/trees/t1000000/t1000000] [--build DIR]
                      [--runs 20] [--gap-ms 500]
The tree's files are not touched but for the one this benchmark makes."""
import argparse
import json
import os
import random
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_bench import BenchError, Lines, Watchman, check_watches, status_kb, stop  # noqa: E402

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NAME = "sentrel-since-bench-%d.tmp" % os.getpid()


class Service:
    """sentrel-watch --listen on the tree and one connection to it."""

    def __init__(self, exe, tree, scratch, timeout):
        self.sock_path = os.path.join(scratch, "sentrel.sock")
        self.err_path = os.path.join(scratch, "sentrel-watch.err")
        self.err = open(self.err_path, "wb")
        start = time.monotonic()
        self.proc = subprocess.Popen([exe, "--listen", self.sock_path, "--format", "path", tree],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.err)
        deadline = start + timeout
        while b"sentrel-watch: watching" not in open(self.err_path, "rb").read():
            if self.proc.poll() is not None:
                raise BenchError("sentrel-watch ended (%d)" % self.proc.returncode)
            if time.monotonic() > deadline:
                raise BenchError("sentrel-watch not watching %s in time" % tree)
            time.sleep(0.01)
        self.startup = time.monotonic() - start
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.connect(self.sock_path)
        self.lines = Lines(self.sock.fileno(), "sentrel-watch's answer")
        self.clock = self.call({"command": "clock"})["clock"]

    def call(self, request, timeout=60):
        request["version"] = 1
        self.sock.sendall(json.dumps(request).encode() + b"\n")
        _, line = self.lines.next(time.monotonic() + timeout)
        answer = json.loads(line)
        if "error" in answer:
            raise BenchError("sentrel-watch: %s" % answer["error"])
        return answer

    def since(self):
        """Seconds to the answer and the paths it names."""
        request = json.dumps({"version": 1, "command": "since", "token": self.clock}).encode() + b"\n"
        sent = time.monotonic()
        self.sock.sendall(request)
        stamp, line = self.lines.next(sent + 60)
        answer = json.loads(line)
        if answer.get("fresh"):
            raise BenchError("sentrel-watch answered fresh")
        self.clock = answer["clock"]
        return stamp - sent, {r["path"] for r in answer["records"]}

    def close(self):
        self.sock.close()
        stop(self.proc)
        self.err.close()


class WatchmanSince(Watchman):
    def since(self):
        query = {"since": self.clock, "fields": ["name"], "expression": ["type", "f"]}
        if self.rel:
            query["relative_root"] = self.rel
        request = json.dumps(["query", self.root, query]).encode() + b"\n"
        sent = time.monotonic()
        self.sock.sendall(request)
        while True:
            stamp, line = self.lines.next(sent + 60)
            pdu = json.loads(line)
            if not pdu.get("unilateral"):
                break
        if "error" in pdu:
            raise BenchError("watchman query: %s" % pdu["error"])
        self.clock = pdu["clock"]
        return stamp - sent, set(pdu.get("files", []))


def memory(exe, tree, scratch, timeout):
    """VmRSS in KiB of a plain watch, then of the service with 10 subscribers."""
    err_path = os.path.join(scratch, "plain.err")
    with open(err_path, "wb") as err:
        plain = subprocess.Popen([exe, "--format", "path", tree], stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=err)
        try:
            deadline = time.monotonic() + timeout
            while b"sentrel-watch: watching" not in open(err_path, "rb").read():
                if plain.poll() is not None or time.monotonic() > deadline:
                    raise BenchError("the plain sentrel-watch did not get to watching")
                time.sleep(0.01)
            time.sleep(1)
            plain_kb = status_kb(plain.pid, "VmRSS")
        finally:
            stop(plain)
    ours = Service(exe, tree, scratch, timeout)
    subscribers = []
    try:
        for _ in range(10):
            s = socket.socket(socket.AF_UNIX)
            s.connect(ours.sock_path)
            s.sendall(b'{"version":1,"command":"subscribe"}\n')
            Lines(s.fileno(), "the subscription's answer").next(time.monotonic() + 60)
            subscribers.append(s)
        time.sleep(1)
        return plain_kb, status_kb(ours.proc.pid, "VmRSS")
    finally:
        for s in subscribers:
            s.close()
        ours.close()


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--tree", default="/work/trees/t1000000/t1000000")
    p.add_argument("--build", default=os.path.join(REPO, "build"))
    p.add_argument("--watchman", default="watchman")
    p.add_argument("--runs", type=int, default=20)
    p.add_argument("--warmup", type=int, default=2)
    p.add_argument("--gap-ms", type=int, default=500, help="quiet time after each run, for both to settle")
    p.add_argument("--timeout", type=int, default=900)
    p.add_argument("--seed", type=int, default=1)
    args = p.parse_args()
    exe = os.path.join(args.build, "cli", "sentrel-watch")
    tree = os.path.realpath(args.tree)
    leaves = [os.path.join(tree, a, b) for a in sorted(os.listdir(tree)) if os.path.isdir(os.path.join(tree, a))
              for b in sorted(os.listdir(os.path.join(tree, a)))]
    check_watches(len(leaves) + 200)
    rng = random.Random(args.seed)
    ours_t, wm_t = [], []
    with tempfile.TemporaryDirectory(prefix="sentrel-since-") as scratch:
        ours = Service(exe, tree, scratch, args.timeout)
        wm = WatchmanSince(args.watchman, scratch, args.timeout)
        made = None
        try:
            wm_start = wm.watch(tree, args.timeout)
            print("start-up: sentrel-watch %.1f s, watchman %.1f s" % (ours.startup, wm_start))
            for i in range(args.warmup + args.runs):
                for first in ([ours, wm] if i % 2 == 0 else [wm, ours]):
                    # One change: a file made, or the one made before removed.
                    if made:
                        os.unlink(made)
                        rel, made = os.path.relpath(made, tree), None
                    else:
                        made = os.path.join(rng.choice(leaves), NAME)
                        os.close(os.open(made, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644))
                        rel = os.path.relpath(made, tree)
                    took, names = first.since()
                    if rel not in names:
                        raise BenchError("%s's answer lacks %s: %s" % (
                            "sentrel-watch" if first is ours else "watchman", rel, sorted(names)[:5]))
                    # The other catches up too, so its next answer holds this change.
                    other = wm if first is ours else ours
                    other.since()
                    if i >= args.warmup:
                        (ours_t if first is ours else wm_t).append(took)
                    time.sleep(args.gap_ms / 1000)
        finally:
            if made and os.path.exists(made):
                os.unlink(made)
            wm.close()
            ours.close()
        plain_kb, service_kb = memory(exe, tree, scratch, args.timeout)
    om, wmm = statistics.median(ours_t), statistics.median(wm_t)
    print("since with one change, %d runs each: sentrel-watch median %.2f ms (min %.2f, max %.2f); "
          "watchman median %.2f ms (min %.2f, max %.2f); ratio %.2f"
          % (len(ours_t), om * 1e3, min(ours_t) * 1e3, max(ours_t) * 1e3,
             wmm * 1e3, min(wm_t) * 1e3, max(wm_t) * 1e3, om / wmm))
    print("memory: sentrel-watch %.1f MiB; with --listen and 10 subscribers %.1f MiB (%.2fx)"
          % (plain_kb / 1024, service_kb / 1024, service_kb / plain_kb))


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    try:
        main()
    except BenchError as e:
        sys.exit("since_bench: %s" % e)
    except KeyboardInterrupt:
        sys.exit(130)
