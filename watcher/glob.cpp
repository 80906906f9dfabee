#include "watcher/glob.h"

#include <algorithm>

namespace {

// Whether the pattern element at `at` (a character, '?', an escape or a
// bracket set) matches `c`; `width` is the element's length in the pattern.
bool ElementMatches(std::string_view p, size_t at, unsigned char c, size_t& width)
{
    const char first = p[at];
    if (first == '?') {
        width = 1;
        return true;
    }
    if (first == '\\' && at + 1 < p.size()) {
        width = 2;
        return static_cast<unsigned char>(p[at + 1]) == c;
    }
    if (first == '[') {
        size_t i = at + 1;
        const bool negate = i < p.size() && (p[i] == '!' || p[i] == '^');
        if (negate)
            ++i;
        bool hit = false;
        // A ']' right after the opening is one of the set.
        for (bool firstInSet = true; i < p.size() && (p[i] != ']' || firstInSet); firstInSet = false) {
            unsigned char lo = static_cast<unsigned char>(p[i]);
            if (lo == '\\' && i + 1 < p.size())
                lo = static_cast<unsigned char>(p[++i]);
            unsigned char hi = lo;
            if (i + 2 < p.size() && p[i + 1] == '-' && p[i + 2] != ']') {
                i += 2;
                hi = static_cast<unsigned char>(p[i]);
                if (hi == '\\' && i + 1 < p.size())
                    hi = static_cast<unsigned char>(p[++i]);
            }
            hit = hit || (lo <= c && c <= hi);
            ++i;
        }
        if (i < p.size()) {
            width = i - at + 1;
            return hit != negate;
        }
        // No closing bracket: the '[' is itself.
    }
    width = 1;
    return static_cast<unsigned char>(first) == c;
}

constexpr size_t kConsumed = std::string_view::npos;

// The position after the name that begins at `pos`: the next name's start,
// or kConsumed after the last.
size_t NextName(std::string_view path, size_t pos)
{
    const size_t slash = path.find('/', pos);
    return slash == std::string_view::npos ? kConsumed : slash + 1;
}

// Whether the first `count` names of the pattern match the path from `pos`.
bool MatchNames(const std::vector<std::string>& segments, size_t count, size_t si, std::string_view path, size_t pos)
{
    if (si == count)
        return pos == kConsumed;
    if (segments[si] == "**") {
        // At the end it needs one name at least: "a/**" is what is below a.
        if (si + 1 == count)
            return pos != kConsumed;
        for (;; pos = NextName(path, pos)) {
            if (MatchNames(segments, count, si + 1, path, pos))
                return true;
            if (pos == kConsumed)
                return false;
        }
    }
    if (pos == kConsumed)
        return false;
    const size_t next = NextName(path, pos);
    const std::string_view name = path.substr(pos, next == kConsumed ? std::string_view::npos : next - 1 - pos);
    return GlobMatchName(segments[si], name) && MatchNames(segments, count, si + 1, path, next);
}

}  // namespace

bool GlobMatchName(std::string_view Pattern, std::string_view Name)
{
    // One star is enough to go back to: a later star can take over whatever
    // an earlier one would have.
    size_t p = 0, n = 0, starP = std::string_view::npos, starN = 0;
    while (n < Name.size()) {
        if (p < Pattern.size() && Pattern[p] == '*') {
            while (p < Pattern.size() && Pattern[p] == '*')
                ++p;
            starP = p;
            starN = n;
            continue;
        }
        size_t width = 0;
        if (p < Pattern.size() && ElementMatches(Pattern, p, static_cast<unsigned char>(Name[n]), width)) {
            p += width;
            ++n;
            continue;
        }
        if (starP == std::string_view::npos)
            return false;
        p = starP;
        n = ++starN;
    }
    while (p < Pattern.size() && Pattern[p] == '*')
        ++p;
    return p == Pattern.size();
}

TGlob::TGlob(std::string_view Pattern)
{
    while (!Pattern.empty() && Pattern.back() == '/') {
        FDirOnly = true;
        Pattern.remove_suffix(1);
    }
    FAnchored = Pattern.find('/') != std::string_view::npos;
    while (!Pattern.empty() && Pattern.front() == '/')
        Pattern.remove_prefix(1);
    for (size_t pos = 0; pos <= Pattern.size() && !Pattern.empty();) {
        const size_t slash = std::min(Pattern.find('/', pos), Pattern.size());
        std::string segment(Pattern.substr(pos, slash - pos));
        pos = slash + 1;
        if (segment.empty())
            continue;  // "a//b" is "a/b"
        if (segment == "**" && !FSegments.empty() && FSegments.back() == "**")
            continue;
        FSegments.push_back(std::move(segment));
    }
}

bool TGlob::MatchesEntry(std::string_view Path, bool IsDir) const
{
    if (FSegments.empty() || (FDirOnly && !IsDir))
        return false;
    if (!FAnchored) {
        const size_t slash = Path.rfind('/');
        return GlobMatchName(FSegments.front(), slash == std::string_view::npos ? Path : Path.substr(slash + 1));
    }
    return MatchNames(FSegments, FSegments.size(), 0, Path, Path.empty() ? kConsumed : 0);
}

bool TGlob::MatchesAllBelow(std::string_view Dir) const
{
    // "d/**" takes every file below d, though not d itself.
    return FAnchored && !FDirOnly && FSegments.size() >= 2 && FSegments.back() == "**" &&
           MatchNames(FSegments, FSegments.size() - 1, 0, Dir, Dir.empty() ? kConsumed : 0);
}

bool TGlob::MatchesDirectory(std::string_view Path) const
{
    for (size_t slash = Path.find('/'); slash != std::string_view::npos; slash = Path.find('/', slash + 1))
        if (MatchesEntry(Path.substr(0, slash), true))
            return true;
    return MatchesEntry(Path, true);
}

bool TGlob::TakesAllBelow(std::string_view Dir) const
{
    if (MatchesDirectory(Dir))
        return true;
    for (size_t slash = Dir.find('/');; slash = Dir.find('/', slash + 1)) {
        if (MatchesAllBelow(Dir.substr(0, slash)))
            return true;
        if (slash == std::string_view::npos)
            return false;
    }
}

bool TGlob::MatchesFile(std::string_view Path) const
{
    const size_t slash = Path.rfind('/');
    return MatchesEntry(Path, false) || (slash != std::string_view::npos && MatchesDirectory(Path.substr(0, slash)));
}

bool TPathFilter::Accepts(std::string_view RelativePath) const
{
    if (!RelativePath.empty() && RelativePath.back() == '/') {
        // Only an ignored directory can be passed over: which names below
        // one a filter pattern would take cannot be known without reading it.
        RelativePath.remove_suffix(1);
        for (const TGlob& g : FIgnore)
            if (g.TakesAllBelow(RelativePath))
                return false;
        return true;
    }
    for (const TGlob& g : FIgnore)
        if (g.MatchesFile(RelativePath))
            return false;
    if (FFilter.empty())
        return true;
    for (const TGlob& g : FFilter)
        if (g.MatchesFile(RelativePath))
            return true;
    return false;
}
