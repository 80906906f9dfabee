#pragma once

// A snapshot list: one record per file, kept in ascending order of the path's
// bytes. Paths are stored once in large blocks and the numbers beside them,
// so a million records cost about the length of their paths plus 48 bytes.

#include "platform/files/filerecord.h"
#include "watcher/records.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

class TRecordList {
public:
    TRecordList() = default;
    TRecordList(TRecordList&&) noexcept = default;
    TRecordList& operator=(TRecordList&&) noexcept = default;

    int Count() const { return static_cast<int>(FEntries.size()); }

    std::string_view Path(int i) const { return {FEntries[i].Path, FEntries[i].PathLen}; }
    const TRecordValues& Values(int i) const { return FEntries[i].Values; }
    // What tells this version of the file from another; not part of Line().
    const platform::FileIdentity& Identity(int i) const { return FEntries[i].Identity; }
    // Record i as text, "path|size|attributes|time".
    std::string Line(int i) const { return FormatSnapshotRecord(Path(i), Values(i)); }
    std::vector<std::string> Lines() const;

    void Clear();
    void Swap(TRecordList& other) noexcept;

    // Appends at the end. The caller keeps the order (a scan emits paths in
    // order); Settle() restores it when records were added to a held list.
    void Append(std::string_view path, const TRecordValues& v, const platform::FileIdentity& id);

    // Puts the records appended since `held` (the count before they were
    // added) into their sorted places and drops records equal to one held
    // before them (line and identity), as a sorted list that ignores
    // duplicates would.
    void Settle(int held);

    // Index of the first record whose path is not less than `path`, at or
    // after `from`.
    int LowerBound(std::string_view path, int from = 0) const;

private:
    // Laid out without padding: the identity is half of every record's cost.
    struct Entry {
        const char* Path;
        uint32_t PathLen;
        TRecordValues Values;
        platform::FileIdentity Identity;
    };
    static_assert(sizeof(Entry) <= 48);
    const char* Store(std::string_view path);

    std::vector<Entry> FEntries;
    std::vector<std::unique_ptr<char[]>> FBlocks;
    size_t FBlockFree = 0;
    char* FBlockNext = nullptr;
};
