#pragma once

// One running program per user and settings directory. The first to start
// holds a lock file and listens on a local socket beside it, both in a
// directory of the user's alone; a later start finds the lock taken, asks
// the holder through the socket to come to the front, and leaves.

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

    // `Dir` holds the lock and the socket (Claim makes it when missing);
    // their names come from the user and `SettingsDir`.
    TSingleInstance(const QString& Dir, const std::string& SettingsDir, QObject* Parent = nullptr);
    ~TSingleInstance() override;

    // $XDG_RUNTIME_DIR when it is the user's alone, else $XDG_STATE_HOME/sentrel
    // (~/.local/state/sentrel). Never Qt's fallback in /tmp: another user may
    // make that first, or remove it, and so decide where a start looks.
    static QString DefaultDir();

    TClaim Claim();
    const QString& SocketPath() const { return FSocketPath; }
    const std::string& Error() const { return FError; }

signals:
    // A later start asked for the window.
    void RaiseAsked();

private:
    bool OpenDir();
    bool TryLock(bool& Busy);
    bool Listen();
    bool AskHolder();

    std::string FDirPath;
    QString FName;
    QString FSocketPath;
    std::string FLockPath;
    // The directory as checked; the lock and the socket are reached through
    // it, so neither a renamed path nor a long one changes what is used.
    platform::UniqueFd FDir;
    QString FAddress;
    platform::UniqueFd FLock;
    QLocalServer* FServer = nullptr;
    std::string FError;
};
