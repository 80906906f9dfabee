#include "settings/hivefile.h"

#include "platform/runtime/atomicfile.h"
#include "platform/runtime/uniquefd.h"

#include <QDir>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace settings {

using platform::AtomicFile;
using platform::FileError;
using platform::UniqueFd;

namespace {

// The default argument reads errno as the call is made, before building the message can change it.
[[noreturn]] void ThrowSys(const char* call, const std::string& path, int err = errno)
{
    throw EFileError(std::string(call) + " " + path + ": " + std::strerror(err), err, path);
}

int OpenRetrying(const char* path, int flags, mode_t mode = 0)
{
    int fd;
    do
        fd = ::open(path, flags, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// Like mkdir -p; what it creates is private to the user.
void MakeDirectories(const std::string& dir)
{
    // Makes each prefix that ends before a slash or at the end: "/a/b" gives "/a", then "/a/b".
    // Starting at 1 skips the empty prefix before a leading slash.
    for (size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos != dir.size() && dir[pos] != '/')
            continue;
        const std::string part = dir.substr(0, pos);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            ThrowSys("mkdir", part);
    }
}

}  // namespace

std::string HiveFile::Directory()
{
    // As bytes: a directory's name need not be UTF-8.
    if (const QByteArray dir = qgetenv("SENTREL_REGISTRY_DIR"); !dir.isEmpty())
        return dir.toStdString();
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME counts as unset.
    if (config.isEmpty() || !QDir::isAbsolutePath(config))
        config = QDir::homePath() + QStringLiteral("/.config");
    return QFile::encodeName(config + QStringLiteral("/sentrel/registry")).toStdString();
}

HiveFile::HiveFile(const std::string& directory, const std::string& rootName)
    : FDirectory(directory), FRootName(rootName), FPath(directory + "/" + rootName + ".reg")
{
}

HiveKey HiveFile::Load() const
{
    HiveKey root;
    UniqueFd fd(OpenRetrying(FPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.Get() < 0) {
        // A missing directory also ends here, so reading needs no setup and the first Update
        // starts from an empty tree.
        if (errno == ENOENT)
            return root;
        ThrowSys("open", FPath);
    }
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ThrowSys("read", FPath);
        }
        if (n == 0)
            break;
        text.append(buf, size_t(n));
    }
    HiveParseError error;
    if (!ParseHive(text, FRootName, root, error))
        throw EFileError(FPath + ":" + std::to_string(error.Line) + ": " + error.Reason, 0, FPath);
    return root;
}

HiveKey HiveFile::Update(const std::function<bool(HiveKey&)>& change) const
{
    MakeDirectories(FDirectory);
    // The lock file outlives every writer: removing it would let two
    // writers hold locks on two different files.
    const std::string lockPath = FPath + ".lock";
    UniqueFd lock(OpenRetrying(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.Get() < 0)
        ThrowSys("open", lockPath);
    int rc;
    do
        rc = ::flock(lock.Get(), LOCK_EX);
    while (rc != 0 && errno == EINTR);
    if (rc != 0)
        ThrowSys("flock", lockPath);

    HiveKey root = Load();
    if (!change(root))
        return root;
    const std::string text = SerializeHive(root, FRootName);

    // Only the lock holder uses this name; a writer that died left it behind.
    AtomicFile out;
    FileError failed;
    if (!out.Begin(FPath, failed, FPath + ".tmp") || !out.Write(text, failed) || !out.Sync(failed) ||
        !out.Commit(failed))
        throw EFileError(failed.Text(), failed.Errno, failed.Path);
    return root;
}

}  // namespace settings
