/*
 * Flushes the main thread's event queue with a marker, and records reported exceptions under a
 * lock by standing in for the current reporter.
 */
#include "timertestutil.h"

#include "testutil.h"

#include <atomic>
#include <memory>

namespace timertest {

bool DrainPostedEvents()
{
    // The queued lambda co-owns the flag, which therefore survives a wait that gives up first.
    auto ran = std::make_shared<std::atomic<bool>>(false);
    QMetaObject::invokeMethod(QCoreApplication::instance(), [ran] { *ran = true; }, Qt::QueuedConnection);
    return testutil::WaitUntil([&] { return ran->load(); });
}

TReportCollector::TReportCollector()
{
    FPrevious = platform::SetExceptionReporter([this](QObject* sender, std::exception_ptr error) {
        std::lock_guard lock(FLock);
        FReports.push_back({sender, platform::ExceptionMessage(error)});
    });
}

TReportCollector::~TReportCollector()
{
    // Overlapping collectors must end in reverse order, or this reinstates a reporter whose
    // collector is gone.
    platform::SetExceptionReporter(FPrevious);
}

std::vector<TReportCollector::TReport> TReportCollector::Reports() const
{
    std::lock_guard lock(FLock);
    return FReports;
}

size_t TReportCollector::Count() const
{
    std::lock_guard lock(FLock);
    return FReports.size();
}

}  // namespace timertest
