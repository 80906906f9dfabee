/*
 * Replaces a file by filling a locked temporary and renaming it over the target. Callers go
 * through Begin, any number of Write calls, Sync, then Commit; Commit does not sync the data
 * itself, so Sync has to come before it. A valid FFd is the mark that a temporary exists and is
 * still ours to unlink. Failures come back as false with a FileError naming the call, the path and
 * errno.
 */
#include "platform/runtime/atomicfile.h"
#include "platform/runtime/paths.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace platform {

namespace {

// The default argument reads errno at the call, so nothing that may change errno can stand between
// the failing call and this one; otherwise pass a saved value.
bool Failed(FileError& error, const char* call, const std::string& path, int err = errno)
{
    error = {call, path, err};
    return false;
}

}  // namespace

std::string FileError::Text() const
{
    return std::string(Call) + " " + Path + ": " + std::strerror(Errno);
}

bool WriteAll(int Fd, std::string_view Data, int& Error)
{
    while (!Data.empty()) {
        const ssize_t n = ::write(Fd, Data.data(), Data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            Error = errno;
            return false;
        }
        // A short write just moves the view on: if 4 of 10 bytes went out, the next round offers
        // the remaining 6.
        Data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

bool LockNow(int Fd, int& Error)
{
    while (::flock(Fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        Error = errno;
        return false;
    }
    return true;
}

bool SyncDirectoryOf(const std::string& Path, FileError& Error)
{
    const std::string dir = DirectoryOf(Path);
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.Valid())
        return Failed(Error, "open", dir);
    if (::fsync(fd.Get()) != 0)
        return Failed(Error, "fsync", dir);
    return true;
}

AtomicFile& AtomicFile::operator=(AtomicFile&& Other) noexcept
{
    if (this != &Other) {
        // Begin relies on this too: assigning an empty object drops a temporary left from an
        // earlier Begin.
        if (FFd.Valid())
            ::unlink(FTemp.c_str());
        FPath = std::move(Other.FPath);
        FTemp = std::move(Other.FTemp);
        FFd = std::move(Other.FFd);
    }
    return *this;
}

AtomicFile::~AtomicFile()
{
    if (FFd.Valid())
        ::unlink(FTemp.c_str());
}

bool AtomicFile::Begin(const std::string& Path, FileError& Error, const std::string& Temporary)
{
    *this = AtomicFile();
    FPath = Path;
    UniqueFd fd;
    if (Temporary.empty()) {
        FTemp = Path + ".tmpXXXXXX";
        // mkostemp fills in the X's inside FTemp itself, so later unlink and rename use the real
        // name.
        fd = UniqueFd(::mkostemp(FTemp.data(), O_CLOEXEC));
    } else {
        FTemp = Temporary;
        if (::unlink(FTemp.c_str()) != 0 && errno != ENOENT)
            return Failed(Error, "unlink", FTemp);
        do
            fd = UniqueFd(::open(FTemp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        while (!fd.Valid() && errno == EINTR);
    }
    if (!fd.Valid())
        return Failed(Error, "open", FTemp);
    int err = 0;
    if (!LockNow(fd.Get(), err)) {
        ::unlink(FTemp.c_str());
        return Failed(Error, "flock", FTemp, err);
    }
    // Set only once the lock is held; earlier failures leave FFd invalid, so the destructor
    // unlinks nothing.
    FFd = std::move(fd);
    return true;
}

bool AtomicFile::Write(std::string_view Data, FileError& Error)
{
    int err = 0;
    return WriteAll(FFd.Get(), Data, err) || Failed(Error, "write", FTemp, err);
}

bool AtomicFile::Sync(FileError& Error)
{
    return ::fdatasync(FFd.Get()) == 0 || Failed(Error, "fsync", FTemp);
}

bool AtomicFile::Commit(FileError& Error, UniqueFd* Kept)
{
    if (::rename(FTemp.c_str(), FPath.c_str()) != 0)
        return Failed(Error, "rename", FPath);
    // Emptying FFd stops the destructor from unlinking a name that is no longer ours. A false
    // return after this point means the new content is already in place.
    UniqueFd fd = std::move(FFd);
    if (Kept)
        *Kept = std::move(fd);
    else if (fd.Close() != 0)
        return Failed(Error, "close", FPath);
    return SyncDirectoryOf(FPath, Error);
}

}  // namespace platform
