#include "tests/common/watcher/pump.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTimer>

#include <algorithm>
#include <thread>

void WaitWithMessagesUntil(std::chrono::steady_clock::time_point Deadline)
{
    const QDeadlineTimer deadline(Deadline, Qt::PreciseTimer);
    if (!QCoreApplication::instance()) {
        // Nothing to dispatch without an application; just let the time pass.
        std::this_thread::sleep_until(Deadline);
        return;
    }
    if (QCoreApplication::closingDown())
        return;
    // The single-shot timer is what wakes the blocking dispatch at the deadline.
    QTimer wake;
    wake.setSingleShot(true);
    wake.setTimerType(Qt::PreciseTimer);
    // Rounded up, so that it never fires before the deadline has passed.
    wake.start(std::max(std::chrono::ceil<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now()),
                        std::chrono::milliseconds(0)));
    // A deadline that passed before the first pass (a loaded machine, a wait
    // of zero) still dispatches what is pending, without blocking.
    do {
        QCoreApplication::processEvents(deadline.hasExpired()
                                            ? QEventLoop::AllEvents
                                            : QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    } while (!deadline.hasExpired() && !QCoreApplication::closingDown());
}

void WaitWithMessages(int Milliseconds)
{
    WaitWithMessagesUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, Milliseconds)));
}

void PumpMessages(bool Wait)
{
    if (Wait)
        WaitWithMessages(1);
    else if (QCoreApplication::instance())
        QCoreApplication::processEvents();
}
