// Scan and cycle costs on a real tree: the walk on one thread and on all of
// them, and how long the event loop of the thread that owns the watcher is
// held (a 2 ms timer's largest gap) while its first scan and its cycles run.
// Usage: cycle_bench TREE [benchmark flags] (make the tree with
// bench/make_trees.py).

#include "loophold.h"
#include "tests/common/watcher/scanlist.h"
#include "tests/common/watcher/testaccess.h"
#include "timer/vohitimer.h"
#include "watcher/scan.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>

namespace {

std::string gTree;

void BM_Scan(benchmark::State& state)
{
    for (auto _ : state) {
        TRecordList list;
        ScanTree(list, TScanSettings{gTree, "", true}, gTree, nullptr, static_cast<int>(state.range(0)));
        state.counters["files"] = list.Count();
    }
}
BENCHMARK(BM_Scan)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->MinTime(3);

void Responsiveness()
{
    using Access = TVoFilesNotifierTestAccess;
    TVoFilesNotifier n;
    n.setRefreshFrequency(600'000);
    n.setWatchSubTree(true);
    n.setSpyMode(smPath);
    QElapsedTimer t;
    t.start();
    const double load = FirstScanHoldMs(n, gTree);
    std::printf("first scan of %d files: %.0f ms; event loop held %.1f ms at most\n", n.FileCount(),
                t.nsecsElapsed() / 1e6, load);
    n.setFullRescanInterval(1);
    t.restart();
    const double whole = LongestHoldMs([&] { Access::ChangeCycle(n); });
    std::printf("whole-rescan cycle: %.0f ms; event loop held %.1f ms at most\n", t.nsecsElapsed() / 1e6, whole);
    n.setFullRescanInterval(0);
    const std::string made = gTree + "/cycle-bench.tmp";
    std::ofstream(made) << "x";
    Access::ServeWhile([&] { return !n.HiTimer()->Enabled(); });
    t.restart();
    const double partial = LongestHoldMs([&] { Access::ChangeCycle(n); });
    std::printf("cycle after one new file (%s, %zu changes): %.1f ms; event loop held %.1f ms at most\n",
                Access::LastCyclePartial(n) ? "partial" : "WHOLE", n.ChangeList().size(), t.nsecsElapsed() / 1e6,
                partial);
    std::remove(made.c_str());

    // A destruction while the first scan runs stops it: how long the
    // destructor takes, the thread's join included.
    auto* doomed = new TVoFilesNotifier;
    doomed->setWatchSubTree(true);
    doomed->setSpyMode(smPath);
    doomed->setPathToSpy(gTree);
    QTimer scanning;
    scanning.setSingleShot(true);
    scanning.start(300);
    Access::ServeWhile([&] { return scanning.isActive(); });
    t.restart();
    delete doomed;
    std::printf("destroyed 300 ms into the first scan: the destructor took %.1f ms\n", t.nsecsElapsed() / 1e6);
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2 || argv[1][0] == '-') {
        std::fprintf(stderr, "usage: cycle_bench TREE [benchmark flags]\n");
        return 1;
    }
    gTree = argv[1];
    for (int i = 1; i + 1 < argc; ++i)
        argv[i] = argv[i + 1];
    --argc;
    Responsiveness();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
