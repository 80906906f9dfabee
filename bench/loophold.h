#pragma once

// How long an event loop was held while some work ran in its thread.

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <algorithm>

// The longest gap between two ticks of a 2 ms timer while `work` ran (and
// served the event loop), less the 2 ms, in ms.
template <typename Work>
double LongestHoldMs(Work work)
{
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    QElapsedTimer clock;
    qint64 last = 0, worst = 0;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        worst = std::max(worst, now - last);
        last = now;
    });
    clock.start();
    tick.start(2);
    work();
    worst = std::max(worst, clock.nsecsElapsed() - last);
    tick.stop();
    return worst / 1e6 - 2;
}
