#include "app/singleinstance.h"

#include "app/log.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

const QByteArray RaiseRequest = "raise\n";

QString InstanceName(const std::string& SettingsDir)
{
    // The same directory reached another way is the same settings.
    const QString Dir = QFile::decodeName(QByteArray::fromStdString(SettingsDir));
    const QString Canonical = QDir(Dir).canonicalPath();
    const QByteArray Key =
        QFile::encodeName(Canonical.isEmpty() ? QDir::cleanPath(QDir(Dir).absolutePath()) : Canonical);
    const QByteArray Hash = QCryptographicHash::hash(Key, QCryptographicHash::Sha256).toHex().left(16);
    return QStringLiteral("sentrel-%1-%2").arg(::getuid()).arg(QString::fromLatin1(Hash));
}

}  // namespace

TSingleInstance::TSingleInstance(const QString& RuntimeDir, const std::string& SettingsDir, QObject* Parent)
    : QObject(Parent)
{
    if (RuntimeDir.isEmpty())
        return;
    FSocketPath = RuntimeDir + '/' + InstanceName(SettingsDir);
    FLockPath = QFile::encodeName(FSocketPath + QStringLiteral(".lock")).toStdString();
}

TSingleInstance::~TSingleInstance() = default;

QString TSingleInstance::DefaultRuntimeDir()
{
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
}

TSingleInstance::TClaim TSingleInstance::Claim()
{
    if (FSocketPath.isEmpty()) {
        FError = "no runtime directory ($XDG_RUNTIME_DIR) for the instance lock";
        return TClaim::Unguarded;
    }
    // The holder may be between taking the lock and listening, or leaving:
    // asked again for a bounded time, and the place taken once it is free.
    const QDeadlineTimer Deadline(5000);
    for (;;) {
        bool Busy = false;
        if (TryLock(Busy))
            return Listen() ? TClaim::First : TClaim::Unguarded;
        if (!Busy)
            return TClaim::Unguarded;
        if (AskHolder())
            return TClaim::HandedOver;
        if (Deadline.hasExpired()) {
            FError = "another Sentrel holds " + FLockPath + " but does not answer at " +
                     QFile::encodeName(FSocketPath).toStdString();
            return TClaim::NoAnswer;
        }
        QThread::msleep(50);
    }
}

bool TSingleInstance::TryLock(bool& Busy)
{
    platform::UniqueFd Fd(::open(FLockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!Fd.Valid()) {
        FError = "open " + FLockPath + ": " + std::strerror(errno);
        return false;
    }
    // Held as long as the descriptor is open: a holder that died leaves a
    // free lock, whatever files it left behind.
    if (::flock(Fd.Get(), LOCK_EX | LOCK_NB) != 0) {
        Busy = errno == EWOULDBLOCK;
        if (!Busy)
            FError = "flock " + FLockPath + ": " + std::strerror(errno);
        return false;
    }
    FLock = std::move(Fd);
    return true;
}

bool TSingleInstance::Listen()
{
    // A socket file left by a holder that died answers nobody; the lock
    // says no one else listens there.
    QLocalServer::removeServer(FSocketPath);
    FServer = new QLocalServer(this);
    FServer->setSocketOptions(QLocalServer::UserAccessOption);
    if (!FServer->listen(FSocketPath)) {
        FError = "listen " + QFile::encodeName(FSocketPath).toStdString() + ": " + FServer->errorString().toStdString();
        return false;
    }
    connect(FServer, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* Client = FServer->nextPendingConnection()) {
            connect(Client, &QLocalSocket::disconnected, Client, &QObject::deleteLater);
            // One that never speaks is not kept.
            QTimer::singleShot(5000, Client, [Client] { Client->abort(); });
            connect(Client, &QLocalSocket::readyRead, this, [this, Client] {
                if (!Client->canReadLine()) {
                    // No request is that long.
                    if (Client->bytesAvailable() > RaiseRequest.size())
                        Client->abort();
                    return;
                }
                const QByteArray Line = Client->readLine(RaiseRequest.size() + 1);
                Client->disconnectFromServer();
                if (Line == RaiseRequest) {
                    qCDebug(lcApp) << "a second start asked for the window";
                    emit RaiseAsked();
                }
            });
        }
    });
    return true;
}

bool TSingleInstance::AskHolder()
{
    QLocalSocket Socket;
    Socket.connectToServer(FSocketPath);
    if (!Socket.waitForConnected(1000))
        return false;
    Socket.write(RaiseRequest);
    const bool Sent = Socket.waitForBytesWritten(1000);
    Socket.disconnectFromServer();
    return Sent;
}
