#include "app/singleinstance.h"

#include "app/log.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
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

// Like mkdir -p; what it makes is the user's alone.
bool MakeDirectories(const std::string& Dir, std::string& Error)
{
    for (size_t Slash = Dir.find('/', 1);; Slash = Dir.find('/', Slash + 1)) {
        const std::string Part = Dir.substr(0, Slash);
        if (::mkdir(Part.c_str(), 0700) != 0 && errno != EEXIST) {
            Error = "mkdir " + Part + ": " + std::strerror(errno);
            return false;
        }
        if (Slash == std::string::npos)
            return true;
    }
}

// `Path` opened, when it is a directory of this user's that no one else may
// use; else `Error` says why. Another who could write there could hold the
// lock, answer in the holder's place, or take the socket away.
platform::UniqueFd OpenPrivateDir(const std::string& Path, std::string& Error)
{
    platform::UniqueFd Fd(::open(Path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat Status {};
    if (!Fd.Valid()) {
        const int Cause = errno;
        Error = ::lstat(Path.c_str(), &Status) == 0 && S_ISLNK(Status.st_mode)
                    ? Path + " is a symbolic link, not a directory of its own"
                    : "open " + Path + ": " + std::strerror(Cause);
        return {};
    }
    if (::fstat(Fd.Get(), &Status) != 0) {
        Error = "stat " + Path + ": " + std::strerror(errno);
        return {};
    }
    if (Status.st_uid != ::geteuid()) {
        Error = Path + " belongs to uid " + std::to_string(Status.st_uid) + ", not to this user (uid " +
                std::to_string(::geteuid()) + ")";
        return {};
    }
    if ((Status.st_mode & 077) != 0) {
        char Mode[8];
        std::snprintf(Mode, sizeof Mode, "%04o", unsigned(Status.st_mode & 07777));
        Error = Path + " is open to others than its owner (mode " + Mode + ")";
        return {};
    }
    return Fd;
}

}  // namespace

TSingleInstance::TSingleInstance(const QString& Dir, const std::string& SettingsDir, QObject* Parent)
    : QObject(Parent)
{
    if (Dir.isEmpty())
        return;
    const QString Clean = QDir::cleanPath(Dir);
    FDirPath = QFile::encodeName(Clean).toStdString();
    FName = InstanceName(SettingsDir);
    FSocketPath = Clean + '/' + FName;
    FLockPath = QFile::encodeName(FSocketPath + QStringLiteral(".lock")).toStdString();
}

TSingleInstance::~TSingleInstance()
{
    // The socket goes while its directory is still open, and before the
    // lock: once that is free, the next holder's socket takes the name.
    delete FServer;
}

QString TSingleInstance::DefaultDir()
{
    const QByteArray Runtime = QFile::encodeName(QDir::cleanPath(qEnvironmentVariable("XDG_RUNTIME_DIR")));
    if (Runtime.startsWith('/')) {
        std::string Why;
        if (OpenPrivateDir(Runtime.toStdString(), Why).Valid())
            return QFile::decodeName(Runtime);
        qCDebug(lcApp) << "the instance lock is not kept in $XDG_RUNTIME_DIR:" << QString::fromStdString(Why);
    }
    // A relative XDG_STATE_HOME is ignored, as the base directory rules say.
    QByteArray State = qgetenv("XDG_STATE_HOME");
    if (!State.startsWith('/'))
        State = QFile::encodeName(QDir::homePath()) + "/.local/state";
    return QDir::cleanPath(QFile::decodeName(State) + QStringLiteral("/sentrel"));
}

TSingleInstance::TClaim TSingleInstance::Claim()
{
    if (FDirPath.empty()) {
        FError = "no directory for the instance lock";
        return TClaim::Unguarded;
    }
    if (!OpenDir())
        return TClaim::Unguarded;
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

bool TSingleInstance::OpenDir()
{
    if (!MakeDirectories(FDirPath, FError))
        return false;
    FDir = OpenPrivateDir(FDirPath, FError);
    if (!FDir.Valid())
        return false;
    // As short whatever the directory's path: a socket's has room for 107
    // bytes, and a home can be deeper.
    FAddress = QStringLiteral("/proc/self/fd/%1/%2").arg(FDir.Get()).arg(FName);
    return true;
}

bool TSingleInstance::TryLock(bool& Busy)
{
    const QByteArray Name = QFile::encodeName(FName + QStringLiteral(".lock"));
    platform::UniqueFd Fd(::openat(FDir.Get(), Name.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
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
    QLocalServer::removeServer(FAddress);
    FServer = new QLocalServer(this);
    FServer->setSocketOptions(QLocalServer::UserAccessOption);
    if (!FServer->listen(FAddress)) {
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
    Socket.connectToServer(FAddress);
    if (!Socket.waitForConnected(1000))
        return false;
    Socket.write(RaiseRequest);
    const bool Sent = Socket.waitForBytesWritten(1000);
    Socket.disconnectFromServer();
    return Sent;
}
