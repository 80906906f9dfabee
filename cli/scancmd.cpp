#include "cli/scancmd.h"

#include "cli/formats.h"
#include "platform/files/filerecord.h"
#include "watcher/paths.h"
#include "watcher/scan.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

std::string FormatScanRecord(TOutputFormat Format, const std::string& Path, const TRecordValues& Values,
                             const platform::FileIdentity& Identity)
{
    switch (Format) {
    case TOutputFormat::Path:
        return Path;
    case TOutputFormat::Json: {
        const std::optional<TFileFacts> facts = FactsOf(Identity, std::nullopt);
        return "{" +
               JsonFileFields(Path, Identity.Size, Values.Attr, Values.Time, AsTimespec(Identity.MTime), nullptr,
                              facts ? &*facts : nullptr) +
               "}";
    }
    case TOutputFormat::Text:
    case TOutputFormat::Journal:  // refused with --scan
        break;
    }
    return FormatSnapshotRecord(Path, Values, Identity.Size);
}

}  // namespace

int RunScan(const TWatchOptions& Options, std::FILE* out, std::FILE* err)
{
    // The scan itself says nothing about an unreadable root; here it must.
    int error = 0;
    const std::string& path = Options.Paths.front();
    if (!platform::DirectoryReader::Open(nullptr, path, &error)) {
        std::fprintf(err, "sentrel-watch: %s: %s\n", path.c_str(), std::strerror(error));
        return kExitPath;
    }
    std::string rulesError;
    const std::optional<TPathRules> rules = MakePathRules(Options, path, rulesError);
    if (!rules) {
        std::fprintf(err, "sentrel-watch: %s\n", rulesError.c_str());
        return kExitUsage;
    }
    const std::string top = WithTrailingSlash(TrimmedPath(path));
    TDirMap dirs;
    std::vector<TUnreadableDir> unreadable;
    WalkDirs(TScanSettings{path, Options.Exclude, Options.SubTree, rules->Filter, rules->IgnoreRules},
             TWalkRequest{top, top.size(), true, true, WalkThreads(), nullptr}, dirs, &unreadable);
    // The snapshot lacks their files: each is named, in the order of the
    // paths (the walk's threads find them in any order).
    std::sort(unreadable.begin(), unreadable.end(),
              [](const TUnreadableDir& a, const TUnreadableDir& b) { return a.Path < b.Path; });
    for (const TUnreadableDir& dir : unreadable) {
        const std::string shown = dir.Path.size() > 1 && dir.Path.ends_with('/')
                                      ? dir.Path.substr(0, dir.Path.size() - 1)
                                      : dir.Path;
        std::fprintf(err, "sentrel-watch: cannot read %s: %s\n", shown.c_str(), std::strerror(dir.Error));
    }
    // Written straight from the walk's directories, in the order of the
    // paths, through one buffer: a million records, no list between.
    std::string buffer, whole;
    int writeError = 0;
    auto put = [&] {
        if (writeError == 0 && std::fwrite(buffer.data(), 1, buffer.size(), out) != buffer.size())
            writeError = errno;
        buffer.clear();
    };
    ForEachFile(dirs, [&](std::string_view key, const TDirFiles& dir, int i) {
        if (writeError != 0)
            return;
        whole.assign(top).append(key).append(dir.Name(i));
        buffer += FormatScanRecord(Options.Format, whole, dir.Values(i), dir.Identity(i));
        buffer += Options.Null ? '\0' : '\n';
        if (buffer.size() >= 1 << 16)
            put();
    });
    put();
    if (writeError == 0 && std::fflush(out) != 0)
        writeError = errno;
    // A reader that went away took what it wanted; the directories not read
    // are still a fault.
    if (const int status = writeError != 0 ? OutputFailed(err, "the snapshot", writeError) : 0; status != 0)
        return status;
    return unreadable.empty() ? 0 : kExitUnreadable;
}
