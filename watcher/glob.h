#pragma once

// Path patterns as .gitignore writes them, for choosing which files of a tree
// are watched. Paths are relative to the watched root, '/'-separated, and
// compared as bytes.
//   *        any run of characters within one name
//   ?        one character other than '/'
//   [a-z]    one character of the set; [!...] or [^...] one outside it
//   \c       the character c itself
//   **       as a whole name: any number of names ("**/x", "a/**/b"); at
//            the end ("a/**") everything below, but not "a" itself
// A pattern without a '/' (a trailing one aside) matches a name at any depth;
// one with a '/' matches from the root (a leading '/' only anchors). A
// trailing '/' makes it match directories only. A path matches when the
// pattern matches it or one of the directories it lies in, so that
// "build" or "*.d" takes in everything below a directory of that name.

#include <string>
#include <string_view>
#include <vector>

class TGlob {
public:
    explicit TGlob(std::string_view Pattern);

    // Whether the file at Path, or a directory it lies in, matches.
    bool MatchesFile(std::string_view Path) const;
    // Whether the directory at Path (without a trailing '/'), or one above
    // it, matches: then every file below it does.
    bool MatchesDirectory(std::string_view Path) const;
    // Whether every file below the directory at Dir matches: it or one above
    // it does, or the pattern is "that directory/**".
    bool TakesAllBelow(std::string_view Dir) const;

private:
    // Whether the pattern matches this very entry, not one above it.
    bool MatchesEntry(std::string_view Path, bool IsDir) const;
    // Whether the pattern ends in "/**" and the rest matches Dir.
    bool MatchesAllBelow(std::string_view Dir) const;

    std::vector<std::string> FSegments;  // the pattern's names; a "**" collapsed to one
    bool FAnchored = false;              // it had a '/' before its end
    bool FDirOnly = false;               // it ended in '/'
};

// Whether Name (one name, no '/') matches Pattern (one name of a pattern).
bool GlobMatchName(std::string_view Pattern, std::string_view Name);

// The --ignore and --filter rules together: a file is taken when no ignore
// pattern matches it and, if there are filter patterns, one of them does.
class TPathFilter {
public:
    void AddIgnore(std::string_view Pattern) { FIgnore.emplace_back(Pattern); }
    void AddFilter(std::string_view Pattern) { FFilter.emplace_back(Pattern); }
    bool Empty() const { return FIgnore.empty() && FFilter.empty(); }

    // Path relative to the root; a directory's ends in '/'. For a directory
    // the answer is false only when no file below it could be taken, so
    // that its sub-tree need not be read.
    bool Accepts(std::string_view RelativePath) const;

private:
    std::vector<TGlob> FIgnore;
    std::vector<TGlob> FFilter;
};
