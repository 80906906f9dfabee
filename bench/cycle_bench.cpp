// Change-cycle costs on a real tree: the scan alone, a cycle with no change,
// a cycle with 10% new and 10% gone files, and how well the event loop is
// served meanwhile. Usage: cycle_bench TREE [benchmark flags]
// (make the tree with bench/make_trees.py).

#include "watcher/compare.h"
#include "watcher/pump.h"
#include "watcher/scan.h"
#include "watcher/testaccess.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string gTree;

void BM_Scan(benchmark::State& state)
{
    for (auto _ : state) {
        TRecordList list;
        TEventPump pump;
        ScanTree(list, TScanSettings{gTree, "", true}, gTree, &pump);
        state.counters["files"] = list.Count();
    }
}
BENCHMARK(BM_Scan)->Unit(benchmark::kMillisecond)->MinTime(3);

void Watch(TVoFilesNotifier& n)
{
    n.setWatchSubTree(true);
    n.setSpyMode(smPath);
    n.setPathToSpy(gTree);
}

void BM_CycleNoChange(benchmark::State& state)
{
    TVoFilesNotifier n;
    Watch(n);
    for (auto _ : state)
        TVoFilesNotifierTestAccess::ChangeCycle(n);
    state.counters["changes"] = double(n.ChangeList().size());
}
BENCHMARK(BM_CycleNoChange)->Unit(benchmark::kMillisecond)->MinTime(3);

// Every tenth stored record is dropped (so its file is new to the cycle) and
// a record of a file that does not exist is put beside every tenth (so it is
// gone): 10% each, spread over the whole tree.
void BM_CycleTenPercentNewAndGone(benchmark::State& state)
{
    TVoFilesNotifier n;
    Watch(n);
    TRecordList fresh;
    ScanTree(fresh, TScanSettings{gTree, "", true}, gTree, nullptr);
    for (auto _ : state) {
        state.PauseTiming();
        TRecordList stored;
        for (int i = 0; i < fresh.Count(); ++i) {
            if (i % 10 == 5)
                continue;
            stored.Append(fresh.Path(i), fresh.Values(i), fresh.Identity(i));
            if (i % 10 == 0)
                stored.Append(std::string(fresh.Path(i)) + "~gone", fresh.Values(i), fresh.Identity(i));
        }
        TVoFilesNotifierTestAccess::Internal(n).Swap(stored);
        state.ResumeTiming();
        TVoFilesNotifierTestAccess::ChangeCycle(n);
    }
    state.counters["changes"] = double(n.ChangeList().size());
}
BENCHMARK(BM_CycleTenPercentNewAndGone)->Unit(benchmark::kMillisecond)->MinTime(3);

// A cycle in the main thread while a 5 ms timer repeats there: the worst
// lateness of its ticks, and what serving the event loop adds to the work.
void Responsiveness()
{
    TVoFilesNotifier n;
    Watch(n);
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    QElapsedTimer clock;
    qint64 last = -1, worst = 0;
    int ticks = 0;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        if (last >= 0)
            worst = std::max(worst, now - last - 5'000'000);
        last = now;
        ++ticks;
    });
    clock.start();
    tick.start(5);
    const qint64 begin = clock.nsecsElapsed();
    TVoFilesNotifierTestAccess::ChangeCycle(n);
    const qint64 cycleNs = clock.nsecsElapsed() - begin;
    tick.stop();

    // The same work with and without serving the event loop.
    auto work = [&](bool serve) {
        QElapsedTimer t;
        t.start();
        TEventPump pump;
        TRecordList fresh;
        ScanTree(fresh, TScanSettings{gTree, "", true}, gTree, serve ? &pump : nullptr);
        std::vector<TChangeRecord> changes;
        FindDeletedAndChanged(TVoFilesNotifierTestAccess::Internal(n), fresh, changes, serve ? &pump : nullptr);
        FindNew(TVoFilesNotifierTestAccess::Internal(n), fresh, changes, serve ? &pump : nullptr);
        return t.nsecsElapsed();
    };
    std::vector<qint64> with, without;
    for (int i = 0; i < 7; ++i) {
        without.push_back(work(false));
        with.push_back(work(true));
    }
    std::sort(with.begin(), with.end());
    std::sort(without.begin(), without.end());
    std::printf("responsiveness: cycle %.1f ms, %d ticks of a 5 ms timer, worst lateness %.2f ms\n", cycleNs / 1e6,
                ticks, worst / 1e6);
    std::printf("serving the event loop: median %.1f ms with, %.1f ms without: %+.1f%%\n", with[3] / 1e6,
                without[3] / 1e6, 100.0 * (with[3] - without[3]) / without[3]);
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
