#pragma once

// How long an event loop was held while some work ran in its thread.

#include "tests/common/watcher/testaccess.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <algorithm>
#include <string>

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

// Points `n` at `root` and waits for its first scan; the longest hold of the
// event loop meanwhile, in ms.
inline double FirstScanHoldMs(TVoFilesNotifier& n, const std::string& root)
{
    return LongestHoldMs([&] {
        n.setPathToSpy(root);
        TVoFilesNotifierTestAccess::ServeWhile([&] { return n.Working(); });
    });
}
