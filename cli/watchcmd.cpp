#include "cli/watchcmd.h"

#include "cli/cyclecommand.h"
#include "cli/journal.h"
#include "cli/servicenotify.h"
#include "platform/files/filerecord.h"
#include "platform/runtime/exceptionreport.h"
#include "platform/runtime/quitsignals.h"
#include "platform/runtime/utf8.h"
#include "watcher/records.h"
#include "watcher/statekeeper.h"
#include "watcher/statenames.h"

#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <utility>
#include <vector>

std::string JsonString(const std::string& Bytes)
{
    std::string out = "\"";
    char hex[8];
    for (size_t i = 0; i < Bytes.size();) {
        const unsigned char c = static_cast<unsigned char>(Bytes[i]);
        const size_t n = platform::Utf8SequenceAt(Bytes, i);
        if (n == 0) {
            std::snprintf(hex, sizeof hex, "\\udc%02x", c);
            out += hex;
            ++i;
            continue;
        }
        if (n == 1) {
            switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    std::snprintf(hex, sizeof hex, "\\u%04x", c);
                    out += hex;
                } else {
                    out += char(c);
                }
            }
        } else {
            out.append(Bytes, i, n);
        }
        i += n;
    }
    return out + "\"";
}

timespec AsTimespec(const platform::FileTime& Time)
{
    return timespec{static_cast<time_t>(Time.Sec), static_cast<long>(Time.Nsec)};
}

std::string IsoTime(const timespec& Time)
{
    struct tm local {};
    localtime_r(&Time.tv_sec, &local);
    char text[80];
    size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    const long offset = local.tm_gmtoff;
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    std::snprintf(text + n, sizeof text - n, ".%09ld%c%02ld:%02ld", Time.tv_nsec, offset < 0 ? '-' : '+',
                  minutes / 60, minutes % 60);
    return text;
}

const char* ReasonName(TVoNotifierExplain Reason)
{
    switch (Reason) {
    case neNew: return "new";
    case neDeleted: return "deleted";
    case neChanged: return "changed";
    case neRenamed: return "renamed";
    case neDebug: break;
    }
    return "debug";
}

std::string FormatWatchEvent(bool Json, const std::string& Name, uint64_t Size, int32_t Attr, int32_t Time,
                             TVoNotifierExplain Reason, std::optional<timespec> MTime, const std::string& From)
{
    if (Reason == neDebug)
        return Json ? "{\"reason\":\"debug\",\"text\":" + JsonString(Name) + "}" : "DEBUG|" + Name;
    if (!Json)
        return FormatChangeRecord(TChangeRecord{Reason, Name, TRecordValues{0, Attr, Time}, Size, {}, From}, Size);
    return std::string("{\"reason\":\"") + ReasonName(Reason) + "\"," +
           JsonFileFields(Name, Size, Attr, Time, MTime, Reason == neRenamed ? &From : nullptr) + "}";
}

std::string JsonFileFields(const std::string& Name, uint64_t Size, int32_t Attr, int32_t Time,
                           std::optional<timespec> MTime, const std::string* From)
{
    return "\"path\":" + JsonString(Name) + (From ? ",\"from\":" + JsonString(*From) : std::string()) +
           ",\"size\":" + std::to_string(Size) + ",\"attributes\":" + std::to_string(Attr) +
           ",\"time\":" + std::to_string(Time) +
           ",\"mtime\":" + (MTime ? "\"" + IsoTime(*MTime) + "\"" : std::string("null"));
}

namespace {

// A file given by a relative or bare name is the one in the working
// directory: its directory part must not come out empty.
std::string Absolute(const std::string& Path)
{
    if (Path.empty() || Path.front() == '/')
        return Path;
    std::error_code ec;
    const std::string cwd = std::filesystem::current_path(ec).string();
    return ec ? Path : cwd + (cwd.ends_with('/') ? "" : "/") + Path;
}

bool IsDirectory(const std::string& Path)
{
    std::error_code ec;
    return std::filesystem::is_directory(Path, ec);
}

void SayException(std::FILE* err, const std::exception_ptr& Error)
{
    std::fprintf(err, "sentrel-watch: %s\n", platform::ExceptionMessage(Error).c_str());
    std::fflush(err);
}

}  // namespace

namespace {

// QuitOnSignals tells that a signal came, not which; the --exec command's
// group is sent the same one.
std::atomic<int> gSignal = SIGTERM;  // lock-free: safe in a handler
void (*gQuitHandler)(int) = nullptr;

void NoteSignal(int Signal)
{
    gSignal = Signal;
    gQuitHandler(Signal);
}

// Puts NoteSignal before the handler QuitOnSignals set, for each signal it
// set it for (SIGHUP, the terminal closed or a supervisor's stop, ends the
// watch as SIGTERM does unless nohup had it ignored).
void NoteSignals()
{
    struct sigaction quit {};
    if (::sigaction(SIGTERM, nullptr, &quit) != 0 || (quit.sa_flags & SA_SIGINFO) != 0 ||
        quit.sa_handler == SIG_DFL || quit.sa_handler == SIG_IGN || quit.sa_handler == NoteSignal)
        return;
    gQuitHandler = quit.sa_handler;
    quit.sa_handler = NoteSignal;
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction now {};
        if (::sigaction(signal, nullptr, &now) == 0 && now.sa_handler == gQuitHandler)
            ::sigaction(signal, &quit, nullptr);
    }
}

// One watched PATH (or the FILE) and what its running cycle has reported.
struct TWatched {
    TVoFilesNotifier* Notifier = nullptr;
    std::string Shown;   // as given
    std::string Cycle = {};  // the cycle's records so far, for --exec
    int Events = 0;
};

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

// What a kept snapshot must have been made with to be compared: the trees
// and every option that decides what they hold.
std::string StateSettings(const TWatchOptions& o, const std::vector<std::string>& roots)
{
    std::string text = "sentrel-watch";
    auto field = [&](std::string_view name, std::string_view value) {
        text.append(1, '\0').append(name).append(1, '=').append(value);
    };
    for (const std::string& root : roots)
        field("path", root);
    field("subtree", o.SubTree ? "1" : "0");
    field("exclude", o.SubTree ? o.Exclude : std::string());
    for (const std::string& glob : o.Ignore)
        field("ignore", glob);
    for (const std::string& glob : o.Filter)
        field("filter", glob);
    for (const std::string& file : o.IgnoreFiles)
        field("ignore-file", Absolute(file));
    field("gitignore", o.GitIgnore ? "1" : "0");
    return text;
}

// The keeper of --state for the PATHs' notifiers; null when the file is
// taken by another process or cannot be made (said on err).
TStateKeeper* OpenState(const TWatchOptions& Options, const std::vector<TVoFilesNotifier*>& Notifiers,
                        std::FILE* err, QObject* owner)
{
    std::vector<TStateKeeper::TTree> trees;
    std::vector<std::string> roots;
    for (size_t i = 0; i < Options.Paths.size(); ++i) {
        std::error_code ec;
        const std::string real = std::filesystem::canonical(Options.Paths[i], ec).string();
        TStateKeeper::TTree tree{Notifiers[i], WithTrailingSlash(ec ? Absolute(Options.Paths[i]) : real), 0};
        int error = 0;
        if (!platform::FileSystemId(tree.Root, tree.FileSystem, error)) {
            std::fprintf(err, "sentrel-watch: %s: %s\n", Options.Paths[i].c_str(), std::strerror(error));
            return nullptr;
        }
        roots.push_back(tree.Root);
        trees.push_back(std::move(tree));
    }
    auto say = [err](const std::string& line) {
        std::fprintf(err, "sentrel-watch: --state %s\n", line.c_str());
        std::fflush(err);
    };
    auto* keeper = new TStateKeeper(Options.State, StateSettings(Options, roots),
                                    std::chrono::milliseconds(Options.StateIntervalMs), say, owner);
    if (!keeper->Open(std::move(trees))) {
        delete keeper;
        return nullptr;
    }
    return keeper;
}

}  // namespace

int RunWatch(const TWatchOptions& Options, std::FILE* out, std::FILE* err)
{
    const bool fileMode = !Options.File.empty();
    const std::string file = Absolute(Options.File);
    if (fileMode && IsDirectory(file)) {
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
    TServiceStatus service(err);
    platform::SetExceptionReporter([err](QObject*, std::exception_ptr e) { SayException(err, e); });

    QObject owner;
    std::deque<TWatched> watched;
    if (fileMode)
        watched.push_back(TWatched{new TVoFilesNotifier(&owner), file});
    for (const std::string& path : Options.Paths)
        watched.push_back(TWatched{new TVoFilesNotifier(&owner), path});
    TStateKeeper* keeper = nullptr;
    if (!Options.State.empty()) {
        std::vector<TVoFilesNotifier*> notifiers;
        for (const TWatched& w : watched)
            notifiers.push_back(w.Notifier);
        keeper = OpenState(Options, notifiers, err, &owner);
        if (!keeper)
            return kExitState;
    }
    TCycleCommand* command = Options.Exec.empty() ? nullptr : new TCycleCommand(Options.Exec, err, &owner);
    if (command && Options.Restart)
        command->SetRestart(std::chrono::milliseconds(Options.StopTimeoutMs));

    bool looping = false;
    // A signal must end the program at once, also while the first scan or a
    // cycle (and its command) runs and the event loop cannot return: what it
    // would still report is lost either way.
    platform::QuitOnSignals(&owner, [&] {
        service.Stopping();
        if (command)
            command->Stop(gSignal);
        // A run of the command is served from inside the loop, as a cycle is.
        const bool busy = (command && command->Running()) ||
                          std::any_of(watched.begin(), watched.end(), [](const TWatched& w) {
                              return w.Notifier->Busy() || w.Notifier->Working();
                          });
        if (looping && !busy) {
            QCoreApplication::quit();
            return;
        }
        std::fflush(out);
        std::fflush(err);
        std::_Exit(0);
    }, {SIGINT, SIGTERM, SIGHUP});
    NoteSignals();
    int cycles = 0;
    bool outputFailed = false;
    const char end = Options.Null ? '\0' : '\n';
    auto write = [&](const std::string& record) {
        if (outputFailed || Options.Silent)
            return;
        if (std::fwrite(record.data(), 1, record.size(), out) == record.size() && std::fflush(out) == 0)
            return;
        outputFailed = true;
        QCoreApplication::exit(OutputFailed(err, "the events", errno));
    };
    auto sendEntry = [&](TVoNotifierExplain reason, const std::string& name, uint64_t size,
                         std::optional<timespec> mtime, const std::string& from) {
        if (outputFailed || Options.Silent)
            return;
        if (const int error = SendJournalRecord(reason, name, size, mtime, from); error != 0) {
            outputFailed = true;
            const std::string what = std::string("the journal entries to ") + kJournalSocket;
            QCoreApplication::exit(OutputFailed(err, what.c_str(), error));
        }
    };
    auto fileCount = [&]() -> long long {
        platform::FileInfo info;
        if (fileMode)
            return platform::StatEntry(file, info) ? 1 : 0;
        long long files = 0;
        for (const TWatched& w : watched)
            files += w.Notifier->FileCount();
        return files;
    };
    // One burst over several PATHs is one cycle of the program: one run of
    // the command, one of --cycles. It ends once no PATH has a burst waiting
    // for its quiet period or a cycle running.
    int burstEvents = 0;
    std::string burstLines;
    // With --state the start is a cycle, even an empty one: once every
    // PATH's first scan is the snapshot and what changed meanwhile has been
    // reported, --once can end a "what changed since last time".
    bool watching = false, startCycle = keeper != nullptr;
    const auto pending = [&] {
        return std::any_of(watched.begin(), watched.end(), [](const TWatched& w) { return w.Notifier->Pending(); });
    };
    auto endBurst = [&] {
        // Every cycle's end may let a write of the state through that a
        // cycle under way held back.
        if (keeper) {
            if (burstEvents > 0)
                keeper->Changed();
            keeper->Schedule();
        }
        // A burst that netted nothing, or was all left out; or the end, its
        // status set, since the output failed; or the cycles asked for are
        // done, and a burst that ends while the last one's command runs is
        // printed, no more.
        const bool start = startCycle && watching && !pending();
        if ((burstEvents == 0 && !start) || outputFailed)
            return;
        // What was printed has reached its reader; the command has it once
        // its run is over (begun, with --restart).
        const auto told = [&] {
            if (keeper && !outputFailed)
                keeper->Told();
        };
        const bool done = Options.Cycles > 0 && cycles >= Options.Cycles;
        if ((!command || done) && burstEvents > 0)
            told();
        if (done)
            return;
        if (pending())
            return;
        service.CycleEnded(fileCount());
        startCycle = false;
        const int events = std::exchange(burstEvents, 0);
        const std::string lines = std::exchange(burstLines, {});
        const bool last = Options.Cycles > 0 && ++cycles >= Options.Cycles;
        // An empty cycle is the start's: the command's first run, unless
        // postponed.
        if (command && (events > 0 || !Options.Postpone)) {
            command->Run(lines, events);
            if (events > 0)
                told();
            if (last)
                command->WaitForEnd();  // a restarted command too
        }
        if (last)
            QCoreApplication::exit(Options.ExitWithCommand ? command->LastStatus() : 0);
    };
    // The watcher tells of a tree gone naming it as it watches it (FILE's
    // directory made absolute): said here naming PATH or FILE as given.
    platform::SetExceptionReporter([&, err](QObject* sender, std::exception_ptr e) {
        for (const TWatched& w : watched)
            if (sender == w.Notifier->ShellNotifier() &&
                w.Notifier->Health().State == TShellChangeNotifier::THealthState::WaitingForRoot) {
                std::fprintf(err, "sentrel-watch: %s: %s\n", fileMode ? Options.File.c_str() : w.Shown.c_str(),
                             fileMode ? "its directory is gone; the file is watched again once that is back"
                                      : "gone; its files are reported once it is back");
                std::fflush(err);
                return;
            }
        SayException(err, e);
    });
    for (TWatched& w : watched) {
        TVoFilesNotifier* watcher = w.Notifier;
        TWatched* self = &w;
        watcher->setExcludeSubPaths(Options.Exclude);
        watcher->setWatchSubTree(Options.SubTree);
        watcher->setRefreshFrequency(Options.QuietMs);
        watcher->setMaxWait(Options.MaxWaitMs);
        watcher->setCallOnceByGroup(Options.OnceByKind);
        watcher->setPairRenames(Options.Renames);
        watcher->setPollInterval(Options.PollMs);
        watcher->setFullRescanInterval(Options.FullRescanMs);
        watcher->setPollWholeTree(Options.Poll);
        watcher->setShowDebug(Options.Debug);
        watcher->setOnNotifyChange([&, watcher, self](TObject*, const std::string& name, int32_t size, int32_t attr,
                                                int32_t time, TVoNotifierExplain reason) {
            // The event's size is the low 32 bits; the record being reported
            // has the whole of it, and the time to the nanosecond.
            const TChangeRecord* record = watcher->Dispatching();
            const uint64_t wholeSize = record ? record->WholeSize : static_cast<uint32_t>(size);
            std::optional<timespec> mtime;
            if (record && reason != neDeleted)
                mtime = AsTimespec(record->MTime);
            // FILE as given, not the absolute name watched.
            const std::string& shown = fileMode && name == file ? Options.File : name;
            const std::string& from = record ? record->From : std::string();
            std::string line = Options.Format == TOutputFormat::Path
                                   ? shown
                                   : FormatWatchEvent(Options.Format == TOutputFormat::Json, shown, wholeSize, attr,
                                                      time, reason, mtime, from);
            // Changes made while nothing watched: said in JSON.
            if (Options.Format == TOutputFormat::Json && watcher->Offline() && reason != neDebug)
                line.insert(line.size() - 1, ",\"offline\":true");
            line += end;
            if (reason != neDebug) {
                service.Count(reason);
                ++self->Events;
                if (command)
                    self->Cycle += line;
            }
            if (journal)
                sendEntry(reason, shown, wholeSize, mtime, from);
            else
                write(line);
        });
        watcher->setOnCycleEnd([&, self](TObject*, int) {
            burstEvents += std::exchange(self->Events, 0);
            burstLines += std::exchange(self->Cycle, {});
            // From the event loop: this watcher's cycle is over by then, and
            // the notifications that came meanwhile are in.
            QTimer::singleShot(0, &owner, endBurst);
        });
    }

    // Said once every PATH's first scan is the snapshot: a change made after
    // the line is reported, whatever the scan had reached by then.
    // What the service manager shows: the first PATH not simply watched.
    auto healthText = [&] {
        for (const TWatched& w : watched) {
            const TShellChangeNotifier::THealth health = w.Notifier->Health();
            if (health.State != TShellChangeNotifier::THealthState::Watching || health.PolledDirs > 0)
                return w.Shown + ": " + TShellChangeNotifier::Describe(health);
        }
        return std::string("watching");
    };
    for (TWatched& w : watched)
        w.Notifier->setOnHealthChanged([&] { service.Health(healthText(), fileCount()); });
    size_t scanned = 0;
    auto sayReady = [&] {
        std::string ready = "sentrel-watch: watching ";
        if (fileMode) {
            ready += Options.File + (fileCount() ? " (1 file)" : " (missing)");
        } else {
            for (const TWatched& w : watched) {
                if (&w != &watched.front())
                    ready += ", ";
                ready += w.Shown + " (" + FilesText(w.Notifier->FileCount()) + ")";
            }
        }
        std::fprintf(err, "%s\n", ready.c_str());
        std::fflush(err);
        service.Ready(fileCount());
        watching = true;
        // The first snapshot is kept at once: what changes after it is
        // then never lost.
        if (keeper) {
            keeper->Changed();
            keeper->Schedule();
            // Ends the start's cycle when there is no offline one.
            QTimer::singleShot(0, &owner, endBurst);
        } else if (command && !Options.Postpone) {
            // From the event loop: a run that is not restarted is waited
            // for, and this may be a scan's call.
            QTimer::singleShot(0, &owner, [&] { command->Run({}, 0); });
        }
    };
    if (fileMode) {
        TVoFilesNotifier* watcher = watched.front().Notifier;
        watcher->setFileToSpy(file);
        watcher->setSpyMode(smFile);
        sayReady();
    } else {
        for (size_t i = 0; i < watched.size(); ++i) {
            TWatched& w = watched[i];
            w.Notifier->setOnScanned([&](TObject*, int) {
                if (++scanned == watched.size())
                    sayReady();
            });
            if (keeper)
                if (std::optional<TDirMap> stored = keeper->TakeStored(i))
                    w.Notifier->setStoredSnapshot(std::move(*stored), keeper->TakeUnreportedNew(i));
            if (keeper)
                rules[i].Filter = TStateNames(Options.State, w.Shown)
                                      .LeaveOut(std::move(rules[i].Filter), rules[i].IgnoreRules.get());
            w.Notifier->setIgnoreRules(rules[i].IgnoreRules);
            w.Notifier->setFileFilter(rules[i].Filter);
            w.Notifier->setSpyMode(smPath);
            w.Notifier->setPathToSpy(TrimmedPath(w.Shown));
        }
    }
    QTimer::singleShot(0, &owner, [&] { looping = true; });
    const int status = QCoreApplication::exec();
    if (keeper)
        keeper->Finish();
    platform::SetExceptionReporter({});
    return status;
}
