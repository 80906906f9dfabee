#pragma once

// One running program per user and settings directory. The first to start
// holds a lock file and listens on a local socket beside it, both in the
// user's runtime directory; a later start finds the lock taken, asks the
// holder through the socket to come to the front, and leaves.

#include "platform/runtime/uniquefd.h"

#include <QObject>
#include <QString>

#include <string>

class QLocalServer;

class TSingleInstance : public QObject {
    Q_OBJECT

public:
    enum class TClaim {
        First,       // this process holds the place and listens from now on
        HandedOver,  // another holds it and was asked to come to the front
        NoAnswer,    // another holds it and does not answer (Error() says where)
        Unguarded,   // neither lock nor socket could be set up (Error() says why)
    };

    // `RuntimeDir` holds the lock and the socket; their names come from the
    // user and `SettingsDir`.
    TSingleInstance(const QString& RuntimeDir, const std::string& SettingsDir, QObject* Parent = nullptr);
    ~TSingleInstance() override;

    // The user's runtime directory: $XDG_RUNTIME_DIR as Qt checks it, or
    // Qt's private fallback; empty when there is none.
    static QString DefaultRuntimeDir();

    TClaim Claim();
    const QString& SocketPath() const { return FSocketPath; }
    const std::string& Error() const { return FError; }

signals:
    // A later start asked for the window.
    void RaiseAsked();

private:
    bool TryLock(bool& Busy);
    bool Listen();
    bool AskHolder();

    QString FSocketPath;
    std::string FLockPath;
    platform::UniqueFd FLock;
    QLocalServer* FServer = nullptr;
    std::string FError;
};
