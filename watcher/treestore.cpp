#include "watcher/treestore.h"

#include <algorithm>

void TDirFiles::AppendDevice(uint64_t Device)
{
    if (FEntries.empty())
        FDevice = Device;
    else if (FDevices.empty() && Device != FDevice)
        FDevices.assign(FEntries.size(), FDevice);
    if (!FDevices.empty())
        FDevices.push_back(Device);
}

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

void TDirFiles::Append(std::string_view name, const platform::FileInfo& info)
{
    AppendDevice(info.Device);
    const platform::FileIdentity& id = info.Identity;
    FEntries.push_back(Entry{id.Size, id.MTime.Sec, id.Inode, static_cast<uint32_t>(FNames.size()), info.Time,
                             id.MTime.Nsec, static_cast<uint16_t>(name.size()),
                             static_cast<uint16_t>(info.Attr | (info.Links > 1 ? kLinked : 0))});
    FNames.append(name);
}

void TDirFiles::AppendFrom(const TDirFiles& other, int i)
{
    AppendDevice(other.Device(i));
    Entry e = other.FEntries[i];
    e.NameAt = static_cast<uint32_t>(FNames.size());
    FNames.append(other.Name(i));
    FEntries.push_back(e);
}

void TDirFiles::Sort()
{
    const auto byName = [this](const Entry& a, const Entry& b) {
        return std::string_view(FNames.data() + a.NameAt, a.NameLen) <
               std::string_view(FNames.data() + b.NameAt, b.NameLen);
    };
    if (FDevices.empty()) {
        std::sort(FEntries.begin(), FEntries.end(), byName);
        return;
    }
    // Rare (a file mounted over one): the devices follow their entries.
    std::vector<size_t> order(FEntries.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return byName(FEntries[a], FEntries[b]); });
    std::vector<Entry> entries;
    std::vector<uint64_t> devices;
    entries.reserve(order.size());
    devices.reserve(order.size());
    for (size_t i : order) {
        entries.push_back(FEntries[i]);
        devices.push_back(FDevices[i]);
    }
    FEntries = std::move(entries);
    FDevices = std::move(devices);
}

void TDirFiles::Shrink()
{
    FEntries.shrink_to_fit();
    FNames.shrink_to_fit();
    FDevices.shrink_to_fit();
}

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

void TTreeStore::Replace(std::string_view from, std::string_view to, TDirMap&& fresh)
{
    auto first = FDirs.lower_bound(from);
    const auto last = to.empty() ? FDirs.end() : FDirs.lower_bound(to);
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
        auto handle = fresh.extract(fresh.begin());
        FFiles += handle.mapped().Count();
        Index(handle.key(), handle.mapped(), whole ? nullptr : &was);
        FDirs.insert(first, std::move(handle));
    }
}

std::vector<std::string> TTreeStore::NamesOf(uint64_t Device, uint64_t Inode) const
{
    const auto it = FLinks.find(TFileKey{Device, Inode});
    if (it == FLinks.end())
        return {};
    std::vector<std::string> names = it->second;
    std::sort(names.begin(), names.end());
    return names;
}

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
            files.MarkLinked(i);
            FLinks[file].push_back(key + std::string(files.Name(i)));
        }
    FNewLinks.clear();
}

namespace {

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
        if (it->first.empty())
            break;
    }
}
