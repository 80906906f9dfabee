/*
 * Hands a failure to a replaceable process-wide reporter, and falls back to a line on stderr both
 * when none is installed and when the reporter itself raises.
 */
#include "platform/runtime/exceptionreport.h"

#include <QObject>

#include <cstdio>
#include <mutex>

namespace platform {

namespace {

std::mutex gReporterLock;
TExceptionReporter gReporter;  // empty: the default

void WriteLine(QObject* Sender, const std::exception_ptr& Error)
{
    std::string line;
    if (Sender)
        line += std::string(Sender->metaObject()->className()) + ": ";
    line += ExceptionMessage(Error);
    line += '\n';
    // One fwrite for the whole line, so that lines from several threads do not mix.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

std::string ExceptionMessage(const std::exception_ptr& Error)
{
    if (!Error)
        return "no exception";
    try {
        std::rethrow_exception(Error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

void HandleException(QObject* Sender, std::exception_ptr Error)
{
    // A copy, called after the lock is released: a reporter that installs another one or reports a
    // failure of its own would otherwise deadlock on gReporterLock.
    TExceptionReporter reporter;
    {
        std::lock_guard lock(gReporterLock);
        reporter = gReporter;
    }
    if (!reporter) {
        WriteLine(Sender, Error);
        return;
    }
    try {
        reporter(Sender, Error);
    } catch (...) {
        WriteLine(Sender, Error);
        WriteLine(nullptr, std::current_exception());
    }
}

TExceptionReporter SetExceptionReporter(TExceptionReporter Reporter)
{
    std::lock_guard lock(gReporterLock);
    // Reporter now holds the replaced one, which may still be running in a thread that copied it
    // before the swap.
    std::swap(gReporter, Reporter);
    return Reporter;
}

}  // namespace platform
