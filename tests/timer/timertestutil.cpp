#include "timertestutil.h"

#include "testutil.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace timertest {

namespace {

// PF_EXITING in a task's flags: set as the thread begins to exit, before a
// joiner is woken.
constexpr unsigned long kExiting = 0x4;

// Whether the task's status (/proc/.../stat) says it still runs; false for
// one that went meanwhile.
bool Live(const std::filesystem::path& task)
{
    std::ifstream in(task / "stat");
    std::string line;
    if (!std::getline(in, line))
        return false;
    // The name in parentheses may hold blanks; the flags are the seventh
    // field after it.
    const size_t close = line.rfind(')');
    if (close == std::string::npos)
        return false;
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    for (int i = 0; i < 7 && fields >> field; ++i) {
    }
    return !fields.fail() && (std::stoul(field) & kExiting) == 0;
}

}  // namespace

int ProcessThreadCount()
{
    static const bool warmedUp = [] {
        std::thread([] {}).join();
        platform::timeKillEvent(platform::timeSetEvent(
            1000000, 0, [](uint32_t, uint32_t, uintptr_t, uintptr_t, uintptr_t) {}, 0, platform::TIME_PERIODIC));
        return true;
    }();
    (void)warmedUp;
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        if (Live(entry.path()))
            ++n;
    return n;
}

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
