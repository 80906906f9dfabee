#include "watcher/records.h"

#include "platform/runtime/text.h"

#include <charconv>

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

int32_t StrToIntVal(std::string_view Text)
{
    size_t i = 0;
    while (i < Text.size() && (Text[i] == ' ' || Text[i] == '\t'))
        ++i;
    bool negative = false;
    if (i < Text.size() && (Text[i] == '+' || Text[i] == '-')) {
        negative = Text[i] == '-';
        ++i;
    }
    const size_t digits = i;
    uint32_t value = 0;
    while (i < Text.size() && Text[i] >= '0' && Text[i] <= '9')
        value = value * 10 + uint32_t(Text[i++] - '0');
    if (i != Text.size() || i == digits)
        return static_cast<int32_t>(value);  // malformed: the digits so far, unsigned
    return static_cast<int32_t>(negative ? 0u - value : value);
}

namespace {

template <typename Int>
void AppendInt(std::string& out, Int v)
{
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

// Parses a whole field written by the program; anything else goes through
// StrToIntVal's lenient reading.
int32_t ParseInt(std::string_view s)
{
    int32_t v = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec == std::errc() && r.ptr == s.data() + s.size())
        return v;
    return StrToIntVal(s);
}

}  // namespace

std::string FormatSnapshotRecord(std::string_view Path, const TRecordValues& v)
{
    return SnapshotRecord(Path, v.Size, v);
}

std::string FormatSnapshotRecord(std::string_view Path, const TRecordValues& v, uint64_t WholeSize)
{
    return SnapshotRecord(Path, WholeSize, v);
}

bool SplitSnapshotRecord(std::string_view Line, std::string_view& Path, TRecordValues& v)
{
    size_t end = Line.size();
    int32_t* fields[3] = {&v.Time, &v.Attr, &v.Size};
    for (int32_t* f : fields) {
        const size_t sep = Line.rfind('|', end == 0 ? 0 : end - 1);
        if (sep == std::string_view::npos || end == 0)
            return false;
        *f = ParseInt(Line.substr(sep + 1, end - sep - 1));
        end = sep;
    }
    Path = Line.substr(0, end);
    return true;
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
