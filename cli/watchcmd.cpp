#include "cli/watchcmd.h"

#include "cli/cyclecommand.h"
#include "cli/journal.h"
#include "cli/outputsink.h"
#include "cli/servicenotify.h"
#include "cli/watchsession.h"
#include "platform/files/filerecord.h"
#include "watcher/paths.h"
#include "watcher/records.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

namespace {

// Two PATHs that are one directory, or one inside the other's watched tree,
// would report each file twice: said instead. Empty when none overlap.
std::string Overlap(const std::vector<std::string>& Paths, bool SubTree)
{
    std::vector<std::string> real;
    for (const std::string& path : Paths) {
        std::error_code ec;
        const std::string r = std::filesystem::canonical(path, ec).string();
        real.push_back(ec ? path : r);
    }
    for (size_t i = 0; i < Paths.size(); ++i)
        for (size_t j = 0; j < Paths.size(); ++j) {
            if (i == j)
                continue;
            if (i < j && real[i] == real[j])
                return Paths[i] + " and " + Paths[j] + " are the same directory";
            if (SubTree && real[j].starts_with(WithTrailingSlash(real[i])) && real[i] != real[j])
                return Paths[j] + " lies in " + Paths[i] + ", whose whole tree is watched";
        }
    return {};
}

}  // namespace

int RunWatch(const TWatchOptions& Options, std::FILE* out, std::FILE* err)
{
    const bool fileMode = !Options.File.empty();
    const std::string file = AbsolutePath(Options.File);
    if (fileMode && platform::IsDirectory(file, /*Listable=*/false)) {
        std::fprintf(err, "sentrel-watch: --file %s: is a directory; a directory is watched as PATH\n%s",
                     Options.File.c_str(), kTryHelp);
        return kExitUsage;
    }
    for (const std::string& path : Options.Paths) {
        int error = 0;
        if (!platform::DirectoryReader::Open(nullptr, path, &error)) {
            std::error_code ec;
            if (error == ENOTDIR && std::filesystem::exists(path, ec)) {
                std::fprintf(err, "sentrel-watch: %s: is not a directory; a file is watched with --file\n%s",
                             path.c_str(), kTryHelp);
                return kExitUsage;
            }
            std::fprintf(err, "sentrel-watch: %s: %s\n", path.c_str(), std::strerror(error));
            return kExitPath;
        }
    }
    if (const std::string overlap = Overlap(Options.Paths, Options.SubTree); !overlap.empty()) {
        std::fprintf(err, "sentrel-watch: %s\n%s", overlap.c_str(), kTryHelp);
        return kExitUsage;
    }
    std::vector<TPathRules> rules;
    for (const std::string& path : Options.Paths) {
        std::string error;
        std::optional<TPathRules> made = MakePathRules(Options, path, error);
        if (!made) {
            std::fprintf(err, "sentrel-watch: %s\n", error.c_str());
            return kExitUsage;
        }
        rules.push_back(std::move(*made));
    }
    // Under the service manager stderr is the journal: records go there as
    // entries, not as lines of text.
    const bool journal = Options.Format == TOutputFormat::Journal || (!Options.FormatGiven && IsJournalStream(fileno(err)));
    if (const std::string why = journal ? JournalUnavailable() : std::string(); !why.empty()) {
        std::fprintf(err, "sentrel-watch: cannot send to the journal: %s\n", why.c_str());
        return kExitOutput;
    }
    TWatchSession session(Options, std::move(rules), err);
    if (!Options.State.empty() && !session.OpenState())
        return kExitState;
    if (!Options.Silent) {
        if (journal)
            session.AddSink(std::make_unique<TJournalSink>(err));
        else
            session.AddSink(std::make_unique<TOutputSink>(Options.Format, Options.Null ? '\0' : '\n', out, err));
    }
    session.AddSink(std::make_unique<TServiceStatus>(err));
    if (!Options.Exec.empty())
        session.AddSink(std::make_unique<TCommandSink>(Options, err));
    session.QuitOnSignals();
    session.Start();
    return session.Run();
}
