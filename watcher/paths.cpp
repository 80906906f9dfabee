/*
 * Matches a directory against a root's exclude list by whole slash-ended paths, so a directory
 * below an excluded one does not match.
 */
#include "watcher/paths.h"

#include "platform/runtime/text.h"
#include "watcher/records.h"

char LastChar(std::string_view Text)
{
    return Text.empty() ? '\0' : Text.back();
}

bool IsExcludedPath(std::string_view Root, std::string_view Excludes, std::string_view Dir)
{
    if (Excludes.empty() || Dir.empty())
        return false;
    const std::string dir = WithTrailingSlash(Dir);
    const std::string root = WithTrailingSlash(Root);
    bool result = false;
    int k = 1;
    // ExtractField gives an empty text past the last field, which ends the loop: "a;b" is tried at
    // k = 1 and 2 and stops at 3.
    do {
        const std::string candidate = WithTrailingSlash(root + ExtractField(Excludes, k, ';'));
        if (platform::EqualIgnoringAsciiCase(candidate, dir))
            result = true;
        ++k;
    } while (!ExtractField(Excludes, k, ';').empty());
    return result;
}
