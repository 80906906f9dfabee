#pragma once

// The facts a snapshot record holds about one directory entry, read from the
// Linux file system in the form the records were defined in: Windows attribute
// bits, the low 32 bits of the size and a packed local DOS date and time; and
// beside them what tells one version of a file from another.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct dirent;
struct stat;

namespace platform {

inline constexpr int32_t faReadOnly = 0x01;
inline constexpr int32_t faHidden = 0x02;
inline constexpr int32_t faSysFile = 0x04;
inline constexpr int32_t faDirectory = 0x10;
inline constexpr int32_t faArchive = 0x20;
inline constexpr int32_t faReparsePoint = 0x400;

inline bool IsDirectoryAttr(int32_t attr) { return (attr & faDirectory) != 0; }

enum class FileKind : uint8_t { Regular, Directory, SymLink, Special };

// A modification time as the file system holds it. Not one count of
// nanoseconds: 64 bits of those reach only from 1677 to 2262, and a file
// may be dated anywhere time_t reaches.
struct FileTime {
    int64_t Sec = 0;    // st_mtim.tv_sec
    uint32_t Nsec = 0;  // st_mtim.tv_nsec, below 1,000,000,000
    friend bool operator==(const FileTime&, const FileTime&) = default;
};

// What the record's text cannot tell apart: a same-size rewrite within its
// two-second time step, a file replaced by another, its rights or owner
// changed. The status-change time is left out on purpose: a new hard link or
// a backup tool touches it without changing the file.
struct FileIdentity {
    uint64_t Size = 0;  // st_size, whole
    FileTime MTime;
    uint64_t Inode = 0;
    uint32_t Mode = 0;  // st_mode whole (type and every right bit); 0: unknown
    uint32_t Uid = 0;
    uint32_t Gid = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// Whether the rights and owners of two identities match. Unknown on either
// side (a snapshot saved before they were kept) they are taken as the same,
// so that they are learnt rather than reported.
inline bool SameRights(const FileIdentity& a, const FileIdentity& b)
{
    return a.Mode == 0 || b.Mode == 0 || (a.Mode == b.Mode && a.Uid == b.Uid && a.Gid == b.Gid);
}

// Whether two identities tell one version of a file, as SameRights takes
// unknown rights.
inline bool SameVersion(const FileIdentity& a, const FileIdentity& b)
{
    return a.Size == b.Size && a.MTime == b.MTime && a.Inode == b.Inode && SameRights(a, b);
}

struct FileInfo {
    int32_t Size = 0;  // low 32 bits of st_size, as a signed value
    int32_t Attr = 0;
    int32_t Time = 0;  // last write, local time, packed DOS date (high word) and time
    FileIdentity Identity;  // left zero for a directory listed without a status call
    // st_dev: with the inode, which file this is, for telling a rename from
    // a deletion and an unrelated new file. 0 where unknown.
    uint64_t Device = 0;
    // The content's hash (see contenthash.h), where it was read; never from
    // a status call.
    std::optional<uint64_t> Content = {};
    // st_nlink: a file of more than one name has its other names looked at
    // when it changes. 0 where unknown (a directory listed without a status
    // call, a saved snapshot).
    uint32_t Links = 0;
};

// Sockets, FIFOs and device nodes are Special; a link is never followed.
int32_t AttributesFor(FileKind kind, bool ownerCanWrite, std::string_view name);

// Date in the high word, time in the low; 0 for a year outside 1980..2107.
int32_t PackDosDateTime(int year, int month, int day, int hour, int minute, int second);

// Converts seconds since the epoch to local packed DOS time. Keeps the local
// offset of the last quarter hour it converted, since the files of a tree
// tend to share their times and localtime_r is the costly part.
class DosTimeConverter {
public:
    int32_t FromUnix(int64_t seconds);

private:
    int64_t FBucket = INT64_MIN;
    int64_t FOffset = 0;
};

// Reads one entry without following a link. False when it does not exist or
// cannot be read; `error` then holds errno.
bool StatEntry(const std::string& path, FileInfo& info, int* error = nullptr);

// As StatEntry, but a link is followed to what it leads to.
bool StatTarget(const std::string& path, FileInfo& info);

// The whole path of what `path` leads to when it is a symbolic link (links
// followed to the end); empty when it is not a link or leads nowhere.
std::string LinkTarget(const std::string& path);

// Whether an error says the entry is not there (any more): it went, or its
// path now leads through a file or a link. Nothing to report.
bool IsGoneError(int Error);

// Whether an error says the process or the system is short of descriptors
// or memory for now: the call is to be tried again later, its failure never
// taken for what the file system holds.
bool IsResourceShortage(int Error);

// Raises the soft limit on open descriptors to the hard one, as servers do:
// a walk of a large tree on several threads holds many at once.
void RaiseDescriptorLimit();

// What one step of a listing gave.
enum class ListStep : uint8_t {
    Entry,   // the next entry
    End,     // the listing is whole
    Failed,  // the listing, or an entry's status, could not be read: the
             // directory is known only in part (Error says why)
};

struct ReadFaults;

// open(2) of a path of any length: one the system would refuse as longer
// than PATH_MAX is opened a piece at a time, each piece relative to the
// directory before it. Links on the way are followed, as in one call.
// -1 with errno when it fails (ENAMETOOLONG only for a single name that
// long).
int OpenAnyLength(const std::string& Path, int Flags);

// A directory below `Base`: Base is opened as given (links followed, any
// length), then each name of `Below` ('/'-separated) as an entry of the
// directory before, never followed, so that a directory replaced by a link
// on the way is not entered. `Flags` for the last (O_DIRECTORY is implied).
// -1 with errno when it fails; no descriptor is held then.
int OpenBelow(const std::string& Base, std::string_view Below, int Flags);

// As StatEntry, for the entry `Name` of the directory open as `DirFd`.
bool StatEntryAt(int DirFd, const std::string& Name, FileInfo& Info, int* Error = nullptr);
// The same with a converter kept over many calls: a new one asks the C
// library for the local offset, under a lock all threads share.
bool StatEntryAt(int DirFd, const std::string& Name, FileInfo& Info, int* Error, DosTimeConverter& Times);

// As StatEntryAt, but an entry that is a link is followed to what it leads to.
bool StatTargetAt(int DirFd, const std::string& Name, FileInfo& Info);

// When the entry `Name` of the directory open as `DirFd` (never followed)
// was made, where the file system keeps it.
bool BirthTimeAt(int DirFd, const std::string& Name, FileTime& Born);

// Lists one directory. Sub-directories are opened relative to their parent's
// descriptor, so depth is not limited by PATH_MAX.
class DirectoryReader {
public:
    // `parent` null: `name` is a path of its own, followed when it is a link.
    // Otherwise an entry of `parent`, never followed. Null result: errno in
    // `error`.
    static std::unique_ptr<DirectoryReader> Open(const DirectoryReader* parent, const std::string& name,
                                                 int* error = nullptr);
    // The directory OpenBelow reaches.
    static std::unique_ptr<DirectoryReader> OpenBelow(const std::string& base, std::string_view below,
                                                      int* error = nullptr);
    ~DirectoryReader();
    DirectoryReader(const DirectoryReader&) = delete;
    DirectoryReader& operator=(const DirectoryReader&) = delete;

    // The next entry other than "." and "..", in the order the file system
    // gives them. An entry gone between the listing and its status call is
    // passed over; any other failure ends the listing, and every later step
    // is Failed too, but after a shortage (IsResourceShortage): Resume then goes on
    // where the listing stopped.
    ListStep Next(std::string_view& name, FileInfo& info);

    // The same without the facts of files, for walks that only need to know
    // what is a directory: no status call where the listing tells the type.
    ListStep NextName(std::string_view& name, bool& isDir);

    // The directory's own size in bytes (0 when unknown): on most file
    // systems it grows with the number of entries.
    uint64_t ListingSize() const;

    // How many sub-directories it holds, where its file system counts them
    // in its link count (ext2/3/4, xfs, tmpfs: two more than that); -1
    // where that is not known to hold (btrfs counts 1 whatever it holds, as
    // ext4 past 65,000), or when its status cannot be read.
    int64_t SubDirectoryCount() const;

    // errno of the failure that ended the listing; 0 when none did.
    int Error() const { return FError; }

    // After a listing ended for a shortage: the next step tries again
    // what failed. False, with nothing done, for any other end.
    bool Resume();

private:
    explicit DirectoryReader(void* dir);
    static std::unique_ptr<DirectoryReader> FromFd(int fd, int* error);
    void TakeFaults();
    // The next entry other than "." and "..", or null at the end or once
    // the listing failed (FError then holds errno).
    const dirent* ReadEntry();
    // The entry's status, never following a link. False when the entry
    // went meanwhile, or when the call failed (FError then holds errno).
    bool StatAt(const dirent* entry, struct stat& st);
    // Where the listing stands once no entry came.
    ListStep Ended() const { return FError == 0 ? ListStep::End : ListStep::Failed; }

    void* FDir;  // DIR*, kept opaque so that callers need no system header
    DosTimeConverter FTimes;
    int FError = 0;
    // The entry whose status failed for a shortage, looked at again first
    // once the listing resumes.
    const dirent* FPending = nullptr;
    bool FRetrying = false;  // FPending was just handed out again
    // Faults a test asked for (see faultseam.h): the listing fails once
    // FReadsLeft entries more were read (-1: never); FFaults null when no
    // status call is to fail or wait.
    int FReadsLeft = -1;
    int FReadFault = 0;
    std::shared_ptr<const ReadFaults> FFaults;
};

// Whether `Path` (links followed, of any length) is a directory. Listable:
// only one this process can open to list, as a watch of it needs;
// otherwise whatever its rights, as when telling what the user named.
bool IsDirectory(const std::string& Path, bool Listable = true);

}  // namespace platform
