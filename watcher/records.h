#pragma once

// The text forms the watcher keeps and reports: snapshot records
// "path|size|attributes|time" and change records "KIND|size|attributes|path|time",
// and the small routines that read them back.

#include "platform/files/filerecord.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Field N (from 1) of Text; empty for N out of range.
std::string ExtractField(std::string_view Text, int N, char Separator);


struct TRecordValues {
    int32_t Size = 0;
    int32_t Attr = 0;
    int32_t Time = 0;
    friend bool operator==(const TRecordValues&, const TRecordValues&) = default;
};

std::string FormatSnapshotRecord(std::string_view Path, const TRecordValues& v);
// The same with the file's whole size written in place of v.Size, for output
// that shows real sizes.
std::string FormatSnapshotRecord(std::string_view Path, const TRecordValues& v, uint64_t WholeSize);

inline constexpr std::string_view kNewKind = "NEW";
inline constexpr std::string_view kDeletedKind = "DEL";
inline constexpr std::string_view kChangedKind = "CHG";
inline constexpr std::string_view kRenamedKind = "MOV";

std::string FormatChangeRecord(std::string_view Kind, std::string_view Path, const TRecordValues& v);
std::string FormatChangeRecord(std::string_view Kind, std::string_view Path, const TRecordValues& v,
                               uint64_t WholeSize);

// The reason passed with every watcher event. neRenamed comes only where
// renames are asked for, after the others so that their values stay.
enum TVoNotifierExplain : uint8_t { neNew, neDeleted, neChanged, neDebug, neRenamed };

// "NEW", "DEL", "CHG" or "MOV" for the change reasons.
std::string_view ChangeKind(TVoNotifierExplain Reason);

// One difference a cycle found. Kept as fields: the text form is made only
// where a line is written.
struct TChangeRecord {
    TVoNotifierExplain Reason = neNew;
    std::string Path;
    TRecordValues Values;
    // The file's size in full (Values.Size holds its low 32 bits); 0 for a
    // deletion.
    uint64_t WholeSize = 0;
    // Its modification time; zero for a deletion.
    platform::FileTime MTime;
    // A rename's old path (Path is the new one); empty otherwise.
    std::string From = {};
    // Which file it is, to pair a deletion with a new name: the device and
    // the identity the file had (a deletion) or has (the others). Zero
    // where unknown.
    uint64_t Device = 0;
    platform::FileIdentity Identity = {};
    // The hash of its content (--verify-content), where it was read.
    std::optional<uint64_t> Content = {};

    // "KIND|size|attributes|path|time", and "|oldpath" after a rename's,
    // whose two paths have each '|' doubled.
    std::string Text() const;
    friend bool operator==(const TChangeRecord&, const TChangeRecord&) = default;
};

// The same with the whole size, as output shows it.
std::string FormatChangeRecord(const TChangeRecord& Record, uint64_t WholeSize);
