/*
 * Finds changes in directories by hashing them repeatedly and comparing each hash with the last.
 * Add takes the first hash of a tree as its baseline; Check walks the trees again through
 * HashTree, whose TTreeHasher folds the entries into one sum. This tells that something differs,
 * not what. NeedsPolling decides from the file system's type whether a directory calls for this.
 * FRoots has no lock, so Add and Check must not overlap.
 */
#include "platform/files/dirpoller.h"

#include "platform/files/faultseam.h"

#include <QLoggingCategory>

#include <climits>
#include <cstring>
#include <linux/magic.h>
#include <mutex>
#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcPoller, "sentrel.platform.poller", QtWarningMsg)

namespace platform {

namespace {

// Types the kernel headers do not all name.
constexpr int64_t kCifsMagic = 0xFF534D42;
constexpr int64_t kSmb2Magic = 0xFE534D42;
constexpr int64_t kFuseMagic = 0x65735546;
constexpr int64_t kCephMagic = 0x00C36400;
constexpr int64_t kAfsFsMagic = 0x6B414653;
constexpr int64_t kNcpMagic = 0x564C;
constexpr int64_t kV9fsMagic = 0x01021997;
constexpr int64_t kGfsMagic = 0x01161970;

constexpr std::chrono::milliseconds kMostShortWait{2000};

bool IsAtOrBelow(const std::string& Dir, const std::string& Prefix)
{
    // The prefix has to end at a path boundary: "/mnt/nas" covers "/mnt/nas/a" but not
    // "/mnt/nas2".
    return Dir.compare(0, Prefix.size(), Prefix) == 0 &&
           (Dir.size() == Prefix.size() || Dir[Prefix.size()] == '/' || Prefix.ends_with('/'));
}

// FNV-1a, enough to tell one listing from another.
void Mix(uint64_t& hash, const void* data, size_t size)
{
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) {
        hash ^= p[i];
        hash *= 0x100000001B3ull;
    }
}

// Hashes the value's bytes as they lie in memory, so pass plain integers: padding in a struct
// could make equal values differ.
template <typename T>
void MixValue(uint64_t& hash, T value)
{
    Mix(hash, &value, sizeof value);
}

// Names and facts of every entry, as a scan records them, each with its
// directory's path below the top. Each entry's hash is added to the rest,
// so the listing's order does not count. Entries gone between listing and
// status are passed over: the next look tells.
class TTreeHasher final : public TTreeVisitor {
public:
    explicit TTreeHasher(size_t topLength) : FTopLength(topLength) {}

    bool Opened(const TWalkDir&) override
    {
        ++Directories;
        return true;
    }

    void Entry(const TWalkDir& dir, const TWalkEntry& e) override
    {
        // Every entry starts from the same seed, so its hash depends on nothing visited before it.
        uint64_t entry = 0xCBF29CE484222325ull;
        Mix(entry, dir.Path.data() + FTopLength, dir.Path.size() - FTopLength);
        Mix(entry, e.Name.data(), e.Name.size());
        // A file name cannot hold a zero byte, so this marks where the name ends and the facts
        // begin.
        MixValue(entry, char(0));
        MixValue(entry, e.Info->Attr);
        MixValue(entry, e.Info->Identity.Size);
        MixValue(entry, e.Info->Identity.MTime.Sec);
        MixValue(entry, e.Info->Identity.MTime.Nsec);
        MixValue(entry, e.Info->Identity.Inode);
        MixValue(entry, e.Info->Identity.Mode);
        MixValue(entry, (uint64_t{e.Info->Identity.Uid} << 32) | e.Info->Identity.Gid);
        Hash += entry;
    }

    void Failed(const std::string& path, int error) override
    {
        qCDebug(lcPoller) << "not wholly polled:" << path.c_str() << std::strerror(error);
    }

    uint64_t Hash = 0;
    int Directories = 0;

private:
    const size_t FTopLength;
};

}  // namespace

bool IsPolledFileSystemType(int64_t Type)
{
    switch (Type) {
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case CODA_SUPER_MAGIC:
    case kCifsMagic:
    case kSmb2Magic:
    case kFuseMagic:
    case kCephMagic:
    case kAfsFsMagic:
    case AFS_SUPER_MAGIC:
    case kNcpMagic:
    case kV9fsMagic:
    case kGfsMagic:
        return true;
    default:
        return false;
    }
}

bool NeedsPolling(const std::string& Dir)
{
    if (faults::TFaults* armed = faults::Armed()) {
        std::lock_guard lock(armed->Lock);
        if (!armed->FileSystemPrefix.empty() && IsAtOrBelow(Dir, armed->FileSystemPrefix))
            return IsPolledFileSystemType(armed->FileSystemType);
    }
    struct statfs fs {};
    if (Dir.size() < PATH_MAX)
        return ::statfs(Dir.c_str(), &fs) == 0 && IsPolledFileSystemType(static_cast<int64_t>(fs.f_type));
    // statfs takes no path this long, so the directory is opened in pieces and asked through its
    // descriptor.
    const int fd = OpenAnyLength(Dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const int got = ::fstatfs(fd, &fs);
    ::close(fd);
    return got == 0 && IsPolledFileSystemType(static_cast<int64_t>(fs.f_type));
}

TWalkEnd TDirPoller::HashTree(const std::string& Dir, const TRoot& Root, uint64_t& Hash, int& Directories)
{
    TWalkOptions options;
    // The slash belongs to the top, so its length is where paths relative to it begin.
    options.Top = Dir.ends_with('/') ? Dir : Dir + '/';
    options.Descend = Root.Tree;
    options.Skip = Root.Skip;
    // Nothing stops a poll but its end: a shortage that lasts is left to
    // the next, which must not wait behind this one.
    options.MostShortWait = kMostShortWait;
    TTreeHasher hasher(options.Top.size());
    const TWalkEnd end = WalkTree(options, hasher);
    Hash = hasher.Hash;
    Directories += hasher.Directories;
    return end;
}

void TDirPoller::Add(const std::string& Dir, bool Tree, TSkipRule Skip)
{
    // The first call wins: a later one with another Tree or Skip changes nothing.
    if (FRoots.contains(Dir))
        return;
    TRoot root{Tree, 0, std::move(Skip)};
    int directories = 0;
    // Without this first hash, the next Check would compare with 0 and report a change.
    HashTree(Dir, root, root.Hash, directories);
    FDirectories += directories;
    FRoots.emplace(Dir, root);
    qCDebug(lcPoller) << "polling" << Dir.c_str() << directories << "directories";
}

bool TDirPoller::Check()
{
    bool changed = false;
    FDirectories = 0;
    for (auto it = FRoots.begin(); it != FRoots.end();) {
        uint64_t hash = 0;
        const TWalkEnd end = HashTree(it->first, it->second, hash, FDirectories);
        // A walk cut short gives an incomplete hash, so the old one stays for the next pass to
        // compare with.
        if (end == TWalkEnd::Short) {
            ++it;
            continue;
        }
        if (end != TWalkEnd::Done) {
            // erase returns the following element, so the iterator must not be advanced as well.
            it = FRoots.erase(it);
            changed = true;
            continue;
        }
        // The loop goes on after a difference: each tree needs its new hash stored, or the next
        // pass would report the same change again.
        changed |= hash != it->second.Hash;
        it->second.Hash = hash;
        ++it;
    }
    return changed;
}

}  // namespace platform
