#pragma once

// The snapshot as the watcher keeps it: one entry per directory, keyed by its
// path relative to the root (with its trailing '/', "" for the root itself),
// each holding its files sorted by name. A change to one directory replaces
// that entry alone; nothing else of the tree is read or copied.

#include "platform/files/filerecord.h"
#include "watcher/records.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// A file's owner and group. The files of a tree nearly all share a few
// pairs: each is kept once for the process, and a snapshot's entry holds its
// index. Past 65535 pairs the last index stands for all the others, whose
// changes of owner among themselves then go unseen.
struct TOwner {
    uint32_t Uid = 0;
    uint32_t Gid = 0;
};
uint16_t OwnerIndex(uint32_t Uid, uint32_t Gid);
TOwner OwnerAt(uint16_t Index);

// One directory's files, in ascending order of their names' bytes once
// Sort() has run (a listing appends them in the file system's order).
class TDirFiles {
public:
    int Count() const { return static_cast<int>(FEntries.size()); }
    std::string_view Name(int i) const { return {FNames.data() + FEntries[i].NameAt, FEntries[i].NameLen}; }
    TRecordValues Values(int i) const
    {
        const Entry& e = FEntries[i];
        return {static_cast<int32_t>(static_cast<uint32_t>(e.Size)), e.Attr & ~kLinked, e.Time};
    }
    platform::FileIdentity Identity(int i) const
    {
        const Entry& e = FEntries[i];
        const TOwner owner = OwnerAt(e.Owner);
        return {e.Size, {e.MTimeSec, e.MTimeNsec}, e.Inode, e.Mode, owner.Uid, owner.Gid};
    }
    // The hash of the file's content, where it was read (--verify-content).
    std::optional<uint64_t> Content(int i) const
    {
        if (!(FEntries[i].Flags & kHashed))
            return std::nullopt;
        return FHashes[i];
    }
    void SetContent(int i, std::optional<uint64_t> Hash);
    // Makes room for every file's hash now, so that SetContent allocates
    // nothing later (where it runs on another thread, its heap would stay).
    void ReserveContent();
    // Whether any file of the directory has a hash.
    bool AnyContent() const { return !FHashes.empty(); }
    // The device the file lies on; 0 where unknown (a saved snapshot).
    uint64_t Device(int i) const { return FDevices.empty() ? FDevice : FDevices[i]; }
    // Takes `Device` for every file whose device is unknown.
    void AssumeDevice(uint64_t Device);
    // Whether the file had more than one name when it was looked at.
    bool Linked(int i) const { return (FEntries[i].Attr & kLinked) != 0; }
    void MarkLinked(int i) { FEntries[i].Attr |= kLinked; }
    // The directory's own inode, which tells it moved; 0 where unknown.
    uint64_t Inode() const { return FInode; }
    void SetInode(uint64_t Inode) { FInode = Inode; }
    // A time just before its listing began, on the clock that dates births:
    // a directory born later in its inode may be another.
    platform::FileTime Seen() const { return FSeen; }
    void SetSeen(platform::FileTime Seen) { FSeen = Seen; }

    void Append(std::string_view name, const platform::FileInfo& info);
    void AppendFrom(const TDirFiles& other, int i);
    void Sort();
    // Gives back what growing left unused: a snapshot holds every
    // directory's list for as long as it watches.
    void Shrink();

private:
    // A name is at most 255 bytes (NAME_MAX), the size's low half is the
    // record's, the attribute bits and st_mode fit in 16, the owner is an
    // index into the process's table of them, and the identity is spread
    // over the entry, aligned to 4 rather than 8: an entry stays at 44 bytes.
    // A bit of Attr no record has: the file's other names are in the
    // store's index, at no cost to a file of one name.
    static constexpr uint16_t kLinked = 0x8000;
    struct __attribute__((packed, aligned(4))) Entry {
        uint64_t Size;
        int64_t MTimeSec;
        uint64_t Inode;
        uint32_t NameAt;
        int32_t Time;
        uint32_t MTimeNsec;
        uint8_t NameLen;
        uint8_t Flags;
        uint16_t Attr;
        uint16_t Mode;
        uint16_t Owner;
    };
    static_assert(sizeof(Entry) == 44);
    static constexpr uint8_t kHashed = 1;  // FHashes holds the entry's
    static Entry EntryOf(std::string_view Name, uint32_t NameAt, const platform::FileInfo& Info);
    static_assert((platform::faReadOnly | platform::faHidden | platform::faSysFile | platform::faDirectory |
                   platform::faArchive | platform::faReparsePoint) < kLinked);

    std::string FNames;
    std::vector<Entry> FEntries;
    // A directory's files lie on its device, but for a file mounted over
    // one: the device held once, and one per file only where they differ.
    uint64_t FDevice = 0;
    std::vector<uint64_t> FDevices;
    uint64_t FInode = 0;
    platform::FileTime FSeen;
    void AppendDevice(uint64_t Device);
    // One per entry once any file of the directory has a hash, none before;
    // an entry without kHashed has none whatever its slot holds.
    std::vector<uint64_t> FHashes;
    void AppendHash(std::optional<uint64_t> Hash);
};

// Directories by their relative path; std::less<> finds them by a view.
using TDirMap = std::map<std::string, TDirFiles, std::less<>>;

// The first key after every key that begins with `prefix` (which ends in
// '/'): [prefix, PastPrefix(prefix)) is a sub-tree.
std::string PastPrefix(std::string_view prefix);

// A saved snapshot keeps no devices: each directory of `Stored` is taken to
// lie where the same directory of `Fresh`, or its nearest parent there
// holding files, lies now, and else on `RootDevice`.
void AssumeDevices(TDirMap& Stored, const TDirMap& Fresh, uint64_t RootDevice);

class TTreeStore {
public:
    const TDirMap& Dirs() const { return FDirs; }
    int FileCount() const { return FFiles; }

    void Clear();
    // Replaces the directories in [from, to) by `fresh`, whose keys all lie
    // in that range. A directory of `fresh` whose inode is unknown keeps the
    // one stored for its key.
    void Replace(std::string_view from, std::string_view to, TDirMap&& fresh);
    // AssumeDevices above, on the snapshot.
    void AssumeDevices(const TDirMap& Fresh, uint64_t RootDevice) { ::AssumeDevices(FDirs, Fresh, RootDevice); }

    // The names (key + name) of the file of `Device` and `Inode` that the
    // store holds as having several, in the order of their paths; empty
    // for a file of one name.
    std::vector<std::string> NamesOf(uint64_t Device, uint64_t Inode) const;
    // A file first seen with several names since the last call (a new
    // link) has its other names looked for among the stored files, which
    // were seen with one: one pass over the store, none when no such file
    // came.
    void FindLinks();

private:
    struct TFileKey {
        uint64_t Device;
        uint64_t Inode;
        friend bool operator==(const TFileKey&, const TFileKey&) = default;
    };
    struct TFileKeyHash {
        size_t operator()(const TFileKey& k) const
        {
            return std::hash<uint64_t>()(k.Inode * 0x9e3779b97f4a7c15ULL ^ k.Device);
        }
    };
    using TFileKeys = std::unordered_set<TFileKey, TFileKeyHash>;
    // The directory's files of several names into the index; with `Was`
    // (what the replaced directories held as such), those new as such are
    // kept for FindLinks.
    void Index(const std::string& Key, const TDirFiles& Files, const TFileKeys* Was);
    void Unindex(const std::string& Key, const TDirFiles& Files, TFileKeys& Was);

    TDirMap FDirs;
    int FFiles = 0;
    // Only files seen with more than one name, by device and inode.
    std::unordered_map<TFileKey, std::vector<std::string>, TFileKeyHash> FLinks;
    TFileKeys FNewLinks;  // for FindLinks
};

int FileCountOf(const TDirMap& Dirs);


// Every file of `Dirs`, in the byte order of the whole paths (a common
// prefix + key + name): a directory's files and its sub-directories' files
// interleave by name, a sub-directory's name followed by '/'.
using TVisitFile = std::function<void(std::string_view Key, const TDirFiles& Dir, int i)>;
void ForEachFile(const TDirMap& Dirs, const TVisitFile& Visit);
