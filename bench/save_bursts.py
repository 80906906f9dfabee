#!/usr/bin/env python3
"""How long the bursts of everyday saves last, as inotify sees them: for the
default quiet period of sentrel-watch, which must outlast the longest pause
inside one save (or one save is reported in pieces) and stay short enough to
answer at once.
Usage: save_bursts.py DIR [REPO] [RUNS]
Each save is made RUNS times (default 10) in a new directory below DIR, on the
file system to judge (fsync costs what its disk costs). REPO, a git
repository, is cloned there and checked out between two of its tags (or its
first-parent commits) that lie far apart, both ways.
Prints, per kind of save, the largest pause between two events of one burst
and the burst's length from its first event to its last, as median and
maximum over the runs."""
import ctypes
import os
import select
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

IN_MODIFY, IN_ATTRIB, IN_CLOSE_WRITE = 0x2, 0x4, 0x8
IN_MOVED_FROM, IN_MOVED_TO, IN_CREATE, IN_DELETE = 0x40, 0x80, 0x100, 0x200
IN_ISDIR = 0x40000000
MASK = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE

libc = ctypes.CDLL(None, use_errno=True)


class Recorder:
    """Every event below a tree, stamped as it is read."""

    def __init__(self, root):
        self.fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        self.dirs = {}
        self.times = []
        self.stop = False
        for top, subdirs, _ in os.walk(root):
            subdirs[:] = [d for d in subdirs if d != ".git"]
            self.add(top)
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def add(self, path):
        wd = libc.inotify_add_watch(self.fd, os.fsencode(path), MASK)
        if wd >= 0:
            self.dirs[wd] = path

    def run(self):
        while not self.stop:
            if not select.select([self.fd], [], [], 0.05)[0]:
                continue
            data = os.read(self.fd, 1 << 20)
            now = time.monotonic()
            at = 0
            while at < len(data):
                wd, mask, _, size = struct.unpack_from("iIII", data, at)
                name = data[at + 16:at + 16 + size].rstrip(b"\0").decode(errors="replace")
                at += 16 + size
                if mask & IN_ISDIR and mask & (IN_CREATE | IN_MOVED_TO) and wd in self.dirs:
                    self.add(os.path.join(self.dirs[wd], name))
                # git's own files are no change of the tree.
                if wd in self.dirs and not name.startswith(".git"):
                    self.times.append(now)

    def finish(self):
        # Whatever is still queued has been read once a read finds nothing.
        time.sleep(0.3)
        self.stop = True
        self.thread.join()
        os.close(self.fd)
        return self.times


def measure(root, act):
    rec = Recorder(root)
    act()
    times = rec.finish()
    if not times:
        return None
    pause = max((b - a for a, b in zip(times, times[1:])), default=0.0)
    return pause, times[-1] - times[0], len(times)


def vim_save(path):
    # Vim's defaults on Unix (writebackup, backupcopy=auto, fsync): the file
    # renamed to a backup, written anew, synced, the backup deleted.
    subprocess.run(["vim", "-N", "-u", "NONE", "-i", "NONE", "-n", "-es", "-c",
                    "set writebackup backupcopy=auto fsync", "-c", "normal! Goline", "-c", "wq", path], check=True)


def sed_save(path):
    subprocess.run(["sed", "-i", "s/a/b/", path], check=True)


def atomic_save(path):
    # What GLib's g_file_set_contents and the editors built on it (and many
    # others) do: a temporary file beside it, written, synced, renamed over.
    tmp = os.path.join(os.path.dirname(path), ".goutputstream-X1Y2Z3")
    with open(tmp, "wb") as f:
        f.write(b"a line\n" * 2000)
        f.flush()
        os.fsync(f.fileno())
    os.rename(tmp, path)


def far_apart(repo):
    tags = subprocess.run(["git", "-C", repo, "tag", "--sort=creatordate"], capture_output=True, text=True).stdout.split()
    if len(tags) >= 2:
        return tags[len(tags) // 2], tags[-1]
    commits = subprocess.run(["git", "-C", repo, "rev-list", "--first-parent", "HEAD"], capture_output=True,
                             text=True).stdout.split()
    return commits[len(commits) // 2], commits[0]


def summary(name, results):
    results = [r for r in results if r]
    pauses = [r[0] * 1000 for r in results]
    spans = [r[1] * 1000 for r in results]
    events = [r[2] for r in results]
    print("%-26s pause %7.1f ms median %7.1f ms max   burst %8.1f ms median %8.1f ms max   %d events" %
          (name, statistics.median(pauses), max(pauses), statistics.median(spans), max(spans),
           statistics.median(events)))


def main():
    base = sys.argv[1]
    repo = sys.argv[2] if len(sys.argv) > 2 else None
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 10
    work = tempfile.mkdtemp(prefix="save-bursts-", dir=base)
    try:
        file = os.path.join(work, "src", "app", "main.c")
        os.makedirs(os.path.dirname(file))
        for name, save in [("vim :w", vim_save), ("sed -i", sed_save), ("write, fsync, rename", atomic_save)]:
            if name.startswith("vim") and not shutil.which("vim"):
                continue
            results = []
            for _ in range(runs):
                with open(file, "w") as f:
                    f.write("a line\n" * 2000)
                results.append(measure(work, lambda: save(file)))
            summary(name, results)
        if repo:
            clone = os.path.join(work, "clone")
            subprocess.run(["git", "clone", "-q", repo, clone], check=True)
            old, new = far_apart(clone)
            subprocess.run(["git", "-C", clone, "checkout", "-q", new], check=True)
            results = []
            for i in range(max(2, runs // 3)):
                target = old if i % 2 == 0 else new
                results.append(measure(clone, lambda: subprocess.run(["git", "-C", clone, "checkout", "-q", target],
                                                                     check=True)))
            files = subprocess.run(["git", "-C", clone, "ls-files"], capture_output=True, text=True).stdout.count("\n")
            summary("git checkout (%d files)" % files, results)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
