#pragma once

// A cycle that looks only where the notifier saw changes: the files of each
// directory whose entries changed, and everything below a directory that
// came, went or had its rights changed, compared with the same parts of the
// snapshot. Its change records, their order and the snapshot it leaves are
// what a rescan of the whole tree gives, as long as no change went unseen.

#include "watcher/recordlist.h"
#include "watcher/records.h"
#include "watcher/scan.h"

#include <set>
#include <string>
#include <string_view>
#include <vector>

class TEventPump;

struct TDirtyPart {
    std::string Prefix;  // the directory's path with its trailing '/', as records begin
    bool Tree = false;   // everything below it, not only its own files
    friend bool operator==(const TDirtyPart&, const TDirtyPart&) = default;
};

// The parts to look at, disjoint and in the order of their paths. `Dirs`
// and `Trees` are relative to `Root` ("" is the root itself); a directory
// inside a tree looked at anyway is dropped.
std::vector<TDirtyPart> DirtyParts(std::string_view Root, const std::set<std::string>& Dirs,
                                   const std::set<std::string>& Trees);

class TPartialCycle {
public:
    // Scans every part afresh and compares it with `Stored`, which must not
    // change until Apply. A directory that cannot be read keeps its records,
    // as in a whole scan.
    TPartialCycle(const TRecordList& Stored, const TScanSettings& Settings, const std::vector<TDirtyPart>& Parts,
                  TEventPump* Pump);

    // The records a whole rescan would hold.
    int FreshCount() const { return FFreshCount; }
    // The directories found unreadable, and whether a directory was looked
    // at (so that what was said of it before may be forgotten).
    const std::vector<TUnreadableDir>& Unreadable() const { return FUnreadable; }
    bool Looked(std::string_view Dir) const;

    // Deleted and changed files, in the snapshot's order.
    void FindDeletedAndChanged(std::vector<TChangeRecord>& Changes) const;
    // New files, in the order of their paths.
    void FindNew(std::vector<TChangeRecord>& Changes) const;
    // Brings `Stored` to what a whole rescan would leave.
    void Apply(TRecordList& Stored, TEventPump* Pump) const;

private:
    struct Change {
        int Stored;  // index in the snapshot
        int Part;
        int Fresh;   // index in the part's fresh list, -1 when gone
    };
    struct New {
        int Part;
        int Fresh;
    };
    struct Part {
        TDirtyPart Where;
        TRecordList Fresh;
    };

    std::vector<int> StoredIndices(const TRecordList& Stored, const TDirtyPart& Where, TEventPump* Pump) const;
    void Compare(const TRecordList& Stored, int part, const std::vector<int>& old, TEventPump* Pump);

    const TRecordList& FStored;
    std::vector<Part> FParts;
    std::vector<TUnreadableDir> FUnreadable;
    std::vector<Change> FChanges;  // in the snapshot's order
    std::vector<New> FNew;         // in the order of their paths
    int FFreshCount = 0;
};
