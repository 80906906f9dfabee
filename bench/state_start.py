#!/usr/bin/env python3
"""The start of sentrel-watch on a tree with --state against one without:
from the launch to the "watching" line on stderr, median of RUNS taken
in turns.
Usage: state_start.py SENTREL_WATCH TREE [RUNS]
The state file is made in a temporary directory and removed."""
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time


def start(binary, args, at_ready=None):
    """The time to the "watching" line, or what `at_ready` says of the
    process then."""
    began = time.monotonic()
    p = subprocess.Popen([binary, "--subtree", *args], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    for line in p.stderr:
        if line.startswith(b"sentrel-watch: watching "):
            break
    took = time.monotonic() - began
    result = at_ready(p) if at_ready else took
    p.send_signal(signal.SIGTERM)
    p.wait()
    return result


def in_turns(binary, tree, runs, at_ready=None):
    """Starts without a state and with one, in turns (the machine's load
    drifts): what each gave, and the state's size."""
    with tempfile.TemporaryDirectory() as scratch:
        state = os.path.join(scratch, "state")
        start(binary, ["--state", state, tree])  # writes the first state
        without, with_state = [], []
        for _ in range(runs):
            without.append(start(binary, [tree], at_ready))
            with_state.append(start(binary, ["--state", state, tree], at_ready))
        return without, with_state, os.path.getsize(state)


def main():
    binary, tree = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    without, with_state, size = in_turns(binary, tree, runs)
    a, b = statistics.median(without), statistics.median(with_state)
    print(f"start without state {a * 1000:.0f} ms, with state {b * 1000:.0f} ms ({b / a:.2f}x); "
          f"state {size} bytes")


if __name__ == "__main__":
    main()
