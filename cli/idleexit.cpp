#include "cli/idleexit.h"

#include <QTimer>

#include <csignal>

TIdleExit::TIdleExit(int Seconds) : FTimer(new QTimer(&FOwner))
{
    FTimer->setSingleShot(true);
    // Seconds of idleness: a coarse timer wakes the process no more than it must.
    FTimer->setTimerType(Qt::VeryCoarseTimer);
    FTimer->setInterval(Seconds * 1000);
    // The signal's own path: the session ends as a user's SIGTERM ends it.
    QObject::connect(FTimer, &QTimer::timeout, &FOwner, [] { ::raise(SIGTERM); });
    FTimer->start();
}

void TIdleExit::Touch()
{
    FTimer->start();
}
