/*
 * Loads a hive by reading the file into memory and parsing it, and changes one by a locked read,
 * edit and replace. Update runs Load itself once it holds the lock, so an edit starts from what
 * the last writer left. New text reaches the hive's own name only through a rename of a finished,
 * synced temporary file. Failed system calls and parse errors both leave as EFileError, the first
 * with their errno, the second with 0.
 */
#include "settings/hivefile.h"

#include "platform/runtime/uniquefd.h"

#include <QDir>
#include <QScopeGuard>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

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

void WriteAll(int fd, const std::string& data, const std::string& path)
{
    size_t done = 0;
    // write may take fewer bytes than it was offered, so the rest is offered again from `done`.
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ThrowSys("write", path);
        }
        done += size_t(n);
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
    // Has to come first, as the lock file is created inside this directory.
    MakeDirectories(FDirectory);
    // The lock file outlives every writer: removing it would let two
    // writers hold locks on two different files.
    const std::string lockPath = FPath + ".lock";
    // flock ties the lock to this open file, so `lock` must stay open until the replacement is
    // complete.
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
    // On false the tree is returned as `change` left it, with nothing written.
    if (!change(root))
        return root;
    const std::string text = SerializeHive(root, FRootName);

    // Only the lock holder uses this name; a writer that died left it behind.
    const std::string tempPath = FPath + ".tmp";
    // O_EXCL below refuses an existing name, so a leftover has to go first.
    if (::unlink(tempPath.c_str()) != 0 && errno != ENOENT)
        ThrowSys("unlink", tempPath);
    UniqueFd out(OpenRetrying(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (out.Get() < 0)
        ThrowSys("open", tempPath);
    // Removes the temporary file unless the rename took it.
    auto removeTemp = qScopeGuard([&] { ::unlink(tempPath.c_str()); });
    WriteAll(out.Get(), text, tempPath);
    // Without this sync before the rename, a power cut could leave the hive's name on a file whose
    // data never reached the disk.
    if (::fsync(out.Get()) != 0)
        ThrowSys("fsync", tempPath);
    if (out.Close() != 0)
        ThrowSys("close", tempPath);
    if (::rename(tempPath.c_str(), FPath.c_str()) != 0)
        ThrowSys("rename", FPath);
    removeTemp.dismiss();

    // The rename itself survives a power cut only once the directory is synced.
    UniqueFd dir(OpenRetrying(FDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A failure from here on raises although the new hive is already in place.
    if (dir.Get() < 0)
        ThrowSys("open", FDirectory);
    if (::fsync(dir.Get()) != 0)
        ThrowSys("fsync", FDirectory);
    return root;
}

}  // namespace platform
