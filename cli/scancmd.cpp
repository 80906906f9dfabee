#include "cli/scancmd.h"

#include "platform/files/filerecord.h"
#include "watcher/recordlist.h"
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
    TRecordList list;
    ScanTree(list, TScanSettings{path, Options.Exclude, Options.SubTree, MakeFileFilter(Options)}, path, nullptr,
             WalkThreads());
    std::string line;
    for (int i = 0; i < list.Count(); ++i) {
        line = FormatSnapshotRecord(list.Path(i), list.Values(i), list.Identity(i).Size);
        line += Options.Null ? '\0' : '\n';
        if (std::fwrite(line.data(), 1, line.size(), out) != line.size())
            break;
    }
    if (std::fflush(out) != 0 || std::ferror(out)) {
        std::fprintf(err, "sentrel-watch: writing the snapshot: %s\n", std::strerror(errno));
        return kExitOutput;
    }
    return 0;
}
