/*
 * Serves the Qt event loop on the calling thread, either for a set time or in a single pass.
 * TEventPump makes that pass between pieces of long work, once its interval has run out.
 */
#include "watcher/pump.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTimer>

#include <thread>

void WaitWithMessages(int Milliseconds)
{
    if (Milliseconds <= 0)
        return;
    QDeadlineTimer deadline(Milliseconds, Qt::PreciseTimer);
    if (!QCoreApplication::instance()) {
        // Nothing to dispatch without an application; just let the time pass.
        while (!deadline.hasExpired())
            std::this_thread::sleep_for(std::chrono::milliseconds(deadline.remainingTime()));
        return;
    }
    // The single-shot timer is what wakes the blocking dispatch at the deadline.
    QTimer wake;
    wake.setSingleShot(true);
    wake.setTimerType(Qt::PreciseTimer);
    wake.start(Milliseconds);
    // A dispatch can return after any event, well before the deadline, so the time is checked
    // again each round.
    while (!deadline.hasExpired() && !QCoreApplication::closingDown())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

void PumpMessages(bool Wait)
{
    if (Wait)
        WaitWithMessages(1);
    else if (QCoreApplication::instance())
        QCoreApplication::processEvents();
}

TEventPump::TEventPump(std::chrono::milliseconds interval)
    : FInterval(interval), FDue(std::chrono::steady_clock::now() + interval)
{
}

void TEventPump::PollNow()
{
    const auto now = std::chrono::steady_clock::now();
    if (now < FDue)
        return;
    PumpMessages(false);
    ++FDispatches;
    // Counted from the end of the dispatch: at 10 ms, handlers running from 12 to 40 make the next
    // one due at 50, not 22.
    FDue = std::chrono::steady_clock::now() + FInterval;
}
