#include "platform/files/dirpoller.h"

#include "platform/files/filerecord.h"

#include <QLoggingCategory>

#include <linux/magic.h>
#include <mutex>
#include <sys/vfs.h>
#include <vector>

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

std::mutex gTestingMutex;
std::string gTestingPrefix;
int64_t gTestingType = 0;

bool IsAtOrBelow(const std::string& Dir, const std::string& Prefix)
{
    return Dir.compare(0, Prefix.size(), Prefix) == 0 &&
           (Dir.size() == Prefix.size() || Dir[Prefix.size()] == '/' || Prefix.ends_with('/'));
}

// FNV-1a, enough to tell one listing from another.
void Mix(uint64_t& digest, const void* data, size_t size)
{
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) {
        digest ^= p[i];
        digest *= 0x100000001B3ull;
    }
}

template <typename T>
void MixValue(uint64_t& digest, T value)
{
    Mix(digest, &value, sizeof value);
}

// Names and facts of every entry, as a scan records them, and the same below
// when `tree`. Each entry's hash is added to the rest, so the listing's order
// does not count.
void DigestDir(DirectoryReader& dir, const std::string& top, const std::string& prefix, bool tree,
               const std::function<bool(const std::string&)>& skip, uint64_t& digest, int& directories)
{
    ++directories;
    std::vector<std::string> subdirs;
    std::string_view name;
    FileInfo info;
    // Entries gone between listing and status are passed over: the next
    // look tells.
    while (dir.Next(name, info)) {
        uint64_t entry = 0xCBF29CE484222325ull;
        Mix(entry, prefix.data(), prefix.size());
        Mix(entry, name.data(), name.size());
        MixValue(entry, char(0));
        MixValue(entry, info.Attr);
        MixValue(entry, info.Identity.Size);
        MixValue(entry, info.Identity.MTimeNs);
        MixValue(entry, info.Identity.Inode);
        digest += entry;
        if (tree && IsDirectoryAttr(info.Attr))
            subdirs.emplace_back(name);
    }
    for (const std::string& sub : subdirs) {
        if (skip && skip(top + "/" + prefix + sub))
            continue;
        if (auto child = DirectoryReader::Open(&dir, sub))
            DigestDir(*child, top, prefix + sub + "/", true, skip, digest, directories);
    }
}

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
    {
        std::lock_guard lock(gTestingMutex);
        if (!gTestingPrefix.empty() && IsAtOrBelow(Dir, gTestingPrefix))
            return IsPolledFileSystemType(gTestingType);
    }
    struct statfs fs {};
    if (::statfs(Dir.c_str(), &fs) != 0)
        return false;
    return IsPolledFileSystemType(static_cast<int64_t>(fs.f_type));
}

void SetFileSystemTypeForTesting(const std::string& Prefix, int64_t Type)
{
    std::lock_guard lock(gTestingMutex);
    gTestingPrefix = Prefix;
    gTestingType = Type;
}

bool TDirPoller::DigestOf(const std::string& Dir, const TRoot& Root, uint64_t& Digest, int& Directories)
{
    Digest = 0;
    auto dir = DirectoryReader::Open(nullptr, Dir);
    if (!dir)
        return false;
    DigestDir(*dir, Dir == "/" ? std::string() : Dir, {}, Root.Tree, Root.Skip, Digest, Directories);
    return true;
}

void TDirPoller::Add(const std::string& Dir, bool Tree, std::function<bool(const std::string&)> Skip)
{
    if (FRoots.contains(Dir))
        return;
    TRoot root{Tree, 0, std::move(Skip)};
    int directories = 0;
    DigestOf(Dir, root, root.Digest, directories);
    FDirectories += directories;
    FRoots.emplace(Dir, root);
    qCDebug(lcPoller) << "polling" << Dir.c_str() << directories << "directories";
}

bool TDirPoller::Check()
{
    bool changed = false;
    FDirectories = 0;
    for (auto it = FRoots.begin(); it != FRoots.end();) {
        uint64_t digest = 0;
        if (!DigestOf(it->first, it->second, digest, FDirectories)) {
            it = FRoots.erase(it);
            changed = true;
            continue;
        }
        changed |= digest != it->second.Digest;
        it->second.Digest = digest;
        ++it;
    }
    return changed;
}

}  // namespace platform
