#pragma once

// How records read in the output, the journal and the command's input.

#include "cli/cyclesink.h"
#include "cli/options.h"
#include "platform/files/filerecord.h"

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

// The facts of an identity; none when its rights are unknown.
std::optional<TFileFacts> FactsOf(const platform::FileIdentity& Identity, std::optional<uint64_t> Content);

// One event as a line, without its line break: the change record in text,
// an object in JSON. Size is the file's real size, not the event's low 32 bits;
// MTime the modification time, absent for a deletion; From a rename's old
// path; Facts what JSON adds of the file.
std::string FormatWatchEvent(bool Json, const std::string& Name, uint64_t Size, int32_t Attr, int32_t Time,
                             TVoNotifierExplain Reason, std::optional<timespec> MTime = std::nullopt,
                             const std::string& From = {}, const std::optional<TFileFacts>& Facts = std::nullopt);

// "new", "deleted", "changed" or "renamed": a record's reason in JSON and
// in the journal.
const char* ReasonName(TVoNotifierExplain Reason);

// A file's fields in a JSON record, without braces:
// "path":...,"size":...,"attributes":...,"time":...,"mtime":... (null when
// MTime is absent), with "from":... after the path when From is given, and
// with Facts "mode" (octal digits, as stat's %f in base 8), "uid", "gid"
// and "xxh3" (the XXH3-64 hash in hex, as xxhsum -H3 writes it) last.
std::string JsonFileFields(const std::string& Name, uint64_t Size, int32_t Attr, int32_t Time,
                           std::optional<timespec> MTime, const std::string* From = nullptr,
                           const TFileFacts* Facts = nullptr);

// Seconds and nanoseconds since the epoch as local ISO 8601 time with its UTC
// offset: "2024-05-01T09:30:00.123456789+02:00". Any year time_t holds.
std::string IsoTime(const timespec& Time);

timespec AsTimespec(const platform::FileTime& Time);

// A JSON string literal of the bytes: valid UTF-8 kept, each other byte as
// \udc80..\udcff, so that no path is dropped or merged with another.
std::string JsonString(const std::string& Bytes);

// A record as a line of Format, without its end: the path alone (a
// directory's with a trailing '/'), the change record, or a JSON object
// ("type":"directory" for a directory's) ("offline":true for a change made while nothing
// watched). The journal's format gives the text: the command's input.
std::string RecordLine(TOutputFormat Format, const TCycleRecord& Record);
// The same appended to `Out`, with `End` after it: a path goes in as it is,
// without a string of its own.
void AppendRecordLine(std::string& Out, TOutputFormat Format, const TCycleRecord& Record, char End);
