#include "cli/watchcmd.h"

#include "cli/cyclecommand.h"
#include "cli/idleexit.h"
#include "cli/journal.h"
#include "cli/outputsink.h"
#include "cli/service.h"
#include "cli/servicepath.h"
#include "cli/servicenotify.h"
#include "cli/watchsession.h"
#include "platform/files/filerecord.h"
#include "watcher/paths.h"
#include "watcher/records.h"
#include "watcher/statenames.h"
#include "watcher/vofilesnotifier.h"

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
    // Taken before the state and the scan: a second service of the tree is
    // told so at once.
    std::unique_ptr<TServiceSink> service;
    std::unique_ptr<TIdleExit> idle;
    if (!Options.Listen.empty()) {
        const std::string& path = Options.Paths.front();
        std::string error;
        const std::string socket = Options.Listen == "auto" ? AutoSocketPath(path, error) : Options.Listen;
        if (socket.empty()) {
            std::fprintf(err, "sentrel-watch: --listen %s\n", error.c_str());
            return kExitSocket;
        }
        std::error_code ec;
        TServiceTree tree;
        tree.Shown = path;
        tree.Root = std::filesystem::canonical(path, ec).string();
        tree.Renames = Options.Renames;
        if (!Options.State.empty())
            tree.SinceLog = TStateNames::SinceLog(AbsolutePath(Options.State));
        TVoFilesNotifier* notifier = session.Notifier(0);
        tree.CycleNow = [notifier](std::function<void()> Done) { notifier->CycleNow(std::move(Done)); };
        tree.Visit = [notifier](std::function<void(const TTreeStore&)> Work, std::function<void(bool)> Done) {
            notifier->VisitSnapshot(std::move(Work), std::move(Done));
        };
        tree.Resumed = [&session] { return session.Resumed(); };
        if (Options.IdleExitSeconds > 0) {
            idle = std::make_unique<TIdleExit>(Options.IdleExitSeconds);
            tree.Asked = [&idle] { idle->Touch(); };
        }
        service = std::make_unique<TServiceSink>(std::move(tree), err);
        if (!service->Listen(socket))
            return kExitSocket;
    }
    if (!Options.State.empty() && !session.OpenState())
        return kExitState;
    if (!Options.Silent) {
        if (journal)
            session.AddSink(std::make_unique<TJournalSink>(err));
        else
            session.AddSink(std::make_unique<TOutputSink>(Options.Format, Options.Null ? '\0' : '\n', out, err));
    }
    session.AddSink(std::make_unique<TServiceStatus>(err));
    if (service)
        session.AddSink(std::move(service));
    if (!Options.Exec.empty())
        session.AddSink(std::make_unique<TCommandSink>(Options, err));
    session.QuitOnSignals();
    session.Start();
    return session.Run();
}
