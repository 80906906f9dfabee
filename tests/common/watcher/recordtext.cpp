/*
 * Takes a snapshot line apart from its right end: three numbers are peeled off one by one, and
 * what is left in front of them is the path. Each number gets a strict parse first and the lenient
 * reading only when that fails.
 */
#include "tests/common/watcher/recordtext.h"

#include <charconv>

namespace {

// Parses a whole field written by the program; anything else goes through
// StrToIntVal's lenient reading.
int32_t ParseInt(std::string_view s)
{
    int32_t v = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec == std::errc() && r.ptr == s.data() + s.size())
        return v;
    // Reached for a leading blank or '+', trailing text, or a value out of range: "4294967295"
    // fails above and wraps to -1 here.
    return StrToIntVal(s);
}

}  // namespace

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

bool SplitSnapshotRecord(std::string_view Line, std::string_view& Path, TRecordValues& v)
{
    size_t end = Line.size();
    int32_t* fields[3] = {&v.Time, &v.Attr, &v.Size};
    for (int32_t* f : fields) {
        // Starts just left of the separator found last. In "a|5|32|7" the bars are found at 6, 3
        // and 1, giving time 7, attributes 32, size 5.
        const size_t sep = Line.rfind('|', end == 0 ? 0 : end - 1);
        if (sep == std::string_view::npos || end == 0)
            return false;
        *f = ParseInt(Line.substr(sep + 1, end - sep - 1));
        end = sep;
    }
    Path = Line.substr(0, end);
    return true;
}
