#pragma once

// The application's exception reporter: where a failure goes that no caller
// can take, such as an exception raised by a timer tick or a worker thread.

#include <exception>
#include <functional>
#include <string>

class QObject;

namespace platform {

// `Sender` is the component the failure belongs to, or null when it came from
// a thread or a timer callback (those may be gone by the time anyone looks).
using TExceptionReporter = std::function<void(QObject* Sender, std::exception_ptr Error)>;

// Passes `Error` to the installed reporter, in the calling thread. Never
// throws: a reporter that raises is itself reported on stderr.
void HandleException(QObject* Sender, std::exception_ptr Error = std::current_exception());

// Installs the process-wide reporter and returns the one it replaces. An empty
// reporter restores the default, which writes one line to stderr. Any thread.
TExceptionReporter SetExceptionReporter(TExceptionReporter Reporter);

// what() of the exception, or a fixed text for one of no known type.
std::string ExceptionMessage(const std::exception_ptr& Error);

}  // namespace platform
