#!/usr/bin/env python3
"""What --state costs a cycle: the time from a file's creation to its NEW
line from `sentrel-watch --subtree --quiet-ms 20`, with --state and without,
in one run (the two watchers side by side, each creation timed against
both in turns), and the bytes the one with a state wrote per cycle (its
/proc/PID/io write_bytes and the state file's growth).
Usage: state_cycle.py SENTREL_WATCH TREE [CREATIONS]
The tree is one made by bench/make_trees.py; the state file is made in a
temporary directory and removed, and so are the files created."""
import os
import select
import signal
import statistics
import subprocess
import sys
import tempfile
import time


def watcher(binary, args):
    p = subprocess.Popen([binary, "--subtree", "--quiet-ms", "20", *args], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    for line in p.stderr:
        if line.startswith(b"sentrel-watch: watching "):
            return p
    raise SystemExit("sentrel-watch ended before watching")


def wait_lines(procs, name, deadline=10.0):
    """The time each of `procs` printed a line naming `name`, read as it
    came from whichever was first."""
    bufs = {p: b"" for p in procs}
    seen = {}
    end = time.monotonic() + deadline
    while len(seen) < len(procs):
        ready = select.select([p.stdout for p in procs if p not in seen], [], [], max(0, end - time.monotonic()))[0]
        if not ready:
            raise SystemExit("no line for " + name)
        now = time.monotonic()
        for p in procs:
            if p.stdout in ready:
                bufs[p] += os.read(p.stdout.fileno(), 1 << 16)
                if name.encode() in bufs[p]:
                    seen[p] = now
    return [seen[p] for p in procs]


def written(pid):
    with open(f"/proc/{pid}/io") as f:
        for line in f:
            if line.startswith("write_bytes:"):
                return int(line.split()[1])
    return 0


def main():
    binary, tree = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 30
    created = []
    with tempfile.TemporaryDirectory(dir=os.path.dirname(os.path.abspath(tree))) as scratch:
        state = os.path.join(scratch, "state")
        plain = watcher(binary, [tree])
        kept = watcher(binary, ["--state", state, tree])
        # The first whole write is done once the file has its end.
        while os.path.getsize(state) == 0:
            time.sleep(0.05)
        time.sleep(1)
        base = os.path.getsize(state)
        lat = {"plain": [], "state": []}
        io_before, size_before = written(kept.pid), os.path.getsize(state)
        dirs = sorted(x for x in os.listdir(tree) if not x.startswith("."))
        for i in range(runs):
            d = os.path.join(tree, dirs[i % len(dirs)])
            sub = sorted(x for x in os.listdir(d) if not x.startswith("."))
            name = os.path.join(d, sub[i % len(sub)], "sentrel-state-bench-%04d" % i)
            began = time.monotonic()
            with open(name, "w"):
                pass
            created.append(name)
            # Both watch the same tree: one creation, two lines.
            t_plain, t_state = wait_lines([plain, kept], os.path.basename(name))
            lat["plain"].append(t_plain - began)
            lat["state"].append(t_state - began)
            time.sleep(0.15)  # a gap, so that each creation is a cycle of its own
        io_after, size_after = written(kept.pid), os.path.getsize(state)
        for p in (plain, kept):
            p.send_signal(signal.SIGTERM)
            p.wait()
    for name in created:
        os.unlink(name)
    a, b = statistics.median(lat["plain"]), statistics.median(lat["state"])
    print(f"creation to line: without state {a * 1000:.2f} ms, with state {b * 1000:.2f} ms "
          f"(+{(b - a) * 1000:.2f} ms); state {base} bytes whole; per cycle written "
          f"{(io_after - io_before) / runs:.0f} bytes (file grew {(size_after - size_before) / runs:.0f})")


if __name__ == "__main__":
    main()
