#include "cli/watchsession.h"

#include "cli/formats.h"
#include "cli/servicenotify.h"
#include "platform/files/filerecord.h"
#include "platform/runtime/exceptionreport.h"
#include "platform/runtime/quitsignals.h"
#include "watcher/paths.h"
#include "watcher/records.h"
#include "watcher/statekeeper.h"
#include "watcher/statenames.h"
#include "watcher/vofilesnotifier.h"

#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

namespace {

void SayException(std::FILE* err, const std::exception_ptr& Error)
{
    std::fprintf(err, "sentrel-watch: %s\n", platform::ExceptionMessage(Error).c_str());
    std::fflush(err);
}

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
        field("ignore-file", AbsolutePath(file));
    field("gitignore", o.GitIgnore ? "1" : "0");
    return text;
}

}  // namespace

TWatchSession::TWatchSession(const TWatchOptions& Options, std::vector<TPathRules> Rules, std::FILE* err)
    : FOptions(Options), FRules(std::move(Rules)), FErr(err), FFileMode(!Options.File.empty()),
      FFile(AbsolutePath(Options.File))
{
    platform::SetExceptionReporter([err](QObject*, std::exception_ptr e) { SayException(err, e); });
    if (FFileMode)
        FWatched.push_back(TWatched{new TVoFilesNotifier(&FOwner), FFile});
    for (const std::string& path : FOptions.Paths)
        FWatched.push_back(TWatched{new TVoFilesNotifier(&FOwner), path});
}

TWatchSession::~TWatchSession()
{
    platform::SetExceptionReporter({});
}

bool TWatchSession::OpenState()
{
    std::vector<TStateKeeper::TTree> trees;
    std::vector<std::string> roots;
    for (size_t i = 0; i < FOptions.Paths.size(); ++i) {
        std::error_code ec;
        const std::string real = std::filesystem::canonical(FOptions.Paths[i], ec).string();
        TStateKeeper::TTree tree{FWatched[i].Notifier, WithTrailingSlash(ec ? AbsolutePath(FOptions.Paths[i]) : real),
                                 0};
        int error = 0;
        if (!platform::FileSystemId(tree.Root, tree.FileSystem, error)) {
            std::fprintf(FErr, "sentrel-watch: %s: %s\n", FOptions.Paths[i].c_str(), std::strerror(error));
            return false;
        }
        roots.push_back(tree.Root);
        trees.push_back(std::move(tree));
    }
    auto say = [err = FErr](const std::string& line) {
        std::fprintf(err, "sentrel-watch: --state %s\n", line.c_str());
        std::fflush(err);
    };
    auto* keeper = new TStateKeeper(FOptions.State, StateSettings(FOptions, roots),
                                    std::chrono::milliseconds(FOptions.StateIntervalMs), say, &FOwner);
    if (!keeper->Open(std::move(trees))) {
        delete keeper;
        return false;
    }
    FKeeper = keeper;
    // With --state the start is a cycle, even an empty one: once every
    // PATH's first scan is the snapshot and what changed meanwhile has been
    // reported, --once can end a "what changed since last time".
    FStartCycle = true;
    return true;
}

void TWatchSession::AddSink(std::unique_ptr<TCycleSink> Sink)
{
    FKeepRecords = FKeepRecords || Sink->ReadsCycleRecords();
    FSinks.push_back(std::move(Sink));
}

void TWatchSession::QuitOnSignals()
{
    // A signal must end the program at once, also while the first scan or a
    // cycle (and its command) runs and the event loop cannot return: what it
    // would still report is lost either way.
    platform::QuitOnSignals(&FOwner, [this] {
        for (const auto& sink : FSinks)
            sink->OnStop(gSignal);
        // A run of the command is served from inside the loop, as a cycle is.
        const bool busy =
            std::any_of(FSinks.begin(), FSinks.end(), [](const auto& sink) { return sink->Busy(); }) ||
            std::any_of(FWatched.begin(), FWatched.end(),
                        [](const TWatched& w) { return w.Notifier->Busy() || w.Notifier->Working(); });
        if (FLooping && !busy) {
            QCoreApplication::quit();
            return;
        }
        std::fflush(nullptr);  // every stream a sink wrote to
        std::_Exit(0);
    }, {SIGINT, SIGTERM, SIGHUP});
    NoteSignals();
}

bool TWatchSession::Pending() const
{
    return std::any_of(FWatched.begin(), FWatched.end(), [](const TWatched& w) { return w.Notifier->Pending(); });
}

bool TWatchSession::Failed() const
{
    return std::any_of(FSinks.begin(), FSinks.end(), [](const auto& sink) { return sink->Failed(); });
}

long long TWatchSession::FileCount() const
{
    platform::FileInfo info;
    if (FFileMode)
        return platform::StatEntry(FFile, info) ? 1 : 0;
    long long files = 0;
    for (const TWatched& w : FWatched)
        files += w.Notifier->FileCount();
    return files;
}

// What the service manager shows: the first PATH not simply watched.
std::string TWatchSession::HealthText() const
{
    for (const TWatched& w : FWatched) {
        const TShellChangeNotifier::THealth health = w.Notifier->Health();
        if (health.State != TShellChangeNotifier::THealthState::Watching || health.PolledDirs > 0)
            return w.Shown + ": " + TShellChangeNotifier::Describe(health);
    }
    return "watching";
}

void TWatchSession::Report(TWatched& Watched, const std::string& Name, int32_t Size, int32_t Attr, int32_t Time,
                           TVoNotifierExplain Reason)
{
    // The event's size is the low 32 bits; the record being reported has
    // the whole of it, and the time to the nanosecond.
    const TChangeRecord* record = Watched.Notifier->Dispatching();
    // The last record's room, taken so that a sink that serves the event
    // loop may have another reported meanwhile; every field is set anew.
    TCycleRecord r = std::move(FRecord);
    r.Reason = Reason;
    // FILE as given, not the absolute name watched.
    r.Path.assign(FFileMode && Name == FFile ? FOptions.File : Name);
    r.Size = record ? record->WholeSize : static_cast<uint32_t>(Size);
    r.Attr = Attr;
    r.Time = Time;
    r.MTime.reset();
    r.Facts.reset();
    if (record && Reason != neDeleted) {
        r.MTime = AsTimespec(record->MTime);
        r.Facts = FactsOf(record->Identity, record->Content);
    }
    if (record)
        r.From.assign(record->From);
    else
        r.From.clear();
    r.Offline = Watched.Notifier->Offline() && Reason != neDebug;
    for (const auto& sink : FSinks)
        sink->OnRecord(r);
    if (Reason != neDebug)
        ++Watched.Told;
    if (FKeepRecords && Reason != neDebug)
        Watched.Cycle.push_back(std::move(r));
    else
        FRecord = std::move(r);
}

void TWatchSession::CycleEnded(TWatched& Watched)
{
    const TCycle cycle{Watched.Shown, std::exchange(Watched.Cycle, {})};
    FBurstEvents += std::exchange(Watched.Told, 0);
    for (const auto& sink : FSinks)
        sink->OnCycleEnd(cycle);
    // From the event loop: this watcher's cycle is over by then, and the
    // notifications that came meanwhile are in.
    QTimer::singleShot(0, &FOwner, [this] { EndBurst(); });
}

void TWatchSession::Told()
{
    if (FKeeper && !Failed())
        FKeeper->Told();
}

void TWatchSession::EndBurst()
{
    // Every cycle's end may let a write of the state through that a cycle
    // under way held back.
    if (FKeeper) {
        if (FBurstEvents > 0)
            FKeeper->Changed();
        FKeeper->Schedule();
    }
    // A burst that netted nothing, or was all left out; or the end, its
    // status set, since a sink failed; or the cycles asked for are done,
    // and a burst that ends while the last one's command runs is printed,
    // no more.
    const bool start = FStartCycle && FWatching && !Pending();
    if ((FBurstEvents == 0 && !start) || Failed())
        return;
    // What was printed has reached its reader; a sink that takes the
    // records at the burst's end has them once that is over (the
    // command's run, begun with --restart).
    const bool atEnd =
        std::any_of(FSinks.begin(), FSinks.end(), [](const auto& sink) { return sink->TakesRecordsAtBurstEnd(); });
    const bool done = FOptions.Cycles > 0 && FCycles >= FOptions.Cycles;
    if ((!atEnd || done) && FBurstEvents > 0)
        Told();
    if (done || Pending())
        return;
    FStartCycle = false;
    // Counted before the sinks are called: a sink may serve the event loop,
    // and a burst that ends meanwhile is the next one.
    const TBurst burst{std::exchange(FBurstEvents, 0), FileCount(),
                       FOptions.Cycles > 0 && ++FCycles >= FOptions.Cycles};
    for (const auto& sink : FSinks)
        sink->OnBurstEnd(burst);
    if (atEnd && burst.Events > 0)
        Told();
    if (!burst.Last)
        return;
    int status = 0;
    for (const auto& sink : FSinks)
        if (const std::optional<int> given = sink->Finish())
            status = *given;
    QCoreApplication::exit(status);
}

// What the watcher tells of a tree, on stderr. A tree gone is named as
// given (FILE's directory is watched by its absolute name).
void TWatchSession::SayNotice(const TWatched& Watched, const TNotice& Notice)
{
    if (Notice.Kind == TNotice::nkRootGone)
        std::fprintf(FErr, "sentrel-watch: %s: %s\n", FFileMode ? FOptions.File.c_str() : Watched.Shown.c_str(),
                     FFileMode ? "its directory is gone; the file is watched again once that is back"
                               : "gone; its files are reported once it is back");
    else
        std::fprintf(FErr, "sentrel-watch: %s\n", Notice.Text.c_str());
    std::fflush(FErr);
}

void TWatchSession::SetUp(TWatched& Watched)
{
    TVoFilesNotifier* watcher = Watched.Notifier;
    watcher->setOnNotice([this, &Watched](QObject*, const TNotice& Notice) { SayNotice(Watched, Notice); });
    watcher->setExcludeSubPaths(FOptions.Exclude);
    watcher->setWatchSubTree(FOptions.SubTree);
    watcher->setRefreshFrequency(FOptions.QuietMs);
    watcher->setMaxWait(FOptions.MaxWaitMs);
    watcher->setCallOnceByGroup(FOptions.OnceByKind);
    watcher->setPairRenames(FOptions.Renames);
    watcher->setReportDirs(FOptions.Dirs);
    watcher->setPollInterval(FOptions.PollMs);
    watcher->setFullRescanInterval(FOptions.FullRescanMs);
    watcher->setPollWholeTree(FOptions.Poll);
    watcher->setShowDebug(FOptions.Debug);
    if (FOptions.VerifyContent != TVerifyMode::Off) {
        // From the engine's thread: one whole line, as stderr writes it.
        watcher->setContentCheck(TContentCheck{
            FOptions.VerifyContent, FOptions.VerifyMaxSize,
            [err = FErr, shown = Watched.Shown](const THashProgress& p) {
                std::fprintf(err, "sentrel-watch: %s: hashing: %llu of %llu files, %llu of %llu MiB\n", shown.c_str(),
                             static_cast<unsigned long long>(p.Files), static_cast<unsigned long long>(p.FilesAll),
                             static_cast<unsigned long long>(p.Bytes >> 20),
                             static_cast<unsigned long long>(p.BytesAll >> 20));
                std::fflush(err);
            }});
    }
    watcher->setOnNotifyChange([this, &Watched](TObject*, const std::string& name, int32_t size, int32_t attr,
                                                int32_t time, TVoNotifierExplain reason) {
        Report(Watched, name, size, attr, time, reason);
    });
    watcher->setOnCycleEnd([this, &Watched](TObject*, int) { CycleEnded(Watched); });
    // The sinks keep what they must before the --state keeper's journal:
    // what the keeper holds is never more than they do.
    watcher->setBeforeReport([this, &Watched, keeper = watcher->BeforeReport()](
                                 TVoFilesNotifier* Notifier, const std::vector<TChangeRecord>& Changes) {
        if (FKeepRecords)
            Watched.Cycle.reserve(Watched.Cycle.size() + Changes.size());
        for (const auto& sink : FSinks)
            sink->OnCycleComing(Watched.Shown, Changes);
        if (keeper)
            keeper(Notifier, Changes);
    });
}

// Said once every PATH's first scan is the snapshot: a change made after
// the line is reported, whatever the scan had reached by then.
void TWatchSession::Ready()
{
    std::string ready = "sentrel-watch: watching ";
    if (FFileMode) {
        ready += FOptions.File + (FileCount() ? " (1 file)" : " (missing)");
    } else {
        for (const TWatched& w : FWatched) {
            if (&w != &FWatched.front())
                ready += ", ";
            ready += w.Shown + " (" + FilesText(w.Notifier->FileCount()) + ")";
        }
    }
    std::fprintf(FErr, "%s\n", ready.c_str());
    std::fflush(FErr);
    const long long files = FileCount();
    for (const auto& sink : FSinks)
        sink->OnReady(files);
    FWatching = true;
    // The first snapshot is kept at once: what changes after it is then
    // never lost.
    if (FKeeper) {
        FKeeper->Changed();
        FKeeper->Schedule();
        // Ends the start's cycle when there is no offline one.
        QTimer::singleShot(0, &FOwner, [this] { EndBurst(); });
    }
}

void TWatchSession::Start()
{
    platform::SetExceptionReporter([this](QObject*, std::exception_ptr e) { SayException(FErr, e); });
    for (TWatched& w : FWatched)
        SetUp(w);
    for (TWatched& w : FWatched)
        w.Notifier->setOnHealthChanged([this] {
            const std::string health = HealthText();
            const long long files = FileCount();
            for (const auto& sink : FSinks)
                sink->OnHealth(health, files);
        });
    if (FFileMode) {
        TVoFilesNotifier* watcher = FWatched.front().Notifier;
        watcher->setFileToSpy(FFile);
        watcher->setSpyMode(smFile);
        Ready();
        return;
    }
    for (size_t i = 0; i < FWatched.size(); ++i) {
        TWatched& w = FWatched[i];
        w.Notifier->setOnScanned([this](TObject*, int) {
            if (++FScanned == FWatched.size())
                Ready();
        });
        if (FKeeper) {
            if (std::optional<TDirMap> stored = FKeeper->TakeStored(i)) {
                w.Notifier->setStoredSnapshot(std::move(*stored), FKeeper->TakeUnreportedNew(i));
                FResumed = true;
            }
            FRules[i].Filter = TStateNames(FOptions.State, w.Shown)
                                   .LeaveOut(std::move(FRules[i].Filter), FRules[i].IgnoreRules.get());
        }
        w.Notifier->setIgnoreRules(FRules[i].IgnoreRules);
        w.Notifier->setFileFilter(FRules[i].Filter);
        w.Notifier->setSpyMode(smPath);
        w.Notifier->setPathToSpy(TrimmedPath(w.Shown));
    }
}

int TWatchSession::Run()
{
    QTimer::singleShot(0, &FOwner, [this] { FLooping = true; });
    const int status = QCoreApplication::exec();
    if (FKeeper)
        FKeeper->Finish();
    platform::SetExceptionReporter({});
    return status;
}
