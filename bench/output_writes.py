#!/usr/bin/env python3
"""The write system calls sentrel-watch makes on its standard output for a
burst: FILES files made in one directory at once, the records read from a
pipe, the writes to fd 1 counted by strace (whose slowness merges the
burst into few cycles; the cycles are told too). Median of RUNS.
Usage: output_writes.py SENTREL_WATCH [FILES] [RUNS]"""
import os
import signal
import statistics
import subprocess
import sys
import tempfile


def run(binary, files):
    with tempfile.TemporaryDirectory() as tree, tempfile.TemporaryDirectory() as scratch:
        trace = os.path.join(scratch, "trace")
        p = subprocess.Popen(["strace", "-f", "-qq", "-e", "trace=write,writev", "-o", trace,
                              binary, "--subtree", tree],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        for line in p.stderr:
            if line.startswith(b"sentrel-watch: watching "):
                break
        for i in range(files):
            with open(os.path.join(tree, f"f{i:06d}"), "w"):
                pass
        seen = 0
        while seen < files:
            line = p.stdout.readline()
            if not line:
                raise RuntimeError(f"output ended after {seen} records")
            seen += 1
        # strace's child is the watcher: ended, strace follows.
        watcher = int(subprocess.check_output(["pgrep", "-P", str(p.pid)]).split()[0])
        os.kill(watcher, signal.SIGTERM)
        p.wait()
        with open(trace) as f:
            calls = [line for line in f if " write(1," in line or " writev(1," in line]
        return len(calls)


def main():
    binary = sys.argv[1]
    files = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    writes = statistics.median(run(binary, files) for _ in range(runs))
    print(f"{files} records: {writes:.0f} write calls ({writes / files:.4f} per record)")


if __name__ == "__main__":
    main()
