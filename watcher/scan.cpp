#include "watcher/scan.h"

#include "platform/files/filerecord.h"
#include "watcher/pump.h"

#include <QLoggingCategory>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

Q_LOGGING_CATEGORY(lcScan, "sentrel.watcher.scan", QtWarningMsg)

namespace {

// Gone between its listing and its opening, or replaced by a file or a link.
bool IsGoneError(int error)
{
    return error == ENOENT || error == ENOTDIR || error == ELOOP;
}

struct Item {
    uint32_t Offset;  // of the name in the directory's name buffer
    uint32_t Len;
    bool IsDir;
    platform::FileInfo Info;
};

class Scanner {
public:
    Scanner(TRecordList& list, const TScanSettings& settings, TEventPump* pump,
            std::vector<TUnreadableDir>* unreadable)
        : FList(list), FSettings(settings), FPump(pump), FUnreadable(unreadable),
          FRootLength(WithTrailingSlash(settings.PathToSpy).size())
    {
    }

    // `path` holds the directory's path with its trailing '/'; it is used as
    // a buffer for the paths below and is given back unchanged.
    void ScanDir(const platform::DirectoryReader* parent, const std::string& name, std::string& path)
    {
        if (IsExcludedPath(FSettings.PathToSpy, FSettings.ExcludeSubPaths, path))
            return;
        int error = 0;
        auto reader = platform::DirectoryReader::Open(parent, name, &error);
        if (!reader) {
            qCDebug(lcScan) << "not listed:" << path.c_str() << strerror(error);
            if (!IsGoneError(error) && FUnreadable)
                FUnreadable->push_back(TUnreadableDir{path, error});
            return;
        }

        std::string names;
        std::vector<Item> items;
        std::string_view entry;
        platform::FileInfo info;
        while (reader->Next(entry, info)) {
            if (FPump)
                FPump->Poll();
            const bool isDir = platform::IsDirectoryAttr(info.Attr);
            if (isDir && !FSettings.WatchSubTree)
                continue;
            if (FSettings.FileFilter && !Accepted(path, entry, isDir))
                continue;
            items.push_back(Item{uint32_t(names.size()), uint32_t(entry.size()), isDir, info});
            names.append(entry);
        }

        // Visiting each directory's entries in the order of name, with '/'
        // after a directory's name, emits the full paths in byte order: the
        // list is built sorted, without a sort over the whole tree.
        auto key = [&](const Item& it, size_t i) -> int {
            return i < it.Len ? static_cast<unsigned char>(names[it.Offset + i]) : (it.IsDir && i == it.Len ? '/' : -1);
        };
        std::sort(items.begin(), items.end(), [&](const Item& a, const Item& b) {
            for (size_t i = 0;; ++i) {
                const int ca = key(a, i), cb = key(b, i);
                if (ca != cb)
                    return ca < cb;
                if (ca < 0)
                    return false;
            }
        });

        const size_t base = path.size();
        std::string sub;
        for (const Item& it : items) {
            path.append(names, it.Offset, it.Len);
            if (it.IsDir) {
                sub.assign(names, it.Offset, it.Len);
                path += '/';
                ScanDir(reader.get(), sub, path);
            } else {
                FList.Append(path, TRecordValues{it.Info.Size, it.Info.Attr, it.Info.Time}, it.Info.Identity);
            }
            path.resize(base);
        }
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
    Scanner(List, Settings, Pump, Unreadable).ScanDir(nullptr, root, path);
    if (held > 0)
        List.Settle(held);
}
