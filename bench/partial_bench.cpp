// What a cycle costs when it looks only where changes were seen, against a
// whole scan of the same tree, in one run: one new file, 1000 files changed
// over 100 directories, a change that nets nothing; the memory the watcher
// holds per file; its CPU while the tree is quiet; and the longest time the
// event loop waits while a cycle lists a huge directory.
// Usage: partial_bench TREE [BIGDIR]
// (TREE from bench/make_trees.py; BIGDIR one directory of many files, made
// with bench/make_trees.py --flat).

#include "platform/files/shellnotifier.h"
#include "loophold.h"
#include "tests/common/watcher/pump.h"
#include "tests/common/watcher/scanlist.h"
#include "tests/common/watcher/testaccess.h"
#include "watcher/scan.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace fs = std::filesystem;
using Access = TVoFilesNotifierTestAccess;

namespace {

double Ms(qint64 ns) { return ns / 1e6; }

// User and system time of the process, all threads together, so work done off the main thread
// counts too.
double CpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long RssKb()
{
    // Each line is a key, then its value: the first word is tested and the rest of the line
    // skipped, so the next read starts on a key again. Without a VmRSS line, or without the file,
    // the result is 0.
    std::ifstream status("/proc/self/status");
    std::string key;
    long value = 0;
    while (status >> key) {
        if (key == "VmRSS:") {
            status >> value;
            return value;
        }
        status.ignore(4096, '\n');
    }
    return 0;
}

// The median of `runs` timings of `work`, each prepared by `before`.
template <typename Before, typename Work>
double Median(int runs, Before before, Work work)
{
    std::vector<qint64> times;
    for (int i = 0; i < runs; ++i) {
        // Runs before the clock starts, so making or changing files is not part of the timing.
        before(i);
        QElapsedTimer t;
        t.start();
        work();
        times.push_back(t.nsecsElapsed());
    }
    std::sort(times.begin(), times.end());
    // The middle of the sorted timings: index 2 of 5, 1 of 3. One slow outlier does not move it.
    return Ms(times[times.size() / 2]);
}

// Leaf directories of a tree from make_trees.py, in order.
std::vector<std::string> Leaves(const std::string& tree)
{
    // Takes directories exactly two levels below `tree`. Directory iteration has no fixed order,
    // so the sort is what makes an index mean the same leaf in every run.
    std::vector<std::string> out;
    for (const auto& top : fs::directory_iterator(tree)) {
        if (!top.is_directory())
            continue;
        for (const auto& leaf : fs::directory_iterator(top))
            if (leaf.is_directory())
                out.push_back(leaf.path().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Appends, so a missing file is made and an existing one grows. The temporary stream closes at the
// end of the statement, so the text is written out before the caller goes on.
void Touch(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::app) << text; }

void TreeFigures(const std::string& tree)
{
    // Taken before the notifier exists, so the later difference covers all it brings into memory:
    // 1000 kB more over 10,000 files prints as 102.4 bytes a file.
    const long rssBefore = RssKb();
    TVoFilesNotifier n;
    n.setRefreshFrequency(600'000);
    n.setWatchSubTree(true);
    n.setSpyMode(smPath);
    n.setPathToSpy(tree);
    Access::ServeWhile([&] { return n.Working(); });
    const int files = n.FileCount();
    const long rssWatching = RssKb();
    std::printf("tree %s: %d files, %d directories watched\n", tree.c_str(), files, n.ShellNotifier()->WatchCount());
    std::printf("memory while watching: %.1f bytes a file (RSS %ld -> %ld kB)\n",
                (rssWatching - rssBefore) * 1024.0 / files, rssBefore, rssWatching);

    // Quiet: nothing but the event loop.
    const double cpu0 = CpuSeconds();
    QTimer quiet;
    QEventLoop wait;
    QTimer::singleShot(5000, &wait, &QEventLoop::quit);
    // A nested event loop rather than a sleep, so whatever the watcher does on its own while idle
    // still runs and is counted.
    wait.exec();
    std::printf("CPU while the tree is quiet: %.3f s in 5 s\n", CpuSeconds() - cpu0);

    // The yardstick for every percentage below. Each round fills a fresh list, and freeing it is
    // timed too.
    const double scan = Median(3, [](int) {}, [&] {
        TRecordList list;
        ScanTree(list, TScanSettings{tree, "", true}, tree, nullptr, WalkThreads());
    });
    n.setFullRescanInterval(1);
    const double fullCycle = Median(3, [](int) {}, [&] { Access::ChangeCycle(n); });
    // Back to 0 before the figures that follow, which are meant for partial cycles; `report`
    // prints which kind the last one was.
    n.setFullRescanInterval(0);
    std::printf("whole scan: %.1f ms; whole-rescan cycle with nothing changed: %.1f ms\n", scan, fullCycle);

    const std::vector<std::string> leaves = Leaves(tree);
    // The target is only printed, nothing fails on it. With a scan of 200 ms, a cycle of 1 ms
    // shows as 0.500%. The change count and the partial flag are those of the last round.
    auto report = [&](const char* what, double ms, size_t changes, double limit) {
        std::printf("%-44s %8.2f ms = %6.3f%% of a whole scan (target %.0f%%), %zu changes, %s\n", what, ms,
                    100.0 * ms / scan, limit, changes, Access::LastCyclePartial(n) ? "partial" : "WHOLE");
    };

    size_t changes = 0;
    std::vector<std::string> made;
    double ms = Median(
        5,
        [&](int i) {
            // With more than 148 leaves, the five rounds use leaves 0, 37, 74, 111 and 148. The
            // files stay until all rounds are over, so no round sees a removal.
            made.push_back(leaves[(i * 37) % leaves.size()] + "/new" + std::to_string(i));
            Touch(made.back(), "x");
        },
        [&] { Access::ChangeCycle(n); });
    changes = n.ChangeList().size();
    report("one new file:", ms, changes, 1);
    for (const std::string& f : made)
        fs::remove(f);
    // Untimed: takes in the removals just made, so that they do not count in the next figure.
    Access::ChangeCycle(n);

    ms = Median(
        5,
        [&](int round) {
            for (int d = 0; d < 100; ++d) {
                // Spreads the picks evenly over the sorted leaves: 1000 leaves give every tenth
                // one. With fewer than 100, some directories come up more than once.
                const std::string dir = leaves[(d * leaves.size()) / 100];
                int k = 0;
                for (const auto& f : fs::directory_iterator(dir)) {
                    if (k++ == 10)
                        break;
                    // Adds the round's one digit, so each file's size grows by a byte every round.
                    Touch(f.path().string(), std::to_string(round));
                }
            }
        },
        [&] { Access::ChangeCycle(n); });
    changes = n.ChangeList().size();
    report("1000 files changed over 100 directories:", ms, changes, 5);

    ms = Median(5,
                [&](int i) {
                    // The file is gone again before the cycle starts, so the directory was touched
                    // but lists the same names as before.
                    const std::string f = leaves[(i * 53) % leaves.size()] + "/swap";
                    Touch(f, "x");
                    fs::remove(f);
                },
                [&] { Access::ChangeCycle(n); });
    changes = n.ChangeList().size();
    report("a change that nets nothing:", ms, changes, 1);
}

void BigDirectoryFigures(const std::string& dir)
{
    TVoFilesNotifier n;
    n.setRefreshFrequency(600'000);
    n.setSpyMode(smPath);
    QElapsedTimer t;
    t.start();
    // The clock was started just before, so the time printed spans setting the path and the whole
    // first scan.
    const double startWait = FirstScanHoldMs(n, dir);
    std::printf("directory of %d files: first scan %.0f ms, the event loop was held %.1f ms at most\n",
                n.FileCount(), Ms(t.nsecsElapsed()), startWait);
    Touch(dir + "/one more", "x");
    t.restart();
    const double cycleWait = LongestHoldMs([&] { Access::ChangeCycle(n); });
    std::printf("  a cycle after one new file there (%s): %.0f ms, the event loop was held %.1f ms at most\n",
                Access::LastCyclePartial(n) ? "partial" : "WHOLE", Ms(t.nsecsElapsed()), cycleWait);
    // Leaves the directory as it was found, so a later run starts from the same number of files.
    fs::remove(dir + "/one more");
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: partial_bench TREE [BIGDIR]\n");
        return 1;
    }
    // Goes first, so its memory baseline is read before the big directory's records are loaded.
    TreeFigures(argv[1]);
    if (argc > 2)
        BigDirectoryFigures(argv[2]);
    return 0;
}
