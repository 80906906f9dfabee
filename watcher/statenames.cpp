/*
 * Tells the names belonging to a state file apart from the user's own files in a watched tree. The
 * constructor works out the file's path relative to the root once; Matches tests paths against
 * that stem, Patterns writes the same names as ignore patterns, and LeaveOut applies both. An
 * empty stem, for a file outside the tree or a path that cannot be resolved, leaves nothing out.
 */
#include "watcher/statenames.h"

#include "watcher/ignorerules.h"
#include "watcher/paths.h"
#include "watcher/records.h"

#include <cctype>
#include <filesystem>

TStateNames::TStateNames(const std::string& StatePath, const std::string& Root)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path state = fs::absolute(StatePath, ec);
    if (ec || !state.has_filename())
        return;
    // Only the directory is resolved, so the file itself need not exist. With root "/srv/a/",
    // "/srv/a/x/st" gives the stem "x/st"; the trailing slash keeps "/srv/ab/" out.
    const std::string dir = WithTrailingSlash(fs::canonical(state.parent_path(), ec).string());
    if (ec)
        return;
    const std::string root = WithTrailingSlash(fs::canonical(Root, ec).string());
    if (!ec && dir.starts_with(root))
        FStem = dir.substr(root.size()) + state.filename().string();
}

bool TStateNames::Matches(std::string_view RelativePath) const
{
    if (RelativePath.ends_with('/'))
        RelativePath.remove_suffix(1);
    if (FStem.empty() || !RelativePath.starts_with(FStem))
        return false;
    const std::string_view rest = RelativePath.substr(FStem.size());
    if (rest.find('/') != std::string_view::npos)
        return false;
    // 10 is ".tmp" and six characters, 16 is ".since.tmp" and six; keep these in step with
    // Patterns.
    return rest.empty() || rest == ".bad" || rest.starts_with(".bad.") ||
           (rest.size() == 10 && rest.starts_with(".tmp")) || rest == ".since" ||
           (rest.size() == 16 && rest.starts_with(".since.tmp"));
}

// Anchored, every character but letters, digits and '/' escaped: the
// names are matched as they are.
std::vector<std::string> TStateNames::Patterns() const
{
    std::string stem = "/";
    for (const char c : FStem) {
        if (c != '/' && static_cast<unsigned char>(c) < 0x80 && !std::isalnum(static_cast<unsigned char>(c)))
            stem += '\\';
        stem += c;
    }
    return {stem, stem + ".tmp??????", stem + ".bad", stem + ".bad.*", stem + ".since", stem + ".since.tmp??????"};
}

TFileFilter TStateNames::LeaveOut(TFileFilter Inner, TIgnoreRules* Rules) const
{
    if (!InTree())
        return Inner;
    if (Rules)
        for (const std::string& pattern : Patterns())
            Rules->AddPattern(pattern);
    // Holds copies, so the filter may outlive this object.
    return [names = *this, inner = std::move(Inner)](std::string_view relative) {
        return !names.Matches(relative) && (!inner || inner(relative));
    };
}
