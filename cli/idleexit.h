#pragma once

// --idle-exit: a service that nobody asks for a while ends by itself, the
// way SIGTERM ends it (the state written, the socket removed), so that one
// started for a program (git's hook) does not stay for good.

#include <QObject>

class QTimer;

class TIdleExit {
public:
    explicit TIdleExit(int Seconds);
    // A request came: the idle time begins anew.
    void Touch();

private:
    QObject FOwner;
    QTimer* FTimer;
};
