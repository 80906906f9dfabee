#!/usr/bin/env python3
"""The memory sentrel-watch keeps once watching, after a start with --state
against one without: VmRSS of the process when it has settled (the offline
comparison and the state's first write done), median of RUNS taken in
turns; VmHWM gives the peak on the way.
Usage: state_memory.py SENTREL_WATCH TREE [RUNS]
The state file is made in a temporary directory and removed; the tree is
only read."""
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time


def status(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                fields[key] = int(value.split()[0]) / 1024
    return fields


def settled(pid, quiet=2.0, most=60.0):
    """VmRSS once it has not moved by more than 1 MiB for `quiet` seconds."""
    began = time.monotonic()
    last = status(pid)
    since = time.monotonic()
    while time.monotonic() - began < most:
        time.sleep(0.2)
        now = status(pid)
        if abs(now["VmRSS"] - last["VmRSS"]) > 1:
            since = time.monotonic()
        last = now
        if time.monotonic() - since >= quiet:
            break
    return last


def measure(binary, args):
    p = subprocess.Popen([binary, "--subtree", *args], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    for line in p.stderr:
        if line.startswith(b"sentrel-watch: watching "):
            break
    fields = settled(p.pid)
    p.send_signal(signal.SIGTERM)
    p.wait()
    return fields


def main():
    binary, tree = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    with tempfile.TemporaryDirectory() as scratch:
        state = os.path.join(scratch, "state")
        measure(binary, ["--state", state, tree])  # writes the first state
        without, with_state = [], []
        for _ in range(runs):  # taken in turns: the machine's load drifts
            without.append(measure(binary, [tree]))
            with_state.append(measure(binary, ["--state", state, tree]))
        size = os.path.getsize(state)

    def median(runs, key):
        return statistics.median(r[key] for r in runs)

    a, b = median(without, "VmRSS"), median(with_state, "VmRSS")
    print(f"RSS without state {a:.0f} MiB, with state {b:.0f} MiB ({b / a:.2f}x); "
          f"peak {median(without, 'VmHWM'):.0f} / {median(with_state, 'VmHWM'):.0f} MiB; state {size} bytes")


if __name__ == "__main__":
    main()
