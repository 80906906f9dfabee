#pragma once

// Helpers shared by the timer tests.

#include "platform/runtime/exceptionreport.h"
#include "platform/runtime/mmtimer.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <chrono>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace timertest {

// Threads of this process that are not on their way out. A joined thread
// can still be listed in /proc/self/task for a while: the kernel wakes the
// joiner as the thread lets go of its memory, and drops the thread from the
// list only later, which under load may be well after the join. By then it
// is marked as exiting, so it is left out here, and a count taken right
// after a join is exact. The first call starts and joins one thread, so
// that a helper thread the runtime starts with the first thread
// (ThreadSanitizer has one) is already counted, and starts the timer
// thread, which the first timer starts and every later one shares.
int ProcessThreadCount();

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
