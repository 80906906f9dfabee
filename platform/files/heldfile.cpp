#include "platform/files/heldfile.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace platform {

namespace {

std::string DirectoryOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool LockNow(int fd, int& error)
{
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        error = errno;
        return false;
    }
    return true;
}

bool IsBusy(int error)
{
    return error == EWOULDBLOCK || error == EAGAIN;
}

// A locked temporary file beside `path`; its name in `name`.
UniqueFd LockedTemporary(const std::string& path, std::string& name, int& error)
{
    name = path + ".tmpXXXXXX";
    UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
    if (!fd.Valid()) {
        error = errno;
        return fd;
    }
    if (!LockNow(fd.Get(), error)) {
        ::unlink(name.c_str());
        return UniqueFd();
    }
    return fd;
}

bool SyncDirectory(const std::string& path, int& error)
{
    UniqueFd dir(::open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.Valid() || ::fsync(dir.Get()) != 0) {
        error = errno;
        return false;
    }
    return true;
}

bool WriteAll(int fd, std::string_view data, int& error)
{
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = errno;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// The temporary files of writes that a crash cut short: a name made by
// LockedTemporary that nobody holds locked (one being made into the file
// by a process starting now is).
void RemoveStaleTemporaries(const std::string& path)
{
    const std::string dir = DirectoryOf(path);
    const std::string prefix = path.substr(path.rfind('/') + 1) + ".tmp";
    DIR* listing = ::opendir(dir.c_str());
    if (!listing)
        return;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name.size() != prefix.size() + 6 || !name.starts_with(prefix))
            continue;
        const std::string temp = dir + "/" + std::string(name);
        UniqueFd fd(::open(temp.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
        int error = 0;
        if (fd.Valid() && LockNow(fd.Get(), error))
            ::unlink(temp.c_str());
    }
    ::closedir(listing);
}

}  // namespace

// The file made whole before its name appears (link fails when the name
// exists), so a process that finds it finds it locked.
bool HeldFile::CreateHeld(int& Error)
{
    std::string temp;
    UniqueFd fd = LockedTemporary(FPath, temp, Error);
    if (!fd.Valid())
        return false;
    const int linked = ::link(temp.c_str(), FPath.c_str());
    Error = errno;
    ::unlink(temp.c_str());
    if (linked == 0) {
        FFd = std::move(fd);
        return true;
    }
    if (Error != EPERM && Error != ENOTSUP)
        return false;
    // No hard links there: made empty, then locked.
    UniqueFd made(::open(FPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!made.Valid()) {
        Error = errno;
        return false;
    }
    if (!LockNow(made.Get(), Error))
        return false;
    FFd = std::move(made);
    return true;
}

HeldFile::Outcome HeldFile::Hold(const std::string& Path, int& Error)
{
    FPath = Path;
    FFd = UniqueFd();
    for (;;) {
        UniqueFd fd(::open(Path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
        if (!fd.Valid()) {
            if (errno != ENOENT) {
                Error = errno;
                return Outcome::Failed;
            }
            if (CreateHeld(Error)) {
                RemoveStaleTemporaries(Path);
                return Outcome::Held;
            }
            if (Error == EEXIST)
                continue;  // another made it meanwhile: its lock decides
            return Outcome::Failed;
        }
        if (!LockNow(fd.Get(), Error))
            return IsBusy(Error) ? Outcome::Busy : Outcome::Failed;
        // The lock holds the file the path named when it was opened; one
        // replaced since (by its holder, who then let the old one go) is
        // tried again.
        struct stat held {}, named {};
        if (::fstat(fd.Get(), &held) != 0) {
            Error = errno;
            return Outcome::Failed;
        }
        if (::stat(Path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
            FFd = std::move(fd);
            RemoveStaleTemporaries(Path);
            return Outcome::Held;
        }
    }
}

bool HeldFile::Read(std::string& Out, int& Error) const
{
    Out.clear();
    struct stat st {};
    if (::fstat(FFd.Get(), &st) != 0) {
        Error = errno;
        return false;
    }
    Out.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < Out.size()) {
        const ssize_t n = ::pread(FFd.Get(), Out.data() + done, Out.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            Error = errno;
            return false;
        }
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    Out.resize(done);
    return true;
}

bool HeldFile::Replace(std::string_view Data, int& Error)
{
    return Replace(std::vector<std::string_view>{Data}, Error);
}

bool HeldFile::Replace(const std::vector<std::string_view>& Pieces, int& Error)
{
    Replacement made;
    return Prepare(Pieces, made, Error) && Commit(made, {}, Error);
}

HeldFile::Replacement::~Replacement()
{
    if (FFd.Valid())
        ::unlink(FTemp.c_str());
}

bool HeldFile::Prepare(const std::vector<std::string_view>& Pieces, Replacement& Out, int& Error) const
{
    Out = Replacement();
    UniqueFd fd = LockedTemporary(FPath, Out.FTemp, Error);
    if (!fd.Valid())
        return false;
    Error = 0;
    const bool written = std::all_of(Pieces.begin(), Pieces.end(),
                                     [&](std::string_view piece) { return WriteAll(fd.Get(), piece, Error); });
    Out.FFd = std::move(fd);
    if (written && ::fdatasync(Out.FFd.Get()) == 0)
        return true;
    if (Error == 0)
        Error = errno;
    return false;
}

bool HeldFile::Commit(Replacement& Made, std::string_view Last, int& Error)
{
    Error = 0;
    if (!WriteAll(Made.FFd.Get(), Last, Error) || (!Last.empty() && ::fdatasync(Made.FFd.Get()) != 0) ||
        ::rename(Made.FTemp.c_str(), FPath.c_str()) != 0) {
        if (Error == 0)
            Error = errno;
        return false;  // the temporary goes with `Made`
    }
    FFd = std::move(Made.FFd);
    return SyncDirectory(FPath, Error);
}

bool HeldFile::Append(std::string_view Data, bool Sync, int& Error)
{
    struct stat st {};
    if (::fstat(FFd.Get(), &st) != 0) {
        Error = errno;
        return false;
    }
    Error = 0;
    size_t done = 0;
    while (done < Data.size()) {
        const ssize_t n = ::pwrite(FFd.Get(), Data.data() + done, Data.size() - done, st.st_size + off_t(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            Error = errno;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (Error == 0 && (!Sync || ::fdatasync(FFd.Get()) == 0))
        return true;
    if (Error == 0)
        Error = errno;
    // A later append must not follow a piece of this one.
    while (::ftruncate(FFd.Get(), st.st_size) != 0 && errno == EINTR) {
    }
    return false;
}

bool HeldFile::MoveAside(int& Error)
{
    const std::string bad = FPath + ".bad";
    if (::rename(FPath.c_str(), bad.c_str()) != 0) {
        Error = errno;
        return false;
    }
    FFd = UniqueFd();
    return CreateHeld(Error);
}

bool FileSystemId(const std::string& Path, uint64_t& Id, int& Error)
{
    struct statfs fs {};
    if (::statfs(Path.c_str(), &fs) != 0) {
        Error = errno;
        return false;
    }
    uint32_t halves[2];
    static_assert(sizeof halves == sizeof fs.f_fsid);
    __builtin_memcpy(halves, &fs.f_fsid, sizeof halves);
    Id = (uint64_t{halves[0]} << 32) | halves[1];
    if (Id != 0)
        return true;
    // Some file systems give none: the device number then.
    struct stat st {};
    if (::stat(Path.c_str(), &st) != 0) {
        Error = errno;
        return false;
    }
    Id = st.st_dev;
    return true;
}

}  // namespace platform
