#pragma once

// The names a state file takes (see platform::HeldFile): the file itself,
// the temporary files of its writes (FILE.tmpXXXXXX) and the names it was
// moved aside to (FILE.bad, FILE.bad.N), and the service's log of changes
// beside it (FILE.since, written through FILE.since.tmpXXXXXX). Where they lie in a watched tree
// they are none of the user's changes, and were they watched each write
// would start a cycle whose end writes again.

#include "watcher/scan.h"

#include <string>
#include <string_view>
#include <vector>

class TIgnoreRules;

class TStateNames {
public:
    // `StatePath` and `Root` (a watched directory) as given: relative ones
    // from the working directory, links followed.
    TStateNames(const std::string& StatePath, const std::string& Root);

    // The service's log of changes kept beside the state file.
    static std::string SinceLog(const std::string& StatePath) { return StatePath + ".since"; }

    // Whether they lie in the tree of Root.
    bool InTree() const { return !FStem.empty(); }
    // Path relative to the root; a directory's ends in '/'.
    bool Matches(std::string_view RelativePath) const;
    // `Inner` (empty: every entry) with them left out. Given `Rules`, they
    // are added to its --ignore patterns too: with rules from files the
    // watches follow those, not the filter.
    TFileFilter LeaveOut(TFileFilter Inner, TIgnoreRules* Rules) const;

private:
    std::vector<std::string> Patterns() const;

    std::string FStem;  // the file's path relative to the root
};
