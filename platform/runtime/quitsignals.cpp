/*
 * Turns signals into a callback run by an event loop: the handler writes one byte to a
 * process-wide pipe, and a notifier on the read end drains it and makes the call. The notifier
 * exists before the handlers are installed, so an early signal waits in the pipe.
 */
#include "platform/runtime/quitsignals.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace platform {

namespace {
int gPipe[2] = {-1, -1};

void WriteToPipe(int)
{
    const char c = 1;
    [[maybe_unused]] const ssize_t n = ::write(gPipe[1], &c, 1);
}
}  // namespace

void QuitOnSignals(QObject* Parent, std::function<void()> OnSignal, std::initializer_list<int> Signals)
{
    if (!OnSignal)
        OnSignal = [] { QCoreApplication::quit(); };
    if (gPipe[0] < 0 && ::pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    auto* notifier = new QSocketNotifier(gPipe[0], QSocketNotifier::Read, Parent);
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [OnSignal = std::move(OnSignal)] {
        char buf[16];
        // The non-blocking read fails once the pipe is empty, which ends the loop; signals that
        // piled up give one call.
        while (::read(gPipe[0], buf, sizeof buf) > 0) {
        }
        OnSignal();
    });
    struct sigaction sa {};
    sa.sa_handler = WriteToPipe;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (const int Signal : Signals) {
        // A hang-up ignored from the start was asked for (nohup): the
        // program outlives its terminal.
        struct sigaction now {};
        if (Signal == SIGHUP && ::sigaction(Signal, nullptr, &now) == 0 && now.sa_handler == SIG_IGN)
            continue;
        ::sigaction(Signal, &sa, nullptr);
    }
}

}  // namespace platform
