// Tick lateness of TVoHiTimer per delivery mode at 1, 10 and 100 ms, with the
// main thread idle in its event loop; then what a stopped timer still holds.
//
//   timer_bench [ticks] [alone]   (default 2000 ticks per mode and interval)
//
// Lateness of a tick is its handler's start minus the period boundary it
// stands for, which the handler reads from the timer (`TickPeriod`): start of
// the timer + period * interval, the start taken just before enabling, so the
// figures lean late. Boundaries not delivered on their own are not ticks:
// those the timer thread skipped because it woke after the next deadline,
// and those merged into a tick still waiting (thread mode) or refused with ten
// queued (window mode); both are counted and printed per group.
// At 1 ms the modes run one after another; at 10 and 100 ms, where a tick
// costs microseconds, they run side by side to keep the run short, unless
// "alone" is given: then every mode runs by itself, with the main thread idle
// but for its own ticks (about 15 minutes in all).
// Then what restarting costs: a thread-mode timer with a long period restarted
// over and over (Enabled off, then on), as the watcher restarts its quiet
// period at every notification, timed, and the threads it made counted.
// Last, what a stopped timer still holds.

#include "platform/runtime/mmtimer.h"
#include "platform/runtime/thread.h"
#include "timer/vohitimer.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <thread>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct TMode {
    const char* Name;
    TVoCBMode Mode;
    bool Synchronize;
};

const TMode kModes[] = {
    {"window", cmWindow, true},
    {"thread, synchronised", cmThread, true},
    {"thread, in worker", cmThread, false},
    {"callback", cmCallback, true},
};

int ThreadCount()
{
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

double CpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// One timer collecting the start times of its first `ticks` ticks.
struct TRun {
    const TMode* Mode;
    int32_t Interval;
    std::vector<Clock::time_point> Starts;
    std::vector<uint64_t> Periods;  // the period each tick stands for
    std::atomic<int> Count{0};
    Clock::time_point Begin;
    std::unique_ptr<TVoHiTimer> Timer;
};

double Percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5));
    return v[i];
}

void RunGroup(std::vector<std::unique_ptr<TRun>>& runs, int ticks)
{
    QEventLoop loop;
    std::atomic<int> finished{0};
    const int total = static_cast<int>(runs.size());
    for (auto& r : runs) {
        r->Starts.resize(ticks);
        r->Periods.resize(ticks);
        r->Timer = std::make_unique<TVoHiTimer>();
        TVoHiTimer& t = *r->Timer;
        t.setEnabled(false);
        t.setCallBackMode(r->Mode->Mode);
        t.setSynchronize(r->Mode->Synchronize);
        t.setInterval(r->Interval);
        TRun* run = r.get();
        t.setOnTimer([run, ticks, total, &finished, &loop](TObject*) {
            const auto now = Clock::now();
            const int k = run->Count.fetch_add(1);
            if (k < ticks) {
                run->Starts[k] = now;
                run->Periods[k] = run->Timer->TickPeriod();
            }
            if (k + 1 == ticks && finished.fetch_add(1) + 1 == total)
                QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
        });
    }
    for (auto& r : runs) {
        r->Begin = Clock::now();
        r->Timer->setEnabled(true);
    }
    const uint64_t skipped0 = platform::TimerSkippedPeriods();
    loop.exec();
    for (auto& r : runs)
        r->Timer->setEnabled(false);
    const uint64_t skipped = platform::TimerSkippedPeriods() - skipped0;
    if (skipped)
        std::printf("  (%llu periods skipped in this group)\n", static_cast<unsigned long long>(skipped));

    for (auto& r : runs) {
        std::printf("  (%s, %d ms: %llu ticks merged)\n", r->Mode->Name, r->Interval,
                    static_cast<unsigned long long>(r->Timer->MergedTicks()));
        std::vector<double> late;
        late.reserve(ticks);
        for (int k = 0; k < ticks; ++k) {
            const auto period = static_cast<int64_t>(r->Periods[k]);
            const auto due = r->Begin + std::chrono::milliseconds(int64_t(r->Interval) * period);
            late.push_back(std::chrono::duration<double, std::milli>(r->Starts[k] - due).count());
        }
        std::printf("%-22s %6d ms %8d %12.3f %12.3f %12.3f\n", r->Mode->Name, r->Interval, ticks,
                    Percentile(late, 0.5), Percentile(late, 0.99), *std::max_element(late.begin(), late.end()));
        r->Timer.reset();
    }
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int ticks = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;
    const bool alone = argc > 2 && std::string(argv[2]) == "alone";
    const int threadsBefore = ThreadCount();

    std::printf("%-22s %9s %8s %12s %12s %12s\n", "mode", "interval", "ticks", "median ms", "p99 ms", "max ms");
    for (int32_t interval : {1, 10, 100}) {
        if (interval == 1 || alone) {
            for (const TMode& m : kModes) {
                std::vector<std::unique_ptr<TRun>> runs;
                runs.push_back(std::make_unique<TRun>());
                runs.back()->Mode = &m;
                runs.back()->Interval = interval;
                RunGroup(runs, ticks);
            }
        } else {
            std::vector<std::unique_ptr<TRun>> runs;
            for (const TMode& m : kModes) {
                runs.push_back(std::make_unique<TRun>());
                runs.back()->Mode = &m;
                runs.back()->Interval = interval;
            }
            RunGroup(runs, ticks);
        }
    }

    // Restarts of a quiet period that never passes here.
    TVoHiTimer stopped;
    stopped.setEnabled(false);
    stopped.setCallBackMode(cmThread);
    stopped.setPriority(tpLower);
    stopped.setInterval(20000);
    stopped.setOnTimer([](TObject*) {});
    stopped.setEnabled(true);
    constexpr int kRestarts = 10000;
    const uint64_t started0 = TThread::ThreadsStarted();
    const auto restart0 = Clock::now();
    for (int i = 0; i < kRestarts; ++i) {
        stopped.setEnabled(false);
        stopped.setEnabled(true);
    }
    const double restartUs = std::chrono::duration<double, std::micro>(Clock::now() - restart0).count() / kRestarts;
    std::printf("\nrestart of a thread-mode timer: %.2f us each over %d, %llu threads started\n", restartUs,
                kRestarts, static_cast<unsigned long long>(TThread::ThreadsStarted() - started0));

    // A timer that has been stopped: its worker waits for its next start and
    // the timer thread for the next timer, neither using any CPU.
    stopped.setEnabled(false);
    const double cpu0 = CpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double cpu = CpuSeconds() - cpu0;
    std::printf("stopped timer: %d threads in the process (%d before any timer), %.3f ms CPU in 1 s idle\n",
                ThreadCount(), threadsBefore, cpu * 1000);
    return 0;
}
