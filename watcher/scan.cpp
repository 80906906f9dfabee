#include "watcher/scan.h"

#include "platform/files/filerecord.h"
#include "watcher/pump.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QLoggingCategory>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

Q_LOGGING_CATEGORY(lcScan, "sentrel.watcher.scan", QtWarningMsg)

namespace {

// Gone between its listing and its opening, or replaced by a file or a link.
bool IsGoneError(int error)
{
    return error == ENOENT || error == ENOTDIR || error == ELOOP;
}

struct Item {
    uint32_t Offset = 0;  // of the name in the directory's name buffer
    uint32_t Len = 0;
    bool IsDir = false;
    platform::FileInfo Info;
};

// One directory's entries: their names in one buffer, and their facts.
struct Listing {
    std::string Names;
    std::vector<Item> Items;
};

// Directories at least this large (their own size, in bytes) are read aside.
std::atomic<uint64_t> gLargeListing{1 << 20};

using TAccept = std::function<bool(std::string_view entry, bool isDir)>;

void ReadListing(platform::DirectoryReader& reader, bool withDirs, const TAccept& accept, Listing& out,
                 TEventPump* pump)
{
    std::string_view entry;
    platform::FileInfo info;
    while (reader.Next(entry, info)) {
        if (pump)
            pump->Poll();
        const bool isDir = platform::IsDirectoryAttr(info.Attr);
        if ((isDir && !withDirs) || !accept(entry, isDir))
            continue;
        MakeRoomServing(out.Items, pump);
        out.Items.push_back(Item{uint32_t(out.Names.size()), uint32_t(entry.size()), isDir, info});
        out.Names.append(entry);
    }
}

// A huge directory is read by a thread of its own while this one serves the
// event loop: there a single call of the system can take a tenth of a second.
void ReadAside(platform::DirectoryReader& reader, bool withDirs, const TAccept& accept, Listing& out)
{
    std::atomic<bool> done{false};
    QAbstractEventDispatcher* const dispatcher = QAbstractEventDispatcher::instance();
    std::thread worker([&] {
        ReadListing(reader, withDirs, accept, out, nullptr);
        done.store(true, std::memory_order_release);
        // Wakes the wait below, which sleeps until something comes; no event
        // is made here to be destroyed there.
        dispatcher->wakeUp();
    });
    while (!done.load(std::memory_order_acquire))
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    worker.join();
}

// Sorts one directory's items. A huge directory is sorted in runs, then
// merged pass by pass, serving the event loop between steps: a million
// entries must not hold it for the whole sort.
template <typename Less>
void SortServing(std::vector<Item>& items, Less less, TEventPump* pump)
{
    constexpr size_t kRun = 4096;
    const size_t n = items.size();
    if (!pump || n <= kRun) {
        std::sort(items.begin(), items.end(), less);
        return;
    }
    for (size_t at = 0; at < n; at += kRun) {
        std::sort(items.begin() + at, items.begin() + std::min(at + kRun, n), less);
        pump->PollNow();
    }
    std::vector<Item> merged;
    merged.reserve(n);
    for (size_t width = kRun; width < n; width *= 2) {
        merged.clear();
        for (size_t lo = 0; lo < n; lo += 2 * width) {
            const size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
            size_t a = lo, b = mid;
            while (a < mid || b < hi) {
                const bool takeB = a == mid || (b < hi && less(items[b], items[a]));
                merged.push_back(takeB ? items[b++] : items[a++]);
                if (merged.size() % kRun == 0)
                    pump->PollNow();
            }
        }
        items.swap(merged);
    }
}

class Scanner {
public:
    Scanner(TRecordList& list, const TScanSettings& settings, bool recurse, TEventPump* pump,
            std::vector<TUnreadableDir>* unreadable)
        : FList(list), FSettings(settings), FRecurse(recurse), FPump(pump), FUnreadable(unreadable),
          FRootLength(WithTrailingSlash(settings.PathToSpy).size())
    {
    }

    // `path` holds the directory's path with its trailing '/'; it is used as
    // a buffer for the paths below and is given back unchanged.
    void ScanDir(const platform::DirectoryReader* parent, const std::string& name, std::string& path)
    {
        if (IsExcludedPath(FSettings.PathToSpy, FSettings.ExcludeSubPaths, path))
            return;
        auto reader = Open(parent, name, path);
        if (!reader)
            return;

        Listing listing;
        const auto accept = [&](std::string_view entry, bool isDir) {
            return !FSettings.FileFilter || Accepted(path, entry, isDir);
        };
        if (FPump && QAbstractEventDispatcher::instance() && reader->ListingSize() >= gLargeListing.load())
            ReadAside(*reader, FRecurse, accept, listing);
        else
            ReadListing(*reader, FRecurse, accept, listing, FPump);
        const std::string& names = listing.Names;
        std::vector<Item>& items = listing.Items;

        // Visiting each directory's entries in the order of name, with '/'
        // after a directory's name, emits the full paths in byte order: the
        // list is built sorted, without a sort over the whole tree.
        auto key = [&](const Item& it, size_t i) -> int {
            return i < it.Len ? static_cast<unsigned char>(names[it.Offset + i]) : (it.IsDir && i == it.Len ? '/' : -1);
        };
        SortServing(
            items,
            [&](const Item& a, const Item& b) {
                for (size_t i = 0;; ++i) {
                    const int ca = key(a, i), cb = key(b, i);
                    if (ca != cb)
                        return ca < cb;
                    if (ca < 0)
                        return false;
                }
            },
            FPump);

        const size_t base = path.size();
        std::string sub;
        for (const Item& it : items) {
            if (FPump)
                FPump->Poll();
            path.append(names, it.Offset, it.Len);
            if (it.IsDir) {
                sub.assign(names, it.Offset, it.Len);
                path += '/';
                ScanDir(reader.get(), sub, path);
            } else {
                FList.MakeRoom(FPump);
                FList.Append(path, TRecordValues{it.Info.Size, it.Info.Attr, it.Info.Time}, it.Info.Identity);
            }
            path.resize(base);
        }
    }

    // Null when it cannot be listed: gone meanwhile says nothing, anything
    // else makes `path` unreadable.
    std::unique_ptr<platform::DirectoryReader> Open(const platform::DirectoryReader* parent, const std::string& name,
                                                    const std::string& path)
    {
        int error = 0;
        auto reader = platform::DirectoryReader::Open(parent, name, &error);
        if (!reader) {
            qCDebug(lcScan) << "not listed:" << name.c_str() << strerror(error);
            if (!IsGoneError(error) && FUnreadable)
                FUnreadable->push_back(TUnreadableDir{path, error});
        }
        return reader;
    }

private:
    bool Accepted(const std::string& dir, std::string_view entry, bool isDir)
    {
        // The scanned directory always lies in the root (an incremental scan
        // starts below it).
        FRelative.assign(dir, std::min(FRootLength, dir.size()));
        FRelative += entry;
        if (isDir)
            FRelative += '/';
        return FSettings.FileFilter(FRelative);
    }

    TRecordList& FList;
    const TScanSettings& FSettings;
    bool FRecurse;
    TEventPump* FPump;
    std::vector<TUnreadableDir>* FUnreadable;
    size_t FRootLength;
    std::string FRelative;
};

}  // namespace

void ScanTree(TRecordList& List, const TScanSettings& Settings, std::string_view Dir, TEventPump* Pump,
              std::vector<TUnreadableDir>* Unreadable)
{
    if (Dir.empty())
        return;
    const int held = List.Count();
    const std::string root = WithTrailingSlash(Dir);
    std::string path = root;
    Scanner(List, Settings, Settings.WatchSubTree, Pump, Unreadable).ScanDir(nullptr, root, path);
    if (held > 0)
        List.Settle(held);
}

void SetLargeListingForTesting(uint64_t Bytes)
{
    gLargeListing = Bytes;
}

void ScanPart(TRecordList& List, const TScanSettings& Settings, std::string_view Dir, bool Tree, TEventPump* Pump,
              std::vector<TUnreadableDir>* Unreadable)
{
    std::string path = WithTrailingSlash(Dir);
    Scanner scanner(List, Settings, Tree && Settings.WatchSubTree, Pump, Unreadable);
    if (path == WithTrailingSlash(Settings.PathToSpy)) {
        scanner.ScanDir(nullptr, path, path);
        return;
    }
    // Below the root nothing is followed: the directory is opened as an
    // entry of its parent, as the whole tree's scan reaches it.
    const size_t slash = path.rfind('/', path.size() - 2);
    const std::string parentPath = path.substr(0, slash + 1);
    const std::string name = path.substr(slash + 1, path.size() - slash - 2);
    if (auto parent = scanner.Open(nullptr, parentPath, path))
        scanner.ScanDir(parent.get(), name, path);
}
