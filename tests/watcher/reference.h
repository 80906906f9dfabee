#pragma once

// A naive reference of the snapshot lists and their comparison, written one
// record at a time: sorted insertion that ignores equal records, a forward
// lookup from a cursor that stays put on a miss, deletion and replacement in
// place. A record is its line and the file's identity; a differing identity
// is a change even under an equal line. The watcher's merge must give
// exactly its results.

#include "platform/files/filerecord.h"
#include "tests/common/watcher/recordlist.h"
#include "tests/common/watcher/recordtext.h"
#include "watcher/records.h"

#include <filesystem>
#include <ostream>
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

struct Record {
    std::string Line;
    platform::FileIdentity Identity;
    friend bool operator==(const Record&, const Record&) = default;
};

inline std::ostream& operator<<(std::ostream& os, const Record& r)
{
    return os << r.Line << " #" << r.Identity.Size << ":" << r.Identity.MTime.Sec << "." << r.Identity.MTime.Nsec
              << ":" << r.Identity.Inode;
}

struct List {
    std::vector<Record> Records;

    std::vector<std::string> Lines() const
    {
        std::vector<std::string> out;
        for (const auto& r : Records)
            out.push_back(r.Line);
        return out;
    }

    void Add(const std::string& line, const platform::FileIdentity& id)
    {
        const std::string path = PathOf(line);
        size_t lo = 0, hi = Records.size();
        while (lo < hi) {
            const size_t mid = (lo + hi) / 2;
            if (PathOf(Records[mid].Line) < path)
                lo = mid + 1;
            else
                hi = mid;
        }
        for (size_t i = lo; i < Records.size() && PathOf(Records[i].Line) == path; ++i)
            if (Records[i] == Record{line, id})
                return;
        Records.insert(Records.begin() + lo, Record{line, id});
    }
};

// The watcher's list as the reference's records.
inline std::vector<Record> RecordsOf(const TRecordList& list)
{
    std::vector<Record> out;
    for (int i = 0; i < list.Count(); ++i)
        out.push_back(Record{list.Line(i), list.Identity(i)});
    return out;
}

inline int FindRecord(const std::string& path, const List& list, int& cursor)
{
    if (list.Records.empty() || cursor > int(list.Records.size()) - 1)
        return -1;
    for (int i = cursor; i < int(list.Records.size()); ++i)
        if (PathOf(list.Records[i].Line) == path) {
            cursor = i;
            return i;
        }
    return -1;
}

// A change as the tests hold it: the record's text and the file's whole size.
struct Change {
    std::string Text;
    uint64_t WholeSize = 0;
    platform::FileTime MTime;
    friend bool operator==(const Change&, const Change&) = default;
};

inline std::ostream& operator<<(std::ostream& os, const Change& c)
{
    return os << c.Text << " (" << c.WholeSize << ", " << c.MTime.Sec << "." << c.MTime.Nsec << ")";
}

// The text form of a cycle's records.
inline std::vector<std::string> Texts(const std::vector<TChangeRecord>& records)
{
    std::vector<std::string> out;
    for (const auto& r : records)
        out.push_back(r.Text());
    return out;
}

// A cycle's records, to hold beside Compare's.
inline std::vector<Change> Changes(const std::vector<TChangeRecord>& records)
{
    std::vector<Change> out;
    for (const auto& r : records)
        out.push_back(Change{r.Text(), r.WholeSize, r.MTime});
    return out;
}

// Both passes, changing `internal` in place; returns the change records.
inline std::vector<Change> Compare(List& internal, const List& external)
{
    auto text = [](const char* kind, const std::string& path, const TRecordValues& v) {
        return std::string(kind) + "|" + std::to_string(v.Size) + "|" + std::to_string(v.Attr) + "|" + path + "|" +
               std::to_string(v.Time);
    };
    std::vector<Change> changes;
    int cursor = 0;
    for (int i = 0; i < int(internal.Records.size());) {
        const std::string path = PathOf(internal.Records[i].Line);
        const int at = FindRecord(path, external, cursor);
        if (at < 0) {
            changes.push_back({"DEL|0|0|" + path + "|0", 0, {}});
            internal.Records.erase(internal.Records.begin() + i);
            continue;
        }
        const Record& fresh = external.Records[at];
        if (!(fresh == internal.Records[i])) {
            changes.push_back({text("CHG", path, ValuesOf(fresh.Line)), fresh.Identity.Size, fresh.Identity.MTime});
            internal.Records[i] = fresh;
        }
        ++i;
    }
    cursor = 0;
    for (const Record& r : external.Records) {
        const std::string path = PathOf(r.Line);
        if (FindRecord(path, internal, cursor) < 0) {
            internal.Add(r.Line, r.Identity);
            changes.push_back({text("NEW", path, ValuesOf(r.Line)), r.Identity.Size, r.Identity.MTime});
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
                     std::to_string(info.Time),
                 info.Identity);
    }
}

}  // namespace reference
