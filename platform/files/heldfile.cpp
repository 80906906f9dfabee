#include "platform/files/heldfile.h"

#include "platform/runtime/atomicfile.h"
#include "platform/runtime/paths.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace platform {

namespace {

bool IsBusy(int error)
{
    return error == EWOULDBLOCK || error == EAGAIN;
}

// A file whose size stat does not tell (those of /proc say 0), whole.
bool ReadProcFile(const std::string& path, std::string& out, int& error)
{
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) {
        error = errno;
        return false;
    }
    out.clear();
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = errno;
            return false;
        }
        if (n == 0)
            return true;
        out.append(buffer, static_cast<size_t>(n));
    }
}

// A locked temporary file beside `path`; its name in `name`.
UniqueFd LockedTemporary(const std::string& path, std::string& name, int& error)
{
    // mkostemp overwrites the six X's in place, so `name` afterwards holds the real file name.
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
    FileError failed;
    if (SyncDirectoryOf(path, failed))
        return true;
    error = failed.Errno;
    return false;
}

bool OwnRegular(const struct stat& st)
{
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

// What another user made, or may write, could say anything and change
// under us: not used.
bool UsersAlone(const struct stat& st)
{
    return OwnRegular(st) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

enum class THolders { None, Ours, Others };

// Who holds the flock(2) lock on the file `st` describes, from /proc/locks
// and the holders' /proc/PID/status: Others when every holder is a process
// of another user (one of them in `pid` and `uid`); Ours when one is ours,
// or cannot be told (the list unreadable, a process it cannot name).
THolders LockHolders(const struct stat& st, pid_t& pid, uid_t& uid)
{
    std::string locks;
    if (int error = 0; !ReadProcFile("/proc/locks", locks, error))
        return THolders::Ours;
    THolders found = THolders::None;
    for (size_t at = 0; at < locks.size();) {
        size_t end = locks.find('\n', at);
        if (end == std::string::npos)
            end = locks.size();
        const std::string line = locks.substr(at, end - at);
        at = end + 1;
        // "1: FLOCK  ADVISORY  WRITE 1234 fd:01:5678 0 EOF"; a waiter's
        // line has "->" before FLOCK and holds nothing.
        char kind[16] = {};
        int holder = 0;
        unsigned devMajor = 0, devMinor = 0;
        unsigned long long inode = 0;
        if (std::sscanf(line.c_str(), "%*d: %15s %*s %*s %d %x:%x:%llu", kind, &holder, &devMajor, &devMinor, &inode) != 5 ||
            std::string_view(kind) != "FLOCK" || devMajor != major(st.st_dev) || devMinor != minor(st.st_dev) ||
            inode != st.st_ino)
            continue;
        // Pid 0 or -1: a process this one cannot see.
        std::string status;
        if (int error = 0;
            holder <= 0 || !ReadProcFile("/proc/" + std::to_string(holder) + "/status", status, error))
            return THolders::Ours;
        const size_t uids = status.find("\nUid:");
        unsigned ids[4] = {};
        if (uids == std::string::npos ||
            std::sscanf(status.c_str() + uids, "\nUid: %u %u %u %u", &ids[0], &ids[1], &ids[2], &ids[3]) != 4)
            return THolders::Ours;
        if (std::find(std::begin(ids), std::end(ids), ::geteuid()) != std::end(ids))
            return THolders::Ours;
        pid = holder;
        uid = ids[1];
        found = THolders::Others;
    }
    return found;
}

// Renames `from` to the first of `stem` + ".1", ".2" ... that is not
// there, never over a name that is.
bool RenameToFreshName(const std::string& from, const std::string& stem, std::string& to, int& error)
{
    for (int n = 1; n <= 1000; ++n) {
        to = stem + "." + std::to_string(n);
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
            return true;
        if (errno == EEXIST)
            continue;
        if (errno != EINVAL) {
            error = errno;
            return false;
        }
        // A file system without RENAME_NOREPLACE: looked at first.
        struct stat st {};
        if (::lstat(to.c_str(), &st) == 0)
            continue;
        if (errno != ENOENT || ::rename(from.c_str(), to.c_str()) != 0) {
            error = errno;
            return false;
        }
        return true;
    }
    error = EEXIST;
    return false;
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
        // Only our own files: in a shared directory the name may be
        // another user's, who may make any name there.
        struct stat st {};
        if (::lstat(temp.c_str(), &st) != 0 || !OwnRegular(st))
            continue;
        UniqueFd fd(::open(temp.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
        int error = 0;
        if (fd.Valid() && ::fstat(fd.Get(), &st) == 0 && OwnRegular(st) && LockNow(fd.Get(), error))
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
    // Saved before unlink can change errno. It says something only when link failed; EEXIST goes
    // back to Hold, which then tries the file that appeared.
    Error = errno;
    ::unlink(temp.c_str());
    if (linked == 0) {
        // The link names the very file fd has open, so the lock taken on the temporary now guards
        // FPath.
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

// The content read through our own descriptor and put in a new file that
// takes the name: the other user's processes keep the old one. Exchanged
// rather than renamed over, so that the one the name holds by then can be
// checked to be the one read: another start of ours may have been first.
HeldFile::Outcome HeldFile::TakeOver(UniqueFd Fd, const struct stat& Old, int& Error)
{
    FFd = std::move(Fd);
    std::string data;
    const bool read = Read(data, Error);
    FFd = UniqueFd();
    if (!read)
        return Outcome::Failed;
    std::string temp;
    UniqueFd fd = LockedTemporary(FPath, temp, Error);
    if (!fd.Valid())
        return Outcome::Failed;
    Error = 0;
    if (!WriteAll(fd.Get(), data, Error) || ::fsync(fd.Get()) != 0) {
        if (Error == 0)
            Error = errno;
        ::unlink(temp.c_str());
        return Outcome::Failed;
    }
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, FPath.c_str(), RENAME_EXCHANGE) == 0) {
        struct stat moved {};
        if (::lstat(temp.c_str(), &moved) != 0 || moved.st_dev != Old.st_dev || moved.st_ino != Old.st_ino) {
            // Another start's file, which it holds: put back.
            ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, FPath.c_str(), RENAME_EXCHANGE);
            ::unlink(temp.c_str());
            return Outcome::Busy;
        }
        ::unlink(temp.c_str());
    } else if (errno != EINVAL || ::rename(temp.c_str(), FPath.c_str()) != 0) {
        Error = errno;
        ::unlink(temp.c_str());
        return Outcome::Failed;
    }
    FFd = std::move(fd);
    if (!SyncDirectory(FPath, Error))
        return Outcome::Failed;
    RemoveStaleTemporaries(FPath);
    return Outcome::TakenOver;
}

HeldFile::Outcome HeldFile::Hold(const std::string& Path, int& Error)
{
    FPath = Path;
    FFd = UniqueFd();
    FWhose = TWhose();
    int unseen = 0;
    for (;;) {
        // Never a link's target; nor a terminal's, nor a FIFO to wait on.
        UniqueFd fd(::open(Path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
        struct stat held {};
        if (!fd.Valid()) {
            const int opened = errno;
            if (opened != ENOENT) {
                // One of ours that cannot be opened is the caller's to set
                // aside; a link or another user's is not ours to touch.
                if (::lstat(Path.c_str(), &held) == 0 && (S_ISLNK(held.st_mode) || held.st_uid != ::geteuid())) {
                    FWhose = TWhose{held.st_uid, held.st_mode, 0};
                    return Outcome::Refused;
                }
                Error = opened;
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
        if (::fstat(fd.Get(), &held) != 0) {
            Error = errno;
            return Outcome::Failed;
        }
        if (!UsersAlone(held)) {
            FWhose = TWhose{held.st_uid, held.st_mode, 0};
            return Outcome::Refused;
        }
        if (!LockNow(fd.Get(), Error)) {
            if (!IsBusy(Error))
                return Outcome::Failed;
            // Anyone who can read a file can lock it: only our own
            // processes keep us out.
            switch (LockHolders(held, FWhose.Pid, FWhose.Uid)) {
            case THolders::Ours:
                return Outcome::Busy;
            case THolders::None:
                // Let go meanwhile, or a lock the list does not show.
                if (++unseen < 3)
                    continue;
                return Outcome::Busy;
            case THolders::Others:
                return TakeOver(std::move(fd), held, Error);
            }
        }
        // The lock holds the file the path named when it was opened; one
        // replaced since (by its holder, who then let the old one go) is
        // tried again.
        struct stat named {};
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
        // Reads at explicit offsets, so the file position does not matter and Read can be
        // repeated. If the file ends sooner than fstat said, the loop stops and Out is cut to what
        // was read.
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

bool HeldFile::Prepare(const std::vector<std::string_view>& Pieces, Replacement& Out, int& Error) const
{
    FileError failed;
    const bool made = Out.FFile.Begin(FPath, failed) &&
                      std::all_of(Pieces.begin(), Pieces.end(),
                                  [&](std::string_view piece) { return Out.FFile.Write(piece, failed); }) &&
                      Out.FFile.Sync(failed);
    Error = failed.Errno;
    return made;
}

bool HeldFile::Commit(Replacement& Made, std::string_view Last, int& Error)
{
    FileError failed;
    UniqueFd kept;
    const bool done = Made.FFile.Write(Last, failed) && (Last.empty() || Made.FFile.Sync(failed)) &&
                      Made.FFile.Commit(failed, &kept);
    if (kept.Valid())
        FFd = std::move(kept);
    Error = failed.Errno;
    return done;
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
    // An older one of ours is replaced; another user's name (a link to
    // anywhere, their file) is neither followed nor replaced.
    const std::string bad = FPath + ".bad";
    FMovedTo = bad;
    struct stat st {};
    const bool ours = ::lstat(bad.c_str(), &st) == 0 ? OwnRegular(st) : errno == ENOENT;
    if ((!ours || ::rename(FPath.c_str(), bad.c_str()) != 0) && !RenameToFreshName(FPath, bad, FMovedTo, Error))
        return false;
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
    // The first half goes on top: halves 1 and 2 give 0x0000000100000002. Copying the bytes avoids
    // naming the members of f_fsid, which differ between C libraries.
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
