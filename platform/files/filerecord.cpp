/*
 * Turns what the system tells of files into FileInfo records, for single paths or entry by entry
 * of an open directory. InfoFromStat derives attributes, DOS time and identity from one status. A
 * DirectoryReader is made by FromFd and owns its stream; Next and NextName draw from ReadEntry and
 * ask StatAt where the directory record is not enough. FError ends a listing until Resume clears
 * it, which it does only for a shortage. Other helpers open paths too long for one system call, or
 * walk below a base without following links. Faults armed by tests are met along the way.
 */
#include "platform/files/filerecord.h"

#include "platform/files/faultseam.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <atomic>
#include <dirent.h>
#include <climits>
#include <fcntl.h>
#include <mutex>
#include <algorithm>
#include <utility>
#include <vector>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace platform {

// The flags add up: a regular file ".profile" its owner cannot write gets faReadOnly, faHidden and
// faArchive. Only the owner's write bit counts, not whether this process may write.
int32_t AttributesFor(FileKind kind, bool ownerCanWrite, std::string_view name)
{
    int32_t attr = 0;
    if (!ownerCanWrite)
        attr |= faReadOnly;
    if (!name.empty() && name.front() == '.')
        attr |= faHidden;
    switch (kind) {
    case FileKind::Directory:
        attr |= faDirectory;
        break;
    case FileKind::SymLink:
        attr |= faArchive | faReparsePoint;
        break;
    case FileKind::Special:
        attr |= faArchive | faSysFile;
        break;
    case FileKind::Regular:
        attr |= faArchive;
        break;
    }
    return attr;
}

int32_t PackDosDateTime(int year, int month, int day, int hour, int minute, int second)
{
    // The year has seven bits, counted from 1980, so 2107 (127) is the last that fits. 0 stands
    // for a time that cannot be told.
    if (year < 1980 || year > 2107)
        return 0;
    // For 2024-03-15 10:30:45 the date is 44, 3 and 15, packed as 0x586F, and the time 10, 30 and
    // 22, packed as 0x53D6: together 0x586F53D6. Seconds are halved, so 45 reads back as 44. From
    // 2044 on the top bit is set and the result is negative.
    const uint32_t date = (uint32_t(year - 1980) << 9) | (uint32_t(month) << 5) | uint32_t(day);
    const uint32_t time = (uint32_t(hour) << 11) | (uint32_t(minute) << 5) | uint32_t(second / 2);
    return static_cast<int32_t>((date << 16) | time);
}

namespace {

FileKind KindOf(mode_t mode)
{
    if (S_ISDIR(mode))
        return FileKind::Directory;
    if (S_ISLNK(mode))
        return FileKind::SymLink;
    if (S_ISREG(mode))
        return FileKind::Regular;
    return FileKind::Special;
}

FileInfo InfoFromStat(const struct stat& st, std::string_view name, DosTimeConverter& times)
{
    FileInfo info;
    // Keeps the low 32 bits only: a file of 5 GiB shows as 1 GiB here. Identity.Size has the full
    // size.
    info.Size = static_cast<int32_t>(static_cast<uint32_t>(st.st_size));
    info.Attr = AttributesFor(KindOf(st.st_mode), (st.st_mode & S_IWUSR) != 0, name);
    info.Time = times.FromUnix(st.st_mtim.tv_sec);
    info.Identity = FileIdentity{
        static_cast<uint64_t>(st.st_size),
        FileTime{static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<uint32_t>(st.st_mtim.tv_nsec)},
        static_cast<uint64_t>(st.st_ino), static_cast<uint32_t>(st.st_mode), static_cast<uint32_t>(st.st_uid),
        static_cast<uint32_t>(st.st_gid)};
    info.Device = static_cast<uint64_t>(st.st_dev);
    info.Links = static_cast<uint32_t>(st.st_nlink);
    return info;
}

// "/a/b//" gives "b", and "/" gives an empty name. The result points into the path, which must
// outlive it.
std::string_view BaseName(const std::string& path)
{
    std::string_view p(path);
    while (p.size() > 1 && p.back() == '/')
        p.remove_suffix(1);
    const auto slash = p.rfind('/');
    return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

}  // namespace

int32_t DosTimeConverter::FromUnix(int64_t seconds)
{
    // No local offset reaches a day, so a time more than two days outside
    // 1980..2107 in UTC is outside it locally too. Nothing further out
    // comes to the arithmetic below, which would overflow at the ends of
    // int64_t and could wrap a year held in 16 bits into the range.
    constexpr int64_t twoDays = 2 * 86400;
    constexpr int64_t dosFirst = 315532800;   // 1980-01-01 00:00 UTC
    constexpr int64_t dosPast = 4354819200;   // 2108-01-01 00:00 UTC
    if (seconds < dosFirst - twoDays || seconds >= dosPast + twoDays)
        return 0;
    constexpr int64_t quarter = 900;  // offsets change on quarter hours at the finest
    // The offset is kept for one quarter hour: 1700000000 falls in bucket 1888888, which covers
    // 1699999200 to 1700000099. Files of about the same age thus cost one localtime_r. The range
    // check above leaves only positive seconds, so the division rounds down.
    const int64_t bucket = seconds / quarter;
    if (bucket != FBucket) {
        const time_t t = static_cast<time_t>(seconds);
        struct tm tm;
        if (!localtime_r(&t, &tm))
            return 0;
        // Set only after localtime_r succeeded, so a failure leaves the kept bucket and offset
        // matching.
        FBucket = bucket;
        FOffset = tm.tm_gmtoff;
    }
    using namespace std::chrono;
    // With the offset added this holds local wall time in a type meant for UTC; it must not be
    // converted to a time zone again.
    const sys_seconds local{std::chrono::seconds(seconds + FOffset)};
    const sys_days midnight = floor<days>(local);
    const year_month_day date(midnight);
    const hh_mm_ss time(local - midnight);
    // Times within the two days of margin get this far; the year check in PackDosDateTime settles
    // them.
    return PackDosDateTime(int(date.year()), int(unsigned(date.month())), int(unsigned(date.day())),
                           int(time.hours().count()), int(time.minutes().count()), int(time.seconds().count()));
}

// ENOTDIR and ELOOP count too: a part of the path may have been replaced by a file or a link since
// it was listed.
bool IsGoneError(int error)
{
    return error == ENOENT || error == ENOTDIR || error == ELOOP;
}

// These may pass once descriptors or memory are given back, so a listing they stopped can be
// resumed.
bool IsResourceShortage(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOMEM;
}

// Lifts the soft limit to the hard one, for the whole process. It is an attempt only: when it
// fails, the old limit stays and nobody is told.
void RaiseDescriptorLimit()
{
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max)
        return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

// Describes a link itself, not its target. On failure info is left as it was and the cause goes to
// error, which may be null.
bool StatEntry(const std::string& path, FileInfo& info, int* error)
{
    struct stat st;
    if (path.empty() || ::lstat(path.c_str(), &st) != 0) {
        if (error)
            *error = path.empty() ? ENOENT : errno;
        return false;
    }
    DosTimeConverter times;
    info = InfoFromStat(st, BaseName(path), times);
    return true;
}

// Facts come from the target, but the name, and so faHidden, from the path given. A dangling link
// fails.
bool StatTarget(const std::string& path, FileInfo& info)
{
    struct stat st;
    if (path.empty() || ::stat(path.c_str(), &st) != 0)
        return false;
    DosTimeConverter times;
    info = InfoFromStat(st, BaseName(path), times);
    return true;
}

std::string LinkTarget(const std::string& path)
{
    struct stat st;
    if (path.empty() || ::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
        return {};
    // realpath resolves the whole chain of links, not just the first, and allocates the result,
    // which has to be freed here. It gives null when the target does not exist.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved)
        return {};
    std::string target(resolved);
    std::free(resolved);
    return target;
}

namespace {

bool ReadFaultsArmed()
{
    const faults::TFaults* armed = faults::Armed();
    return armed && armed->ReadsSet.load(std::memory_order_relaxed);
}

// ReadsSet only spares the lock; the pointer itself is read under it. The shared copy keeps the
// faults alive while the caller uses them, even if a test replaces them.
std::shared_ptr<const ReadFaults> Faults()
{
    faults::TFaults* armed = faults::Armed();
    if (!armed || !armed->ReadsSet.load(std::memory_order_relaxed))
        return nullptr;
    std::lock_guard lock(armed->Lock);
    return armed->Reads;
}

// The status of the entry `name` of `dirFd`, never following it unless
// `follow`; errno, 0 when it was read.
int StatIn(int dirFd, const char* name, struct stat& st, const ReadFaults* faults, bool follow = false)
{
    // An armed fault takes the place of the system call, and st is then left unfilled.
    if (const int error = faults ? faults->StatFault(name) : 0; error != 0)
        return error;
    return ::fstatat(dirFd, name, &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

}  // namespace

DirectoryReader::DirectoryReader(void* dir) : FDir(dir) {}

DirectoryReader::~DirectoryReader()
{
    ::closedir(static_cast<DIR*>(FDir));
}

// The kernel takes paths shorter than PATH_MAX only. A longer one is cut at slashes into pieces
// that fit, each opened relative to the one before; only the last open uses the caller's flags.
int OpenAnyLength(const std::string& path, int flags)
{
    if (path.size() < PATH_MAX)
        return ::open(path.c_str(), flags);
    int at = AT_FDCWD;
    int held = -1;
    size_t start = 0;
    while (path.size() - start >= PATH_MAX) {
        const size_t cut = path.rfind('/', start + PATH_MAX - 1);
        // No slash within reach after start means a single name is too long to be opened at all.
        if (cut == std::string::npos || (cut <= start && start != 0)) {
            if (held >= 0)
                ::close(held);
            errno = ENAMETOOLONG;
            return -1;
        }
        // With only the leading slash in reach the piece would be empty, so the root itself is
        // opened.
        const std::string piece = cut == 0 ? std::string("/") : path.substr(start, cut - start);
        const int fd = ::openat(at, piece.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        // Saved because close may overwrite errno, which the caller reads.
        const int err = errno;
        if (held >= 0)
            ::close(held);
        if (fd < 0) {
            errno = err;
            return -1;
        }
        held = at = fd;
        start = cut + 1;
    }
    // The short path returned early, so the loop has run at least once and held is an open
    // descriptor.
    const int fd = ::openat(at, path.c_str() + start, flags);
    const int err = errno;
    ::close(held);
    errno = err;
    return fd;
}

// Opens one name at a time, each without following links, so a directory swapped for a link cannot
// lead the walk out of the base. Links in the base itself are followed. For "a/b/c", a and b are
// opened with O_PATH and c with the caller's flags.
int OpenBelow(const std::string& base, std::string_view below, int flags)
{
    while (!below.empty() && below.front() == '/')
        below.remove_prefix(1);
    while (!below.empty() && below.back() == '/')
        below.remove_suffix(1);
    if (below.empty())
        return OpenAnyLength(base.empty() ? std::string(".") : base, flags | O_DIRECTORY | O_CLOEXEC);
    int at = OpenAnyLength(base.empty() ? std::string(".") : base, O_PATH | O_DIRECTORY | O_CLOEXEC);
    std::string name;
    while (at >= 0) {
        const size_t slash = below.find('/');
        name.assign(below.substr(0, slash));
        below.remove_prefix(slash == std::string_view::npos ? below.size() : slash + 1);
        while (!below.empty() && below.front() == '/')
            below.remove_prefix(1);
        // O_DIRECTORY is needed on the steps between as well: O_PATH with O_NOFOLLOW alone would
        // open a link itself instead of failing.
        const bool last = below.empty();
        // Nothing of the tree is named so: a way out of the base, refused.
        const int fd = name == ".." ? (errno = ENOENT, -1)
                                    : ::openat(at, name.c_str(), (last ? flags : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int err = errno;
        ::close(at);
        errno = err;
        if (last)
            return fd;
        // A failed step makes this negative and ends the loop, with errno still telling why.
        at = fd;
    }
    return -1;
}

namespace {

// A converter passed in kept carries its offset from one call to the next; without one, each call
// works it out afresh.
bool StatNamed(int dirFd, const std::string& name, FileInfo& info, int* error, bool follow,
               DosTimeConverter* kept = nullptr)
{
    struct stat st;
    const std::shared_ptr<const ReadFaults> faults = Faults();
    const int err = name.empty() ? ENOENT : StatIn(dirFd, name.c_str(), st, faults.get(), follow);
    if (err != 0) {
        if (error)
            *error = err;
        return false;
    }
    DosTimeConverter times;
    info = InfoFromStat(st, name, kept ? *kept : times);
    return true;
}

}  // namespace

bool StatEntryAt(int dirFd, const std::string& name, FileInfo& info, int* error)
{
    return StatNamed(dirFd, name, info, error, false);
}

bool StatEntryAt(int dirFd, const std::string& name, FileInfo& info, int* error, DosTimeConverter& times)
{
    return StatNamed(dirFd, name, info, error, false, &times);
}

bool StatTargetAt(int dirFd, const std::string& name, FileInfo& info)
{
    return StatNamed(dirFd, name, info, nullptr, true);
}

// The status call may succeed without a birth time, as not every file system records one; the mask
// tells. AT_STATX_DONT_SYNC accepts cached facts on a network file system rather than asking the
// server.
bool BirthTimeAt(int dirFd, const std::string& name, FileTime& born)
{
    const std::shared_ptr<const ReadFaults> faults = Faults();
    if (name.empty() || (faults && faults->StatFault(name) != 0))
        return false;
    struct statx st;
    if (::statx(dirFd, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC, STATX_BTIME, &st) != 0 ||
        !(st.stx_mask & STATX_BTIME))
        return false;
    born = FileTime{st.stx_btime.tv_sec, st.stx_btime.tv_nsec};
    return true;
}

std::unique_ptr<DirectoryReader> DirectoryReader::Open(const DirectoryReader* parent, const std::string& name,
                                                      int* error)
{
    // A path of its own is taken as given, a link to a directory included;
    // an entry of a listed directory is never followed.
    const int fd = parent ? ::openat(::dirfd(static_cast<DIR*>(parent->FDir)), name.c_str(),
                                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                          : OpenAnyLength(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // FromFd reads errno for a failed open, so no other call may come between the two.
    return FromFd(fd, error);
}

std::unique_ptr<DirectoryReader> DirectoryReader::OpenBelow(const std::string& base, std::string_view below,
                                                           int* error)
{
    return FromFd(platform::OpenBelow(base, below, O_RDONLY), error);
}

// Takes over fd: it is closed here on failure, and by the reader's destructor through closedir
// otherwise.
std::unique_ptr<DirectoryReader> DirectoryReader::FromFd(int fd, int* error)
{
    if (fd < 0) {
        if (error)
            *error = errno;
        return nullptr;
    }
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        if (error)
            *error = errno;
        ::close(fd);
        return nullptr;
    }
    std::unique_ptr<DirectoryReader> reader(new DirectoryReader(dir));
    if (ReadFaultsArmed())
        reader->TakeFaults();
    return reader;
}

void DirectoryReader::TakeFaults()
{
    std::shared_ptr<const ReadFaults> faults = Faults();
    struct stat st;
    if (!faults || ::fstat(::dirfd(static_cast<DIR*>(FDir)), &st) != 0)
        return;
    for (const ReadFaults::Listing& l : faults->Listings) {
        if (l.Device == st.st_dev && l.Inode == st.st_ino) {
            // With Nth 3, two entries are delivered and the third read fails.
            FReadsLeft = l.Nth - 1;
            FReadFault = l.Errno;
        }
    }
    if (!faults->Stats.empty() || !faults->BeforeStats.empty())
        FFaults = std::move(faults);
}

const dirent* DirectoryReader::ReadEntry()
{
    if (FError != 0)
        return nullptr;
    // The entry whose status call met a shortage is handed out again, so resuming loses nothing.
    if (FPending) {
        FRetrying = true;
        return std::exchange(FPending, nullptr);
    }
    if (FReadsLeft == 0) {
        // Disarmed before it is reported, so the fault strikes once and a resumed listing goes on.
        FReadsLeft = -1;
        FError = FReadFault;
        return nullptr;
    }
    DIR* dir = static_cast<DIR*>(FDir);
    for (;;) {
        // readdir returns null both at the end and on an error; only errno, cleared beforehand,
        // tells them apart.
        errno = 0;
        const dirent* e = ::readdir(dir);
        if (!e) {
            FError = errno;
            return nullptr;
        }
        const char* n = e->d_name;
        if (!(n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)))) {
            if (FReadsLeft > 0)
                --FReadsLeft;
            return e;
        }
    }
}

bool DirectoryReader::StatAt(const dirent* e, struct stat& st)
{
    // A fault asked for, a shortage, passes as a real one would.
    const ReadFaults* faults = std::exchange(FRetrying, false) ? nullptr : FFaults.get();
    const int error = StatIn(::dirfd(static_cast<DIR*>(FDir)), e->d_name, st, faults);
    if (error == 0)
        return true;
    if (IsResourceShortage(error))
        FPending = e;  // readdir keeps it until the next read
    // An entry that is gone leaves FError at 0, and the caller goes on to the next. A shortage
    // sets both FPending and FError: the listing stops, Resume clears the error, and ReadEntry
    // returns the same entry.
    if (!IsGoneError(error))
        FError = error;
    return false;
}

// False for a listing that ended normally as well as for an error that will not pass.
bool DirectoryReader::Resume()
{
    if (!IsResourceShortage(FError))
        return false;
    FError = 0;
    return true;
}

// The name points into the directory stream's record and holds only until the next read.
ListStep DirectoryReader::Next(std::string_view& name, FileInfo& info)
{
    while (const dirent* e = ReadEntry()) {
        name = e->d_name;
        // Where the file system reports DT_UNKNOWN, a directory takes the status call below
        // instead.
        if (e->d_type == DT_DIR) {
            // A directory's record fields are never used; spare the status call.
            info = FileInfo{0, AttributesFor(FileKind::Directory, true, name), 0, {}};
            // Free with the listing, and all that tells a moved directory.
            info.Identity.Inode = static_cast<uint64_t>(e->d_ino);
            return ListStep::Entry;
        }
        struct stat st;
        if (!StatAt(e, st))
            continue;  // gone meanwhile, or the listing ends failed
        info = InfoFromStat(st, name, FTimes);
        return ListStep::Entry;
    }
    return Ended();
}

// The size of the directory itself, not of the files in it; 0 when it cannot be told.
uint64_t DirectoryReader::ListingSize() const
{
    struct stat st;
    if (::fstat(::dirfd(static_cast<DIR*>(FDir)), &st) != 0)
        return 0;
    return static_cast<uint64_t>(st.st_size);
}

int64_t DirectoryReader::SubDirectoryCount() const
{
    constexpr int64_t kExt = 0xEF53, kXfs = 0x58465342, kTmpfs = 0x01021994;
    const int fd = ::dirfd(static_cast<DIR*>(FDir));
    struct stat st;
    struct statfs fs;
    // A directory with fewer than two links does not count its subdirectories this way; ext4 falls
    // back to 1 when there are too many. The answer is then -1, unknown.
    if (::fstat(fd, &st) != 0 || st.st_nlink < 2 || ::fstatfs(fd, &fs) != 0)
        return -1;
    const auto type = static_cast<int64_t>(fs.f_type);
    if (type != kExt && type != kXfs && type != kTmpfs)
        return -1;
    // One link is the directory's name, one its own ".", and each subdirectory adds its "..": 5
    // links mean 3 subdirectories.
    return static_cast<int64_t>(st.st_nlink) - 2;
}

// Cheaper than Next, as it asks for a status only when the record has no type. A link to a
// directory is not a directory here.
ListStep DirectoryReader::NextName(std::string_view& name, bool& isDir)
{
    while (const dirent* e = ReadEntry()) {
        name = e->d_name;
        if (e->d_type != DT_UNKNOWN) {
            isDir = e->d_type == DT_DIR;
            return ListStep::Entry;
        }
        struct stat st;
        if (!StatAt(e, st))
            continue;  // gone meanwhile, or the listing ends failed
        isDir = S_ISDIR(st.st_mode);
        return ListStep::Entry;
    }
    return Ended();
}

bool IsDirectory(const std::string& Path, bool Listable)
{
    // Opening it for reading also proves the right to list it, which the O_PATH check below does
    // not.
    if (Listable)
        return DirectoryReader::Open(nullptr, Path) != nullptr;
    // O_PATH asks for no right on the directory itself.
    const int fd = OpenAnyLength(Path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0)
        ::close(fd);
    return fd >= 0;
}

}  // namespace platform
