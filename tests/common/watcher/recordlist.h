#pragma once

// A flat snapshot list, for tests and benches that hold a whole tree's
// records at once: one record per file, kept in ascending order of the
// path's bytes. Paths are stored once in large blocks, each after its length, and
// the numbers beside them, so a million records cost about the length of
// their paths plus 49 bytes.

#include "platform/files/filerecord.h"
#include "watcher/records.h"
#include "watcher/treestore.h"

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

    std::string_view Path(int i) const { return PathAt(FEntries[i].Path); }
    TRecordValues Values(int i) const
    {
        const Entry& e = FEntries[i];
        return {static_cast<int32_t>(static_cast<uint32_t>(e.Identity.Size)), e.Attr, e.Time};
    }
    // What tells this version of the file from another; not part of Line().
    const platform::FileIdentity& Identity(int i) const { return FEntries[i].Identity; }
    // Record i as text, "path|size|attributes|time".
    std::string Line(int i) const { return FormatSnapshotRecord(Path(i), Values(i)); }
    std::vector<std::string> Lines() const;

    void Clear();

    // Appends at the end. The caller keeps the order (a scan emits paths in
    // order); Settle() restores it when records were added to a held list.
    // The record's size is the low 32 bits of id.Size, as a scan gives them:
    // v.Size is not kept apart.
    void Append(std::string_view path, const TRecordValues& v, const platform::FileIdentity& id);
    // Appends a copy of record i of `other`, whatever it keeps beside the path.
    void AppendFrom(const TRecordList& other, int i);

    // Puts the records appended since `held` (the count before they were
    // added) into their sorted places and drops records equal to one held
    // before them (line and identity), as a sorted list that ignores
    // duplicates would.
    void Settle(int held);

    // Index of the first record whose path is not less than `path`, at or
    // after `from`.
    int LowerBound(std::string_view path, int from = 0) const;

private:
    // The identity is most of a record's cost: the record's size is its low
    // half and the path's length sits in front of the path (one byte for
    // most), so that an entry stays at 64 bytes. The watcher's own snapshot
    // is kept in TDirFiles, at 44.
    struct Entry {
        const char* Path;  // at the path's length, 7 bits a byte, low first
        int32_t Attr;
        int32_t Time;
        platform::FileIdentity Identity;
    };
    static_assert(sizeof(Entry) <= 64);

    static std::string_view PathAt(const char* at)
    {
        const auto* p = reinterpret_cast<const unsigned char*>(at);
        uint32_t len = 0;
        for (int shift = 0;; shift += 7) {
            const unsigned char b = *p++;
            len |= uint32_t(b & 0x7f) << shift;
            if (!(b & 0x80))
                break;
        }
        return {reinterpret_cast<const char*>(p), len};
    }
    const char* Store(std::string_view path);

    std::vector<Entry> FEntries;
    std::vector<std::unique_ptr<char[]>> FBlocks;
    size_t FBlockFree = 0;
    char* FBlockNext = nullptr;
};

// Every file of `Dirs` as records of whole paths, `Prefix` + key + name, in
// the byte order of those paths, appended to `Out`.
void FlattenDirs(const TDirMap& Dirs, std::string_view Prefix, TRecordList& Out);
