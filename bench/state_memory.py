#!/usr/bin/env python3
"""The memory sentrel-watch keeps once watching, after a start with --state
against one without: VmRSS of the process when it has settled (the offline
comparison and the state's first write done), median of RUNS taken in
turns; VmHWM gives the peak on the way.
Usage: state_memory.py SENTREL_WATCH TREE [RUNS]
The state file is made in a temporary directory and removed; the tree is
only read."""
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from state_start import in_turns  # noqa: E402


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


def main():
    binary, tree = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    without, with_state, size = in_turns(binary, tree, runs, lambda p: settled(p.pid))

    def median(runs, key):
        return statistics.median(r[key] for r in runs)

    a, b = median(without, "VmRSS"), median(with_state, "VmRSS")
    print(f"RSS without state {a:.0f} MiB, with state {b:.0f} MiB ({b / a:.2f}x); "
          f"peak {median(without, 'VmHWM'):.0f} / {median(with_state, 'VmHWM'):.0f} MiB; state {size} bytes")


if __name__ == "__main__":
    main()
