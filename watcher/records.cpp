#include "watcher/records.h"

#include "platform/runtime/text.h"

#include <charconv>

// Fields count from 1: field 2 of "a;b;c" is "b". A field past the end and an empty one both give
// an empty string.
std::string ExtractField(std::string_view Text, int N, char Separator)
{
    if (N < 1)
        return {};
    size_t start = 0;
    for (int k = 1; k < N; ++k) {
        const size_t sep = Text.find(Separator, start);
        if (sep == std::string_view::npos)
            return {};
        start = sep + 1;
    }
    const size_t end = Text.find(Separator, start);
    return std::string(Text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

namespace {

template <typename Int>
void AppendInt(std::string& out, Int v)
{
    // A 64-bit number takes at most 20 characters with its sign. to_chars writes no terminating
    // zero, so r.ptr marks the end.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// "|size|attributes", the middle of both kinds of record.
template <typename Size>
void AppendSizeAndAttr(std::string& out, Size size, int32_t attr)
{
    out += '|';
    AppendInt(out, size);
    out += '|';
    AppendInt(out, attr);
}

template <typename Size>
std::string SnapshotRecord(std::string_view Path, Size size, const TRecordValues& v)
{
    std::string out;
    out.reserve(Path.size() + 44);
    out.append(Path);
    AppendSizeAndAttr(out, size, v.Attr);
    out += '|';
    AppendInt(out, v.Time);
    return out;
}

template <typename Size>
std::string ChangeRecord(std::string_view Kind, std::string_view Path, Size size, const TRecordValues& v)
{
    std::string out;
    out.reserve(Path.size() + 48);
    out.append(Kind);
    AppendSizeAndAttr(out, size, v.Attr);
    out += '|';
    out.append(Path);
    out += '|';
    AppendInt(out, v.Time);
    return out;
}

}  // namespace

std::string FormatSnapshotRecord(std::string_view Path, const TRecordValues& v)
{
    // v.Size is signed and 32 bits wide, so a file of 3000000000 bytes is written as -1294967296;
    // the overload with WholeSize writes the full number.
    return SnapshotRecord(Path, v.Size, v);
}

std::string FormatSnapshotRecord(std::string_view Path, const TRecordValues& v, uint64_t WholeSize)
{
    return SnapshotRecord(Path, WholeSize, v);
}

std::string FormatChangeRecord(std::string_view Kind, std::string_view Path, const TRecordValues& v)
{
    return ChangeRecord(Kind, Path, v.Size, v);
}

std::string FormatChangeRecord(std::string_view Kind, std::string_view Path, const TRecordValues& v,
                               uint64_t WholeSize)
{
    return ChangeRecord(Kind, Path, WholeSize, v);
}

std::string_view ChangeKind(TVoNotifierExplain Reason)
{
    switch (Reason) {
    case neNew: return kNewKind;
    case neDeleted: return kDeletedKind;
    case neChanged: return kChangedKind;
    case neRenamed: return kRenamedKind;
    case neDebug: break;
    }
    return {};
}

namespace {

// Each '|' of a rename's paths written twice: with two paths in one line a
// single '|' could end either, and the line would split more than one way.
// Paths without '|' come out as they are.
std::string PipesDoubled(std::string_view Path)
{
    std::string out;
    out.reserve(Path.size());
    for (const char c : Path) {
        out += c;
        if (c == '|')
            out += c;
    }
    return out;
}

// A rename's old path goes last, so that the numbers still read from the
// ends of the new path's fields and all that follows them is the old path.
template <typename Size>
std::string ChangeLine(const TChangeRecord& Record, Size size)
{
    if (Record.Reason != neRenamed)
        return ChangeRecord(ChangeKind(Record.Reason), Record.Path, size, Record.Values);
    return ChangeRecord(kRenamedKind, PipesDoubled(Record.Path), size, Record.Values)
        .append(1, '|')
        .append(PipesDoubled(Record.From));
}

}  // namespace

std::string FormatChangeRecord(const TChangeRecord& Record, uint64_t WholeSize)
{
    return ChangeLine(Record, WholeSize);
}

std::string TChangeRecord::Text() const
{
    return ChangeLine(*this, Values.Size);
}
