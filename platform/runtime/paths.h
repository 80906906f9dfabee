#pragma once

// Paths as the file system's bytes.

#include <string>
#include <string_view>

namespace platform {

// The directory a path lies in: "." for a bare name, "/" for one at the top.
inline std::string DirectoryOf(std::string_view Path)
{
    const size_t slash = Path.rfind('/');
    if (slash == std::string_view::npos)
        return ".";
    return slash == 0 ? "/" : std::string(Path.substr(0, slash));
}

// Dir with a '/' added unless it already ends in one.
inline std::string WithTrailingSlash(std::string_view Dir)
{
    std::string out(Dir);
    if (out.empty() || out.back() != '/')
        out += '/';
    return out;
}

}  // namespace platform
