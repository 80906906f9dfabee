/*
 * Trims, lowers, compares and parses text byte by byte, independent of the process locale.
 */
#include "platform/runtime/text.h"

#include <algorithm>
#include <charconv>

namespace platform {

std::string_view TrimBlanks(std::string_view s)
{
    const size_t first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    // For "  ab " the first kept index is 2 and the last is 3, so two characters remain; the view
    // still points into the caller's text.
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

char LowerAscii(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

std::string LowerAscii(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        c = LowerAscii(c);
    return out;
}

bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b)
{
    return std::ranges::equal(a, b, [](char x, char y) { return LowerAscii(x) == LowerAscii(y); });
}

bool ParseHex(std::string_view s, uint32_t& out)
{
    // from_chars alone would take any number of leading zeros.
    if (s.empty() || s.size() > 8)
        return false;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 16);
    // Parsing stops at the first non-digit, so "1g" fails on the end check, with `out` already set
    // to 1.
    return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace platform
