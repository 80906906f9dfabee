/*
 * Keeps the files of a tree compactly in memory, as a sorted map from directory keys ending in '/'
 * (the root's is empty) to TDirFiles. An entry there refers to its name by offset into one shared
 * string and to its owner by index into a table common to the process; devices and hashes fill
 * arrays of their own only when needed. TTreeStore swaps key ranges of that map, keeping its file
 * count and its index of hard-linked names in step, and FindLinks completes the index after
 * Replace. ForEachFile walks the map in path order, which relies on Sort having ordered the
 * entries by name.
 */
#include "watcher/treestore.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

namespace {

constexpr size_t kOwners = 65536;
// Written once each under gOwnerLock before its index is handed out; read
// without it by whoever holds an index.
TOwner gOwners[kOwners];
std::mutex gOwnerLock;

}  // namespace

// The first 65535 distinct pairs get a slot each, in the order met. Later pairs all share the last
// index, whose slot is never written, so an index always fits 16 bits.
uint16_t OwnerIndex(uint32_t Uid, uint32_t Gid)
{
    // A scan meets one pair after another of the same: the last one found
    // answers without the lock.
    thread_local uint64_t lastKey = UINT64_MAX;
    thread_local uint16_t lastIndex = 0;
    const uint64_t key = (uint64_t{Uid} << 32) | Gid;
    if (key == lastKey)
        return lastIndex;
    static std::unordered_map<uint64_t, uint16_t> known;
    std::lock_guard lock(gOwnerLock);
    auto it = known.find(key);
    if (it == known.end()) {
        const auto index = static_cast<uint16_t>(std::min(known.size(), kOwners - 1));
        if (known.size() < kOwners - 1)
            gOwners[index] = TOwner{Uid, Gid};
        it = known.emplace(key, index).first;
    }
    lastKey = key;
    lastIndex = it->second;
    return lastIndex;
}

TOwner OwnerAt(uint16_t Index)
{
    return gOwners[Index];
}

// One device is kept for the whole directory until a second turns up: three entries on device 5,
// then one on 7, make the array 5, 5, 5, 7. Must run before the new entry is pushed, since the
// fill uses the count of the entries before it.
void TDirFiles::AppendDevice(uint64_t Device)
{
    if (FEntries.empty())
        FDevice = Device;
    else if (FDevices.empty() && Device != FDevice)
        FDevices.assign(FEntries.size(), FDevice);
    if (!FDevices.empty())
        FDevices.push_back(Device);
}

// Device 0 stands for one not known; a device already set stays.
void TDirFiles::AssumeDevice(uint64_t Device)
{
    if (FDevices.empty() && FDevice == 0) {
        FDevice = Device;
        return;
    }
    for (uint64_t& d : FDevices)
        if (d == 0)
            d = Device;
}

// The array starts with the first hash, zeros filling the places of earlier entries. Whether an
// entry has a hash is told by kHashed, not by a nonzero value. Like AppendDevice, it must run
// before the entry is pushed.
void TDirFiles::AppendHash(std::optional<uint64_t> Hash)
{
    const bool kept = Hash || !FHashes.empty();
    if (Hash && FHashes.empty())
        FHashes.assign(FEntries.size(), 0);
    if (kept)
        FHashes.push_back(Hash.value_or(0));
}

void TDirFiles::SetContent(int i, std::optional<uint64_t> Hash)
{
    if (Hash && FHashes.empty())
        FHashes.assign(FEntries.size(), 0);
    Entry& e = FEntries[i];
    // Without a hash only the flag is cleared; the old value stays in the array.
    e.Flags = static_cast<uint8_t>(Hash ? e.Flags | kHashed : e.Flags & ~kHashed);
    if (Hash)
        FHashes[i] = *Hash;
}

// Brings the array to full length ahead, so that a later SetContent writes just its own element
// instead of allocating.
void TDirFiles::ReserveContent()
{
    if (FHashes.empty())
        FHashes.assign(FEntries.size(), 0);
}

// The name's length is kept in one byte, so a name may have at most 255. kLinked shares the 16
// bits of the attributes and marks a file with more than one hard link.
TDirFiles::Entry TDirFiles::EntryOf(std::string_view name, uint32_t nameAt, const platform::FileInfo& info)
{
    const platform::FileIdentity& id = info.Identity;
    return Entry{id.Size,
                 id.MTime.Sec,
                 id.Inode,
                 nameAt,
                 info.Time,
                 id.MTime.Nsec,
                 static_cast<uint8_t>(name.size()),
                 static_cast<uint8_t>(info.Content ? kHashed : 0),
                 static_cast<uint16_t>(info.Attr | (info.Links > 1 ? kLinked : 0)),
                 static_cast<uint16_t>(id.Mode),
                 OwnerIndex(id.Uid, id.Gid)};
}

void TDirFiles::Append(std::string_view name, const platform::FileInfo& info)
{
    AppendDevice(info.Device);
    AppendHash(info.Content);
    FEntries.push_back(EntryOf(name, static_cast<uint32_t>(FNames.size()), info));
    FNames.append(name);
}

void TDirFiles::AppendFrom(const TDirFiles& other, int i)
{
    AppendDevice(other.Device(i));
    AppendHash(other.Content(i));
    // Flags and owner index stay valid in the copy, the owner table being shared; only the name's
    // offset has to be set anew.
    Entry e = other.FEntries[i];
    e.NameAt = static_cast<uint32_t>(FNames.size());
    FNames.append(other.Name(i));
    FEntries.push_back(e);
}

void TDirFiles::Sort()
{
    // Names stay where they are in FNames; entries carry their offsets along, so moving entries is
    // enough.
    const auto byName = [this](const Entry& a, const Entry& b) {
        return std::string_view(FNames.data() + a.NameAt, a.NameLen) <
               std::string_view(FNames.data() + b.NameAt, b.NameLen);
    };
    if (FDevices.empty() && FHashes.empty()) {
        std::sort(FEntries.begin(), FEntries.end(), byName);
        return;
    }
    // Rare (a file mounted over one, hashes taken before the sort): the
    // devices and hashes follow their entries.
    std::vector<size_t> order(FEntries.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    // Sorts positions first, while the entries are still in place: names c, a, b give the order 1,
    // 2, 0, which is then applied to each array alike.
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return byName(FEntries[a], FEntries[b]); });
    const auto reorder = [&](auto& items) {
        if (items.empty())
            return;
        std::remove_reference_t<decltype(items)> sorted;
        sorted.reserve(order.size());
        for (size_t i : order)
            sorted.push_back(items[i]);
        items = std::move(sorted);
    };
    reorder(FEntries);
    reorder(FDevices);
    reorder(FHashes);
}

void TDirFiles::Shrink()
{
    FEntries.shrink_to_fit();
    FNames.shrink_to_fit();
    FDevices.shrink_to_fit();
    FHashes.shrink_to_fit();
}

// The first key past everything below a directory: '0' follows '/', so "a/" gives "a0", which
// sorts after "a/z/". The prefix must not be empty.
std::string PastPrefix(std::string_view prefix)
{
    std::string past(prefix);
    past.back() = '/' + 1;
    return past;
}

int FileCountOf(const TDirMap& dirs)
{
    int n = 0;
    for (const auto& [key, files] : dirs)
        n += files.Count();
    return n;
}

// Gives stored entries without a device that of the nearest directory, itself or upwards, with
// files in the fresh scan: for "a/b/" absent there, the device of the first file in "a/", and
// failing all, RootDevice.
void AssumeDevices(TDirMap& Stored, const TDirMap& Fresh, uint64_t RootDevice)
{
    for (auto& [key, files] : Stored) {
        uint64_t device = RootDevice;
        for (std::string_view k = key;;) {
            const auto it = Fresh.find(k);
            if (it != Fresh.end() && it->second.Count() > 0) {
                device = it->second.Device(0);
                break;
            }
            if (k.empty())
                break;
            // "a/b/" to "a/", "a/" to "".
            k.remove_suffix(1);
            const size_t slash = k.rfind('/');
            k = slash == std::string_view::npos ? std::string_view() : k.substr(0, slash + 1);
        }
        files.AssumeDevice(device);
    }
}

void TTreeStore::Clear()
{
    FDirs.clear();
    FFiles = 0;
    FLinks.clear();
    FNewLinks.clear();
}

void TTreeStore::Index(const std::string& Key, const TDirFiles& Files, const TFileKeys* Was)
{
    for (int i = 0; i < Files.Count(); ++i) {
        if (!Files.Linked(i))
            continue;
        const TFileKey file{Files.Device(i), Files.Identity(i).Inode};
        std::vector<std::string>& names = FLinks[file];
        names.push_back(Key + std::string(Files.Name(i)));
        // Alone in the index, and not held as linked before: its other
        // names may be stored as files of one name.
        if (Was && names.size() == 1 && !Was->contains(file))
            FNewLinks.insert(file);
    }
}

// Notes in Was the files that were linked in the removed range, so that Index does not send
// FindLinks looking for names already known.
void TTreeStore::Unindex(const std::string& Key, const TDirFiles& Files, TFileKeys& Was)
{
    for (int i = 0; i < Files.Count(); ++i) {
        if (!Files.Linked(i))
            continue;
        const TFileKey file{Files.Device(i), Files.Identity(i).Inode};
        Was.insert(file);
        const auto it = FLinks.find(file);
        if (it == FLinks.end())
            continue;
        const std::string path = Key + std::string(Files.Name(i));
        std::erase(it->second, path);
        if (it->second.empty())
            FLinks.erase(it);
    }
}

// Replaces the keys from `from` up to, not including, `to`; an empty `to` means the end. "a/" to
// "a0" covers a directory and all below it. Fresh keys must lie within that range, as one already
// present outside it would be counted but not inserted.
void TTreeStore::Replace(std::string_view from, std::string_view to, TDirMap&& fresh)
{
    auto first = FDirs.lower_bound(from);
    const auto last = to.empty() ? FDirs.end() : FDirs.lower_bound(to);
    // Directories that come without an inode take over the stored one, which must happen before
    // the old range is erased.
    for (auto& [key, files] : fresh)
        if (files.Inode() == 0)
            if (const auto it = FDirs.find(key); it != FDirs.end())
                files.SetInode(it->second.Inode());
    TFileKeys was;
    for (auto it = first; it != last; ++it) {
        FFiles -= it->second.Count();
        if (!FLinks.empty())
            Unindex(it->first, it->second, was);
    }
    first = FDirs.erase(first, last);
    // The whole tree anew: no other name is stored to look for.
    const bool whole = from.empty() && to.empty();
    // The fresh keys sort together right where the old ones stood.
    while (!fresh.empty()) {
        // Moves whole map nodes, copying neither keys nor files. Counting and indexing come first,
        // since the insert empties the handle.
        auto handle = fresh.extract(fresh.begin());
        FFiles += handle.mapped().Count();
        Index(handle.key(), handle.mapped(), whole ? nullptr : &was);
        FDirs.insert(first, std::move(handle));
    }
}

// Empty for a file not indexed as linked, even when it is stored under one name.
std::vector<std::string> TTreeStore::NamesOf(uint64_t Device, uint64_t Inode) const
{
    const auto it = FLinks.find(TFileKey{Device, Inode});
    if (it == FLinks.end())
        return {};
    std::vector<std::string> names = it->second;
    std::sort(names.begin(), names.end());
    return names;
}

// Finds names stored while their file had a single link. If "a/x" is stored and "b/y" is later
// linked to it, Replace of "b/" indexes only "b/y"; the walk here adds "a/x". One pass serves all
// the files waiting.
void TTreeStore::FindLinks()
{
    if (FNewLinks.empty())
        return;
    for (auto& [key, files] : FDirs)
        for (int i = 0; i < files.Count(); ++i) {
            if (files.Linked(i))
                continue;
            const TFileKey file{files.Device(i), files.Identity(i).Inode};
            if (!FNewLinks.contains(file))
                continue;
            // Without the mark, Unindex would pass over this name and leave it in the index when
            // its directory is replaced.
            files.MarkLinked(i);
            FLinks[file].push_back(key + std::string(files.Name(i)));
        }
    FNewLinks.clear();
}

namespace {

// Merges a directory's files with its subdirectories by path: beside "b/", the file "b-c" comes
// before its contents and "b0" after, as '-' < '/' < '0'.
void VisitDir(const TDirMap& dirs, TDirMap::const_iterator dir, const TVisitFile& visit)
{
    const std::string& key = dir->first;
    const TDirFiles& files = dir->second;
    int i = 0;
    auto emitBefore = [&](std::string_view bound) {
        for (; i < files.Count() && (bound.empty() || files.Name(i) < bound); ++i)
            visit(key, files, i);
    };
    for (auto child = std::next(dir); child != dirs.end() && child->first.starts_with(key);) {
        // The rest of the child's key, '/' included, is how its files' paths
        // continue after this directory.
        emitBefore(std::string_view(child->first).substr(key.size()));
        VisitDir(dirs, child, visit);
        // The recursion has covered all below the child, so go on past it.
        child = dirs.lower_bound(PastPrefix(child->first));
    }
    emitBefore({});
}

}  // namespace

void ForEachFile(const TDirMap& Dirs, const TVisitFile& Visit)
{
    // Below the root's entry ("" sorts first) lies every other; a part of
    // the tree may have several tops.
    for (auto it = Dirs.begin(); it != Dirs.end(); it = Dirs.lower_bound(PastPrefix(it->first))) {
        VisitDir(Dirs, it, Visit);
        // The root's visit covered everything, and PastPrefix cannot take its empty key.
        if (it->first.empty())
            break;
    }
}
