#pragma once

// Helpers shared by the timer tests.

#include "platform/runtime/exceptionreport.h"
#include "platform/runtime/mmtimer.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <chrono>
#include <exception>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace timertest {

// Threads of this process, as the kernel lists them. The first call starts
// and joins one thread, so that a helper thread the runtime starts with the
// first thread (ThreadSanitizer has one) is already counted, and starts the
// timer thread, which the first timer starts and every later one shares.
inline int ProcessThreadCount()
{
    static const bool warmedUp = [] {
        std::thread([] {}).join();
        platform::timeKillEvent(platform::timeSetEvent(
            1000000, 0, [](uint32_t, uint32_t, uintptr_t, uintptr_t, uintptr_t) {}, 0, platform::TIME_PERIODIC));
        return true;
    }();
    (void)warmedUp;
    int n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

// Runs every event posted to the main thread before this call: the marker
// is queued behind them, so once it has run they have all been delivered.
bool DrainPostedEvents();

// Collects what reaches the exception reporter while it lives.
class TReportCollector {
public:
    struct TReport {
        QObject* Sender;
        std::string Message;
    };
    TReportCollector();
    ~TReportCollector();
    std::vector<TReport> Reports() const;
    size_t Count() const;

private:
    mutable std::mutex FLock;
    std::vector<TReport> FReports;
    platform::TExceptionReporter FPrevious;
};

// Polls `done` without serving the event loop, for states that serving it
// would change; gives up after `timeout`.
template <class F>
bool SpinUntil(F done, std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return done();
        std::this_thread::yield();
    }
    return true;
}

}  // namespace timertest
