#pragma once

// Which files of a tree the watcher takes: the --ignore patterns (or the
// rules of ignore files) and the --filter patterns together, each read as
// git reads a .gitignore line (see gitignore.h).

#include "watcher/gitignore.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

// One --filter pattern ('!' is not special): it takes a file when it
// matches the file or a directory the file lies in.
class TGlob {
public:
    explicit TGlob(std::string_view Pattern);

    // Whether the file at Path, or a directory it lies in, matches.
    bool MatchesFile(std::string_view Path) const;
    // Whether the directory at Path (without a trailing '/'), or one above
    // it, matches: then every file below it does.
    bool MatchesDirectory(std::string_view Path) const;

private:
    TIgnorePattern FPattern;
    bool FValid = false;
};

class TIgnoreRules;

// The --ignore rules (and those of ignore files) and the --filter patterns
// together: a file is taken when the ignore rules keep it and, if there are
// filter patterns, one of them takes it.
class TPathFilter {
public:
    TPathFilter();
    // The ignore rules given whole, those of ignore files included.
    explicit TPathFilter(std::shared_ptr<const TIgnoreRules> Rules);
    ~TPathFilter();

    // An --ignore pattern, over those of every file; not with rules given.
    void AddIgnore(std::string_view Pattern);
    void AddFilter(std::string_view Pattern) { FFilter.emplace_back(Pattern); }

    // Path relative to the root; a directory's ends in '/'. For a directory
    // the answer is false only when no file below it could be taken, so
    // that its sub-tree need not be read.
    bool Accepts(std::string_view RelativePath) const;

private:
    std::shared_ptr<const TIgnoreRules> FRules;  // null: FIgnore alone
    TIgnoreList FIgnore;
    std::vector<TGlob> FFilter;
};
