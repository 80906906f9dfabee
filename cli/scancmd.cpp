#include "cli/scancmd.h"

#include "platform/files/filerecord.h"
#include "watcher/scan.h"

#include <cerrno>
#include <cstring>

int RunScan(const TWatchOptions& Options, std::FILE* out, std::FILE* err)
{
    // The scan itself says nothing about an unreadable root; here it must.
    int error = 0;
    const std::string& path = Options.Paths.front();
    if (!platform::DirectoryReader::Open(nullptr, path, &error)) {
        std::fprintf(err, "sentrel-watch: %s: %s\n", path.c_str(), std::strerror(error));
        return kExitPath;
    }
    const std::string top = WithTrailingSlash(path);
    TDirMap dirs;
    WalkDirs(TScanSettings{path, Options.Exclude, Options.SubTree, MakeFileFilter(Options)},
             TWalkRequest{top, top.size(), true, true, WalkThreads(), nullptr}, dirs);
    // Written straight from the walk's directories, in the order of the
    // paths, through one buffer: a million records, no list between.
    std::string buffer, whole;
    bool failed = false;
    ForEachFile(dirs, [&](std::string_view key, const TDirFiles& dir, int i) {
        if (failed)
            return;
        whole.assign(top).append(key).append(dir.Name(i));
        buffer += FormatSnapshotRecord(whole, dir.Values(i), dir.Identity(i).Size);
        buffer += Options.Null ? '\0' : '\n';
        if (buffer.size() >= 1 << 16) {
            failed = std::fwrite(buffer.data(), 1, buffer.size(), out) != buffer.size();
            buffer.clear();
        }
    });
    if (!failed && !buffer.empty())
        std::fwrite(buffer.data(), 1, buffer.size(), out);
    if (std::fflush(out) != 0 || std::ferror(out)) {
        std::fprintf(err, "sentrel-watch: writing the snapshot: %s\n", std::strerror(errno));
        return kExitOutput;
    }
    return 0;
}
