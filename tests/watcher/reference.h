#pragma once

// A naive reference of the snapshot lists and their comparison, written one
// record at a time: sorted insertion that ignores equal lines, a forward
// lookup from a cursor that stays put on a miss, deletion and replacement in
// place. The watcher's merge must give exactly its results.

#include "platform/files/filerecord.h"
#include "watcher/records.h"

#include <filesystem>
#include <string>
#include <vector>

namespace reference {

inline std::string PathOf(const std::string& line)
{
    std::string_view path;
    TRecordValues v;
    SplitSnapshotRecord(line, path, v);
    return std::string(path);
}

inline TRecordValues ValuesOf(const std::string& line)
{
    std::string_view path;
    TRecordValues v;
    SplitSnapshotRecord(line, path, v);
    return v;
}

struct List {
    std::vector<std::string> Lines;

    void Add(const std::string& line)
    {
        const std::string path = PathOf(line);
        size_t lo = 0, hi = Lines.size();
        while (lo < hi) {
            const size_t mid = (lo + hi) / 2;
            if (PathOf(Lines[mid]) < path)
                lo = mid + 1;
            else
                hi = mid;
        }
        for (size_t i = lo; i < Lines.size() && PathOf(Lines[i]) == path; ++i)
            if (Lines[i] == line)
                return;
        Lines.insert(Lines.begin() + lo, line);
    }
};

inline int FindRecord(const std::string& path, const List& list, int& cursor, TRecordValues& v)
{
    if (list.Lines.empty() || cursor > int(list.Lines.size()) - 1)
        return -1;
    for (int i = cursor; i < int(list.Lines.size()); ++i)
        if (PathOf(list.Lines[i]) == path) {
            cursor = i;
            v = ValuesOf(list.Lines[i]);
            return i;
        }
    return -1;
}

// Both passes, changing `internal` in place; returns the change records.
// The text form of a cycle's records, to hold beside Compare's.
inline std::vector<std::string> Texts(const std::vector<TChangeRecord>& records)
{
    std::vector<std::string> out;
    for (const auto& r : records)
        out.push_back(r.Text());
    return out;
}

inline std::vector<std::string> Compare(List& internal, const List& external)
{
    std::vector<std::string> changes;
    int cursor = 0;
    for (int i = 0; i < int(internal.Lines.size());) {
        const std::string path = PathOf(internal.Lines[i]);
        const TRecordValues stored = ValuesOf(internal.Lines[i]);
        TRecordValues fresh;
        if (FindRecord(path, external, cursor, fresh) < 0) {
            changes.push_back("DEL|0|0|" + path + "|0");
            internal.Lines.erase(internal.Lines.begin() + i);
            continue;
        }
        if (!(fresh == stored)) {
            changes.push_back("CHG|" + std::to_string(fresh.Size) + "|" + std::to_string(fresh.Attr) + "|" + path +
                              "|" + std::to_string(fresh.Time));
            internal.Lines[i] = path + "|" + std::to_string(fresh.Size) + "|" + std::to_string(fresh.Attr) + "|" +
                                std::to_string(fresh.Time);
        }
        ++i;
    }
    cursor = 0;
    for (const std::string& line : external.Lines) {
        const std::string path = PathOf(line);
        TRecordValues unused;
        if (FindRecord(path, internal, cursor, unused) < 0) {
            internal.Add(line);
            const TRecordValues v = ValuesOf(line);
            changes.push_back("NEW|" + std::to_string(v.Size) + "|" + std::to_string(v.Attr) + "|" + path + "|" +
                              std::to_string(v.Time));
        }
    }
    return changes;
}

// An independent walk of a real tree: std::filesystem lists, each entry's
// facts come from the platform's lstat, every record goes in one at a time.
inline void Scan(List& list, const std::string& dir, bool subtree)
{
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string path = it->path().string();
        platform::FileInfo info;
        if (!platform::StatEntry(path, info))
            continue;
        if (platform::IsDirectoryAttr(info.Attr)) {
            if (subtree)
                Scan(list, path, subtree);
            continue;
        }
        list.Add(path + "|" + std::to_string(info.Size) + "|" + std::to_string(info.Attr) + "|" +
                 std::to_string(info.Time));
    }
}

}  // namespace reference
