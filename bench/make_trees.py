#!/usr/bin/env python3
"""Makes the benchmark trees: N small files in N/100 directories, two levels
deep (tN/dAA/dBBB/fCCCCCC). Sizes are set by truncation, so the files use
inodes but no data blocks. Usage: make_trees.py DIR [N ...]
Usage: make_trees.py --flat N DIR makes one directory DIR/flatN of N empty
files instead."""
import os
import sys


def make(root, n):
    if os.path.exists(os.path.join(root, ".complete")):
        return
    dirs = max(1, n // 100)
    per_top = max(1, int(dirs ** 0.5))
    made = 0
    for d in range(dirs):
        path = os.path.join(root, "d%03d" % (d // per_top), "d%04d" % d)
        os.makedirs(path, exist_ok=True)
        count = n // dirs + (1 if d < n % dirs else 0)
        for f in range(count):
            name = os.path.join(path, "f%07d.txt" % made)
            with open(name, "wb"):
                pass
            os.truncate(name, made % 4096)
            made += 1
    open(os.path.join(root, ".complete"), "w").close()


def make_flat(root, n):
    if os.path.exists(os.path.join(root, ".complete")):
        return
    os.makedirs(root, exist_ok=True)
    for f in range(n):
        open(os.path.join(root, "f%07d" % f), "wb").close()
    open(os.path.join(root, ".complete"), "w").close()


def main():
    if sys.argv[1] == "--flat":
        n = int(sys.argv[2])
        root = os.path.join(sys.argv[3], "flat%d" % n)
        print("directory %s: %d files" % (root, n), file=sys.stderr)
        make_flat(root, n)
        return
    base = sys.argv[1]
    sizes = [int(s) for s in sys.argv[2:]] or [10000, 100000, 1000000]
    for n in sizes:
        root = os.path.join(base, "t%d" % n)
        print("tree %s: %d files" % (root, n), file=sys.stderr)
        make(root, n)


main()
