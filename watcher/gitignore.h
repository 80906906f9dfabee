#pragma once

// Path patterns read exactly as git reads a .gitignore line, for choosing
// which files of a tree are watched: git's own rules, nothing of the
// watcher's. Paths are relative to the watched root,
// '/'-separated, and compared as bytes.
//   *        any run of characters within one name
//   ?        one character other than '/'
//   [a-z]    one character of the set; [!...] or [^...] one outside it;
//            [[:digit:]] and the other POSIX classes of the C locale
//   \c       the character c itself
//   **       between slashes: any number of names ("**/x", "a/**/b"); at
//            the end ("a/**") everything below, but not "a" itself
// A line that is empty or begins with '#' holds no pattern; unescaped
// trailing spaces are dropped; a leading '!' re-includes what an earlier
// pattern left out. A pattern without a '/' (a trailing one aside) matches a
// name at any depth; one with a '/' matches from its base (a leading '/'
// only anchors). A trailing '/' makes it match directories only.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Whether Text matches Pattern, '/' being matched only by itself or by "**"
// between slashes.
bool WildMatch(std::string_view Pattern, std::string_view Text);

class TIgnorePattern {
public:
    // False for a line that holds no pattern. `Base` is the directory the
    // pattern is relative to, "" or ending in '/'. Without `AsLine` the text
    // is a bare pattern: no comment, no '!', its spaces all kept.
    static bool Parse(std::string_view Line, std::string_view Base, bool AsLine, TIgnorePattern& Out);

    // Whether the entry at Path (relative to the root, no trailing '/') is
    // this pattern's; Path lies below the pattern's base.
    bool Matches(std::string_view Path, bool IsDir) const;
    bool Negative() const { return FNegative; }

private:
    std::string FPattern;  // without its '!' and its trailing '/'
    std::string FBase;
    size_t FLiteral = 0;   // the length of its start without wildcards
    bool FNegative = false;
    bool FDirOnly = false;
    bool FNameOnly = false;  // no '/': matched against the last name
    bool FEndsWith = false;  // '*' then a literal
};

// Patterns of one source in the order given: the last that matches decides.
class TIgnoreList {
public:
    enum TVerdict : unsigned char { vNone, vIgnored, vKept };

    // The line's pattern, if it holds one.
    void AddLine(std::string_view Line, std::string_view Base);
    // A file's lines: a byte-order mark and a CR before each line break are
    // dropped, as git does.
    void AddText(std::string_view Text, std::string_view Base);
    bool Empty() const { return FPatterns.empty(); }
    TVerdict Decide(std::string_view Path, bool IsDir) const;

private:
    std::vector<TIgnorePattern> FPatterns;
};

// Whether some directory above the entry at Path (relative, no trailing
// '/') is `IsIgnoredDir`'s, in order from the top: git never looks below an
// ignored directory, so nothing there can be re-included.
template <class F>
bool SomeDirectoryAbove(std::string_view Path, F IsIgnoredDir)
{
    for (size_t slash = Path.find('/'); slash != std::string_view::npos; slash = Path.find('/', slash + 1))
        if (IsIgnoredDir(Path.substr(0, slash)))
            return true;
    return false;
}
