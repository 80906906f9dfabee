/*
 * Decides whether a path is taken: the ignore rules speak first, then a file must match one of the
 * filter patterns, if there are any.
 */
#include "watcher/pathfilter.h"

#include "watcher/ignorerules.h"

// FPattern is declared before FValid, so it is already constructed when Parse fills it; swapping
// the two members would break this.
TGlob::TGlob(std::string_view Pattern) : FValid(TIgnorePattern::Parse(Pattern, {}, false, FPattern)) {}

bool TGlob::MatchesDirectory(std::string_view Path) const
{
    return FValid && (FPattern.Matches(Path, true) ||
                      SomeDirectoryAbove(Path, [&](std::string_view dir) { return FPattern.Matches(dir, true); }));
}

bool TGlob::MatchesFile(std::string_view Path) const
{
    // The file itself is tried as a non-directory, those above it as directories: "build/" does
    // not take a file build, but takes build/a.o.
    return FValid && (FPattern.Matches(Path, false) ||
                      SomeDirectoryAbove(Path, [&](std::string_view dir) { return FPattern.Matches(dir, true); }));
}

TPathFilter::TPathFilter() = default;

TPathFilter::TPathFilter(std::shared_ptr<const TIgnoreRules> Rules) : FRules(std::move(Rules)) {}

TPathFilter::~TPathFilter() = default;

void TPathFilter::AddIgnore(std::string_view Pattern)
{
    FIgnore.AddLine(Pattern, {});
}

bool TPathFilter::Accepts(std::string_view RelativePath) const
{
    const bool isDir = !RelativePath.empty() && RelativePath.back() == '/';
    if (isDir)
        RelativePath.remove_suffix(1);
    // An ignored directory above settles it before the path's own verdict: after "build/",
    // "!build/keep.txt" cannot bring that file back.
    const bool ignored =
        FRules ? FRules->Ignored(RelativePath, isDir)
               : !FIgnore.Empty() &&
                     (SomeDirectoryAbove(RelativePath,
                                         [&](std::string_view dir) {
                                             return FIgnore.Decide(dir, true) == TIgnoreList::vIgnored;
                                         }) ||
                      FIgnore.Decide(RelativePath, isDir) == TIgnoreList::vIgnored);
    if (ignored)
        return false;
    // Only an ignored directory can be passed over: which names below one a
    // filter pattern would take cannot be known without reading it.
    if (isDir || FFilter.empty())
        return true;
    // One match is enough, so the order of the filters does not matter.
    return std::any_of(FFilter.begin(), FFilter.end(), [&](const TGlob& g) { return g.MatchesFile(RelativePath); });
}
