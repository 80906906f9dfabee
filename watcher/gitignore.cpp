#include "watcher/gitignore.h"

#include <algorithm>
#include <cstring>

namespace {

using uchar = unsigned char;

enum TWild : int { wMatch, wNoMatch, wAbortAll };

bool IsGlobSpecial(uchar c)
{
    return c == '*' || c == '?' || c == '[' || c == '\\';
}

// The classes as the C locale has them: bytes past ASCII are in none.
bool InClass(std::string_view name, uchar c, bool& known)
{
    known = true;
    const bool upper = c >= 'A' && c <= 'Z', lower = c >= 'a' && c <= 'z', digit = c >= '0' && c <= '9';
    const bool print = c >= 0x20 && c <= 0x7e;
    // git's own table: no vertical tab, no form feed.
    const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r';
    if (name == "alnum")
        return upper || lower || digit;
    if (name == "alpha")
        return upper || lower;
    if (name == "blank")
        return c == ' ' || c == '\t';
    if (name == "cntrl")
        return c < 0x20 || c == 0x7f;
    if (name == "digit")
        return digit;
    if (name == "graph")
        return print && c != ' ';
    if (name == "lower")
        return lower;
    if (name == "print")
        return print;
    if (name == "punct")
        return print && c != ' ' && !upper && !lower && !digit;
    if (name == "space")
        return space;
    if (name == "upper")
        return upper;
    if (name == "xdigit")
        return digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    known = false;
    return false;
}

// A bracket set at p (just past its '['), against the text's byte t: p is
// left on its closing ']'. wAbortAll for a set that never closes or names
// an unknown class: such a pattern matches nothing.
TWild MatchSet(const uchar*& p, const uchar* pe, uchar t)
{
    auto at = [&](const uchar* q) -> uchar { return q < pe ? *q : 0; };
    uchar pc = at(p);
    if (pc == '^')
        pc = '!';
    const bool negated = pc == '!';
    if (negated)
        pc = at(++p);
    uchar prev = 0;
    bool matched = false;
    // The first byte of the set is taken before a ']' can close it.
    do {
        if (!pc)
            return wAbortAll;
        if (pc == '\\') {
            pc = at(++p);
            if (!pc)
                return wAbortAll;
            matched = matched || t == pc;
        } else if (pc == '-' && prev && at(p + 1) && at(p + 1) != ']') {
            pc = at(++p);
            if (pc == '\\') {
                pc = at(++p);
                if (!pc)
                    return wAbortAll;
            }
            matched = matched || (t <= pc && t >= prev);
            pc = 0;  // a range is no start of the next one
        } else if (pc == '[' && at(p + 1) == ':') {
            const uchar* s = p += 2;
            while ((pc = at(p)) && pc != ']')
                ++p;
            if (!pc)
                return wAbortAll;
            if (p - s - 1 < 0 || p[-1] != ':') {
                // No ":]": the '[' is a member like any other.
                p = s - 2;
                pc = '[';
                matched = matched || t == pc;
                continue;
            }
            bool known = false;
            const bool in = InClass(std::string_view(reinterpret_cast<const char*>(s), p - s - 1), t, known);
            if (!known)
                return wAbortAll;
            matched = matched || in;
            pc = 0;
        } else {
            matched = matched || t == pc;
        }
    } while (prev = pc, (pc = at(++p)) != ']');
    return matched == negated || t == '/' ? wNoMatch : wMatch;
}

// Whether the text matches the pattern, both whole. Only the last star is
// ever given more of the text: what an earlier one would take, the later one
// can take as well, a '/' aside. That one is a star within a name, which
// stops at '/', or else the last "**", which goes on past it. So a match
// takes at most some pattern * text * text steps, where trying every share
// of every star took time growing as text ^ stars.
bool Wild(const uchar* const start, const uchar* const pe, const uchar* const ts, const uchar* const te)
{
    const uchar* p = start;
    const uchar* t = ts;
    // The last star within a name: the pattern past it, and where in the
    // text what follows it is being tried. Null: none since the last "**".
    const uchar* starP = nullptr;
    const uchar* starT = nullptr;
    // The last "**" the same way; by names ("**/") or byte by byte ("**\/").
    const uchar* deepP = nullptr;
    const uchar* deepT = nullptr;
    bool deepNames = false;
    // Puts what follows the star at the first place it could begin from
    // starT on; false when there is none within the name.
    const auto tryStar = [&] {
        if (const uchar c = *starP; !IsGlobSpecial(c)) {
            while (starT < te && *starT != c && *starT != '/')
                ++starT;
            if (starT == te || *starT != c)
                return false;
        }
        p = starP;
        t = starT;
        return true;
    };
    for (;;) {
        if (p == pe) {
            if (t == te)
                return true;
        } else if (*p == '*') {
            const uchar* q = p;
            while (++q < pe && *q == '*') {
            }
            // Only "**" between slashes (or the ends) crosses them.
            const bool deep = q - p >= 2 && (p == start || p[-1] == '/') &&
                              (q == pe || *q == '/' || (*q == '\\' && q + 1 < pe && q[1] == '/'));
            if (q == pe) {
                if (deep || !std::memchr(t, '/', te - t))
                    return true;
                starP = nullptr;  // no star within a name takes a '/'
            } else if (deep) {
                deepNames = *q == '/';
                deepP = deepNames ? q + 1 : q;
                deepT = t;
                starP = nullptr;
                p = deepP;
                continue;
            } else {
                starP = q;
                starT = t;
                if (tryStar())
                    continue;
                starP = nullptr;
            }
        } else if (t < te) {
            const uchar* next = p + 1;
            bool same;
            switch (*p) {
            case '?':
                same = *t != '/';
                break;
            case '\\':
                same = next < pe && *t == *next;
                ++next;
                break;
            case '[': {
                const TWild set = MatchSet(next, pe, *t);
                if (set == wAbortAll)
                    return false;
                same = set == wMatch;
                ++next;
                break;
            }
            default:
                same = *t == *p;
                break;
            }
            if (same) {
                p = next;
                ++t;
                continue;
            }
        } else if (!starP) {
            // The text ran out in what follows the last "**", which needs
            // as many bytes wherever it begins.
            return false;
        } else {
            starP = nullptr;  // so for the last star
        }
        if (starP && starT < te && *starT != '/') {
            ++starT;
            if (tryStar())
                continue;
        }
        starP = nullptr;
        if (!deepP || deepT == te)
            return false;
        if (deepNames) {
            const void* slash = std::memchr(deepT, '/', te - deepT);
            if (!slash)
                return false;
            deepT = static_cast<const uchar*>(slash);
        }
        p = deepP;
        t = ++deepT;
    }
}

const uchar* Bytes(std::string_view s)
{
    return reinterpret_cast<const uchar*>(s.data());
}

// Drops the trailing spaces no backslash escapes.
std::string_view TrimTrailingSpaces(std::string_view line)
{
    size_t keep = line.size(), lastSpace = std::string_view::npos;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == ' ') {
            if (lastSpace == std::string_view::npos)
                lastSpace = i;
            continue;
        }
        if (line[i] == '\\' && ++i >= line.size())
            return line;  // a lone trailing backslash: left as it is
        lastSpace = std::string_view::npos;
    }
    if (lastSpace != std::string_view::npos)
        keep = lastSpace;
    return line.substr(0, keep);
}

size_t LiteralLength(std::string_view pattern)
{
    size_t n = 0;
    while (n < pattern.size() && !IsGlobSpecial(static_cast<uchar>(pattern[n])))
        ++n;
    return n;
}

}  // namespace

bool WildMatch(std::string_view Pattern, std::string_view Text)
{
    const uchar* p = Bytes(Pattern);
    return Wild(p, p + Pattern.size(), Bytes(Text), Bytes(Text) + Text.size());
}

bool TIgnorePattern::Parse(std::string_view Line, std::string_view Base, bool AsLine, TIgnorePattern& Out)
{
    // A pattern ends where a C string would.
    Line = Line.substr(0, Line.find('\0'));
    if (AsLine) {
        if (Line.empty() || Line.front() == '#')
            return false;
        Line = TrimTrailingSpaces(Line);
    }
    if (Line.empty())
        return false;
    Out = TIgnorePattern();
    if (AsLine && Line.front() == '!') {
        Out.FNegative = true;
        Line.remove_prefix(1);
    }
    if (!Line.empty() && Line.back() == '/') {
        Out.FDirOnly = true;
        Line.remove_suffix(1);
    }
    Out.FNameOnly = Line.find('/') == std::string_view::npos;
    Out.FLiteral = LiteralLength(Line);
    Out.FEndsWith = !Line.empty() && Line.front() == '*' && LiteralLength(Line.substr(1)) == Line.size() - 1;
    Out.FPattern = Line;
    Out.FBase = Base;
    return true;
}

bool TIgnorePattern::Matches(std::string_view Path, bool IsDir) const
{
    if (FDirOnly && !IsDir)
        return false;
    std::string_view pattern = FPattern;
    if (FNameOnly) {
        const size_t slash = Path.rfind('/');
        const std::string_view name = slash == std::string_view::npos ? Path : Path.substr(slash + 1);
        if (FLiteral == pattern.size())
            return name == pattern;
        if (FEndsWith)
            return name.size() >= pattern.size() - 1 && name.ends_with(pattern.substr(1));
        return WildMatch(pattern, name);
    }
    // From the base; one leading '/' only anchors.
    size_t literal = FLiteral;
    if (pattern.front() == '/') {
        pattern.remove_prefix(1);
        --literal;
    }
    if (!Path.starts_with(FBase) || Path.size() == FBase.size())
        return false;
    std::string_view name = Path.substr(FBase.size());
    if (literal > 0) {
        if (literal > name.size() || name.substr(0, literal) != pattern.substr(0, literal))
            return false;
        // The rest is matched on its own, as git does: a "**" right after
        // the literal start counts as at the start.
        pattern.remove_prefix(literal);
        name.remove_prefix(literal);
        if (pattern.empty() && name.empty())
            return true;
    }
    return WildMatch(pattern, name);
}

void TIgnoreList::AddLine(std::string_view Line, std::string_view Base)
{
    TIgnorePattern p;
    if (TIgnorePattern::Parse(Line, Base, true, p))
        FPatterns.push_back(std::move(p));
}

void TIgnoreList::AddText(std::string_view Text, std::string_view Base)
{
    if (Text.starts_with("\xEF\xBB\xBF"))
        Text.remove_prefix(3);
    while (!Text.empty()) {
        const size_t end = std::min(Text.find('\n'), Text.size());
        std::string_view line = Text.substr(0, end);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        AddLine(line, Base);
        Text.remove_prefix(std::min(end + 1, Text.size()));
    }
}

TIgnoreList::TVerdict TIgnoreList::Decide(std::string_view Path, bool IsDir) const
{
    for (auto it = FPatterns.rbegin(); it != FPatterns.rend(); ++it)
        if (it->Matches(Path, IsDir))
            return it->Negative() ? vKept : vIgnored;
    return vNone;
}
