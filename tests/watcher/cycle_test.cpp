#include "platform/runtime/exceptionreport.h"
#include "reference.h"
#include "tests/common/faults/faults.h"
#include "tests/common/watcher/testaccess.h"
#include "testutil.h"

#include <QEventLoop>
#include <QScopeGuard>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace fs = std::filesystem;
using Access = TVoFilesNotifierTestAccess;

namespace {

// One callback as delivered: the name is still the full path, which Texts() shortens, and the size
// is the 32-bit field, which wraps for files of 2 GiB and more.
struct Event {
    TVoNotifierExplain Reason;
    std::string Name;
    int32_t Size, Attr, Time;
};

// How the notifier sees changes: inotify, or every directory polled. A
// cycle reports the same either way.
enum class TBackend { Inotify, Poll };

std::string BackendName(const ::testing::TestParamInfo<TBackend>& info)
{
    return info.param == TBackend::Inotify ? "Inotify" : "Poll";
}

// Events in a compact text: "NEW a", "DEL a", "CHG a", or the trace text.
class CycleTest : public ::testing::TestWithParam<TBackend> {
protected:
    void SetUp() override
    {
        UseBackend(n);
        n.setShowDebug(true);
        n.setOnNotifyChange([this](TObject* sender, const std::string& name, int32_t size, int32_t attr,
                                   int32_t time, TVoNotifierExplain reason) {
            EXPECT_EQ(sender, &n);
            events.push_back(Event{reason, name, size, attr, time});
            if (onEvent)
                onEvent(events.back());
        });
    }

    void WatchPath(bool subtree = false)
    {
        n.setWatchSubTree(subtree);
        // The path is set before the mode: while the mode is still smNone, setting a path scans
        // nothing, and the first scan comes with smPath.
        n.setPathToSpy(t.Path());
        n.setSpyMode(smPath);
        Access::Scanned(n);
        events.clear();
    }

    std::vector<std::string> Cycle()
    {
        SeenByTheBackend(n);
        events.clear();
        Access::ChangeCycle(n);
        EXPECT_FALSE(n.Busy());
        return Texts();
    }

    std::vector<std::string> Texts() const
    {
        static const char* kinds[] = {"NEW ", "DEL ", "CHG ", ""};
        std::vector<std::string> out;
        for (const auto& e : events) {
            std::string name = e.Name;
            // The prefix compared includes the slash, hence the + 1; trace text is never
            // shortened.
            if (e.Reason != neDebug && name.compare(0, t.Path().size() + 1, t.Path() + "/") == 0)
                name = name.substr(t.Path().size() + 1);
            out.push_back(kinds[e.Reason] + name);
        }
        return out;
    }

    // The backend of this run; a short poll, so that a change a cycle
    // waits for is seen soon.
    static void UseBackend(TVoFilesNotifier& watcher)
    {
        if (GetParam() != TBackend::Poll)
            return;
        watcher.setPollWholeTree(true);
        watcher.setPollInterval(50);
    }

    // Inotify has queued every change by now, and a cycle takes them in;
    // a poll tells of one only at its next look, so two looks go first,
    // the second begun after the changes.
    static void SeenByTheBackend(const TVoFilesNotifier& watcher)
    {
        if (watcher.Health().State != TShellChangeNotifier::THealthState::Polling)
            return;
        const uint64_t before = platform::PollLooksForTesting();
        ASSERT_TRUE(testutil::WaitUntil([&] { return platform::PollLooksForTesting() >= before + 2; }));
    }

    // A cycle as the quiet period's end runs it.
    static void ChangeCycle(TVoFilesNotifier& watcher)
    {
        SeenByTheBackend(watcher);
        Access::ChangeCycle(watcher);
    }

    std::vector<std::string> FileEvents() const
    {
        std::vector<std::string> out;
        for (const auto& s : Texts())
            if (s.size() > 4 && (s.rfind("NEW ", 0) == 0 || s.rfind("DEL ", 0) == 0 || s.rfind("CHG ", 0) == 0))
                out.push_back(s);
        return out;
    }

    testutil::TempTree t;
    TVoFilesNotifier n;
    std::vector<Event> events;
    std::function<void(const Event&)> onEvent;
};

void SetMtime(const std::string& path, time_t when)
{
    // Sets access and modification time alike, to a whole second.
    struct timeval tv[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimes(path.c_str(), tv), 0);
}

void SetTimes(const std::string& path, const timespec& atime, const timespec& mtime)
{
    // Nanosecond precision, which utimes lacks. A tv_nsec of UTIME_OMIT leaves that one time as it
    // is.
    const timespec times[2] = {atime, mtime};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

}  // namespace

// What a record line cannot tell (a same-size rewrite inside one two-second
// step, a file replaced by another with its size and time) is a change; what
// leaves the file itself as it was (a new hard link, a chmod to the same
// mode, a read) is none. In both modes.
TEST_P(CycleTest, SameSizeVersionsAreChangesAndLinksOrReadsAreNot)
{
    // An even second, so that a few nanoseconds more stay in its step.
    const timespec base{1700000000, 100};
    const timespec omit{0, UTIME_OMIT};
    t.MakeDir("aside");
    struct Case {
        const char* name;
        std::function<void(const std::string& rel)> action;
        bool changed;
    } cases[] = {
        {"same size, new content, another nanosecond",
         [&](const std::string& rel) {
             t.Write(rel, "bbbb");
             SetTimes(t.Abs(rel), base, timespec{base.tv_sec, base.tv_nsec + 1});
         },
         true},
        {"renamed over by a file of the same size and time",
         [&](const std::string& rel) {
             t.Write("aside/tmp", "bbbb");
             SetTimes(t.Abs("aside/tmp"), base, base);
             fs::rename(t.Abs("aside/tmp"), t.Abs(rel));
         },
         true},
        {"a new hard link",
         [&](const std::string& rel) { ASSERT_EQ(link(t.Abs(rel).c_str(), t.Abs("aside/link").c_str()), 0); },
         false},
        {"chmod to the same mode",
         [&](const std::string& rel) {
             struct stat st;
             ASSERT_EQ(stat(t.Abs(rel).c_str(), &st), 0);
             ASSERT_EQ(chmod(t.Abs(rel).c_str(), st.st_mode & 07777), 0);
         },
         false},
        {"only the access time",
         [&](const std::string& rel) { SetTimes(t.Abs(rel), timespec{base.tv_sec + 9, 0}, omit); }, false},
    };
    for (bool fileMode : {false, true})
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (fileMode ? ", file mode" : ", path mode"));
            fs::remove(t.Abs("aside/link"));
            const std::string rel = std::string("w/") + (fileMode ? "file" : "path") + "-" + c.name;
            t.Write(rel, "aaaa");
            SetTimes(t.Abs(rel), base, base);
            TVoFilesNotifier watcher;
            UseBackend(watcher);
            std::vector<std::string> changes;
            watcher.setOnNotifyChange([&](TObject*, const std::string& name, int32_t, int32_t, int32_t,
                                          TVoNotifierExplain reason) {
                changes.push_back(std::string(ChangeKind(reason)) + " " + name);
            });
            if (fileMode) {
                watcher.setFileToSpy(t.Abs(rel));
                watcher.setSpyMode(smFile);
            } else {
                watcher.setPathToSpy(t.Abs("w"));
                watcher.setSpyMode(smPath);
                Access::Scanned(watcher);
            }
            c.action(rel);
            ChangeCycle(watcher);
            EXPECT_EQ(changes, c.changed ? std::vector<std::string>{"CHG " + t.Abs(rel)} : std::vector<std::string>{});
            t.Remove(rel);
        }
}

// The event's size is the low 32 bits; the record being dispatched has the
// whole size, and only while its event runs.
TEST_P(CycleTest, TheDispatchedRecordCarriesTheWholeSize)
{
    t.Write("big");
    WatchPath();
    fs::resize_file(t.Abs("big"), 3ull << 30);  // sparse
    std::vector<uint64_t> wholeSizes;
    bool outsideEvents = true;
    onEvent = [&](const Event& e) {
        if (e.Reason == neDebug)
            outsideEvents = outsideEvents && n.Dispatching() == nullptr;
        else
            wholeSizes.push_back(n.Dispatching() ? n.Dispatching()->WholeSize : 0);
    };
    EXPECT_EQ(FileEvents(), std::vector<std::string>{}) << "nothing yet";
    Cycle();
    EXPECT_EQ(FileEvents(), std::vector<std::string>{"CHG big"});
    ASSERT_EQ(wholeSizes, std::vector<uint64_t>{3ull << 30});
    for (const Event& e : events) {
        if (e.Reason == neChanged) {
            EXPECT_EQ(e.Size, int32_t(-1073741824)) << "the event keeps its 32-bit field";
        }
    }
    EXPECT_EQ(n.ChangeList().at(0).WholeSize, 3ull << 30);
    EXPECT_TRUE(outsideEvents) << "no record is dispatched during the trace";
    EXPECT_EQ(n.Dispatching(), nullptr);
}

TEST_P(CycleTest, PathModeTraceAndEventOrder)
{
    if (GetParam() == TBackend::Poll)
        GTEST_SKIP() << "inotify only: the trace says where changes were seen, which a poll cannot tell";
    t.Write("keep", "1");
    t.Write("gone", "1");
    t.Write("grows", "1");
    WatchPath();
    t.Remove("gone");
    t.Write("grows", "12345");
    t.Write("added", "1");
    EXPECT_EQ(Cycle(), (std::vector<std::string>{
                           ".....clearing list", ".....reloading external list",
                           ".....Now internal list have 3 external have 3", ".....scanning lists for differences",
                           "..........scanning internal list", "..........scanning external list",
                           ".....lists scanned !", "!START!", "DEL gone", "CHG grows", "NEW added", "!STOP!",
                           "EXIT TIMER!"}));
    const Event& chg = events[9];
    EXPECT_EQ(chg.Size, 5);
    EXPECT_EQ(chg.Attr, 0x20);
    EXPECT_NE(chg.Time, 0);
    EXPECT_EQ(events[8].Size, 0);
    EXPECT_EQ(events[8].Time, 0);

    EXPECT_EQ(Cycle(), (std::vector<std::string>{
                           ".....clearing list", ".....reloading external list",
                           ".....Now internal list have 3 external have 3", ".....scanning lists for differences",
                           "..........scanning internal list", "..........scanning external list",
                           ".....lists scanned !", "EXIT TIMER!"}))
        << "the snapshot took the new values: nothing to report again";
}

TEST_P(CycleTest, WhatCountsAsAChange)
{
    t.Write("f", "abc");
    t.Write("Name", "x");
    t.Write("old", "x");
    SetMtime(t.Abs("f"), 1700000000);
    WatchPath();

    SetMtime(t.Abs("f"), 1700003600);
    EXPECT_EQ(FileEvents(), std::vector<std::string>{}) << "nothing before the cycle";
    Cycle();
    EXPECT_EQ(FileEvents(), std::vector<std::string>{"CHG f"}) << "the time alone is a change";

    SetMtime(t.Abs("f"), 1700003601);
    Cycle();
    EXPECT_EQ(FileEvents(), std::vector<std::string>{"CHG f"}) << "same two-second step, yet another time";

    chmod(t.Abs("f").c_str(), 0444);
    Cycle();
    EXPECT_EQ(FileEvents(), std::vector<std::string>{"CHG f"}) << "read-only is an attribute";

    fs::rename(t.Abs("Name"), t.Abs("name"));
    fs::rename(t.Abs("old"), t.Abs("new"));
    Cycle();
    EXPECT_EQ(FileEvents(), (std::vector<std::string>{"DEL Name", "DEL old", "NEW name", "NEW new"}))
        << "names are exact bytes: a case-only rename is a deletion and a new file";
}

TEST_P(CycleTest, CallOnceByGroup)
{
    for (const char* f : {"d1", "d2", "keep"})
        t.Write(f);
    WatchPath();
    t.Remove("d1");
    t.Remove("d2");
    for (const char* f : {"n3", "n1", "n2"})
        t.Write(f);

    n.setCallOnceByGroup(true);
    Cycle();
    EXPECT_EQ(FileEvents(), (std::vector<std::string>{"DEL d1", "NEW n1"}));
    EXPECT_EQ(n.ChangeList().size(), 5u) << "every record is kept, only reports are held back";

    t.Write("d1");
    t.Write("d2");
    t.Remove("n1");
    t.Remove("n2");
    t.Remove("n3");
    n.setCallOnceByGroup(false);
    Cycle();
    EXPECT_EQ(FileEvents(), (std::vector<std::string>{"DEL n1", "DEL n2", "DEL n3", "NEW d1", "NEW d2"}));

    // The flag is read after every record, so a handler that flips it rules
    // the records that follow.
    t.Remove("d1");
    t.Remove("d2");
    t.Remove("keep");
    onEvent = [this](const Event& e) {
        if (e.Reason == neDeleted)
            n.setCallOnceByGroup(true);
    };
    Cycle();
    EXPECT_EQ(FileEvents(), (std::vector<std::string>{"DEL d1"}));
}

TEST_P(CycleTest, UnassignedHandlerAndNoTrace)
{
    t.Write("a");
    WatchPath();
    t.Write("b");
    n.setOnNotifyChange({});
    Cycle();
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(Access::Internal(n).Count(), 2) << "the snapshot is brought up to date all the same";

    SetUp();
    n.setShowDebug(false);
    t.Remove("a");
    EXPECT_EQ(Cycle(), std::vector<std::string>{"DEL a"});
}

TEST_P(CycleTest, NoneModeAndEmptyPath)
{
    t.Write("a");
    EXPECT_EQ(Cycle(), (std::vector<std::string>{".....clearing list", "EXIT TIMER!"}));

    n.setSpyMode(smPath);  // no path yet: nothing is scanned, not even "/"
    EXPECT_EQ(Access::Internal(n).Count(), 0);
    const auto texts = Cycle();
    ASSERT_GE(texts.size(), 4u);
    EXPECT_EQ(texts[2], ".....whole tree: nothing is watched");
    EXPECT_EQ(texts[3], ".....Now internal list have 0 external have 0");
    EXPECT_TRUE(FileEvents().empty());
}

TEST_P(CycleTest, FileMode)
{
    const std::string file = t.Abs("watched");
    n.setFileToSpy(file);
    n.setSpyMode(smFile);
    EXPECT_EQ(Access::FileSize(n), 0);

    struct Step {
        std::function<void()> action;
        std::vector<std::string> events;
    } steps[] = {
        {[] {}, {"DEL watched"}},  // missing: reported deleted once
        {[] {}, {}},
        {[&] { t.Write("watched", "abc"); }, {"CHG watched"}},  // back, never "new"
        {[&] { SetMtime(file, 1700000000); }, {"CHG watched"}},  // another version by its time
        {[&] { t.Write("watched", "xyz"); }, {"CHG watched"}},  // same size and attributes, new time
        {[&] { chmod(file.c_str(), 0400); }, {"CHG watched"}},
        {[] {}, {}},
        {[&] { t.Remove("watched"); }, {"DEL watched"}},  // again, once it had come back
        {[&] {
             t.Write("watched", "abc");
             chmod(file.c_str(), 0400);
         },
         {"CHG watched"}},  // back, but another file
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        steps[i].action();
        Cycle();
        EXPECT_EQ(FileEvents(), steps[i].events) << "step " << i;
    }
    t.Write("watched", "abcdef");
    EXPECT_EQ(Cycle(), (std::vector<std::string>{".....clearing list", "!START!", "CHG watched", "!STOP!",
                                                 "EXIT TIMER!"}));
    EXPECT_EQ(events[2].Size, 6);
    EXPECT_EQ(events[2].Attr, 0x21);
}

// A watched file that is a link, as dotfiles in a link farm are: a write to
// what it leads to, in another directory, starts a cycle and is a change of
// it; so is the link replaced, and then its new target is followed.
TEST_P(CycleTest, FileModeFollowsALink)
{
    t.Write("farm/first", "1");
    t.Write("farm/second", "22");
    const std::string link = t.Abs("home/.rc");
    t.MakeDir("home");
    ASSERT_EQ(::symlink(t.Abs("farm/first").c_str(), link.c_str()), 0);
    int cycles = 0;
    n.setOnCycleEnd([&](TObject*, int) { ++cycles; });
    n.setRefreshFrequency(20);
    n.setFileToSpy(link);
    n.setSpyMode(smFile);
    EXPECT_EQ(Access::FileSize(n), 1) << "what the link leads to";

    struct Step {
        const char* name;
        std::function<void()> action;
        int32_t size;
    } steps[] = {
        {"its target written", [&] { t.Write("farm/first", "abc"); }, 3},
        {"the link replaced",
         [&] {
             ASSERT_EQ(::symlink(t.Abs("farm/second").c_str(), t.Abs("home/new").c_str()), 0);
             fs::rename(t.Abs("home/new"), link);
         },
         2},
        {"the new target written", [&] { t.Write("farm/second", "abcdef"); }, 6},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        events.clear();
        const int before = cycles;
        step.action();
        ASSERT_TRUE(testutil::WaitUntil([&] { return cycles > before && !FileEvents().empty(); }));
        EXPECT_EQ(FileEvents(), std::vector<std::string>{"CHG home/.rc"});
        EXPECT_EQ(Access::FileSize(n), step.size);
    }
    // The first target is no longer what it leads to.
    events.clear();
    t.Write("farm/first", "more");
    Cycle();
    EXPECT_TRUE(FileEvents().empty());
}

TEST_P(CycleTest, RaisingHandlerLeavesTheWatcherWorking)
{
    t.Write("a");
    WatchPath();
    t.Write("b");
    t.Write("c");
    onEvent = [](const Event& e) {
        if (e.Reason == neNew)
            throw std::runtime_error("handler failed");
    };
    // The events are dispatched from the event loop, so the failure goes to
    // the reporter, once, and the rest of the cycle's events are dropped.
    std::vector<std::string> said;
    const auto old = platform::SetExceptionReporter(
        [&](QObject*, std::exception_ptr e) { said.push_back(platform::ExceptionMessage(e)); });
    const auto restore = qScopeGuard([&] { platform::SetExceptionReporter(old); });
    ChangeCycle(n);
    EXPECT_EQ(said, std::vector<std::string>{"handler failed"});
    EXPECT_EQ(FileEvents(), std::vector<std::string>{"NEW b"});
    EXPECT_FALSE(n.Busy());
    EXPECT_EQ(Access::Internal(n).Count(), 3);

    onEvent = nullptr;
    t.Write("d");
    Cycle();
    EXPECT_EQ(FileEvents(), std::vector<std::string>{"NEW d"});
}

TEST_P(CycleTest, HandlerWithANestedEventLoop)
{
    t.Write("a");
    WatchPath();
    t.Write("b");
    t.Write("c");
    int reports = 0;
    onEvent = [&](const Event& e) {
        if (e.Reason != neNew)
            return;
        ++reports;
        EXPECT_TRUE(n.Busy());
        // As a modal window would: the cycle waits while events are served.
        QEventLoop loop;
        bool served = false;
        QTimer::singleShot(5, &loop, [&] {
            served = true;
            loop.quit();
        });
        loop.exec();
        EXPECT_TRUE(served);
    };
    Cycle();
    EXPECT_EQ(reports, 2);
    EXPECT_EQ(FileEvents(), (std::vector<std::string>{"NEW b", "NEW c"}));
}

TEST_P(CycleTest, RootRemovedAndRestored)
{
    if (GetParam() == TBackend::Poll)
        GTEST_SKIP() << "inotify only: a poll does not tell the root's loss, so nothing looks for its return";
    t.Write("w/a");
    t.Write("w/s/b");
    n.setWatchSubTree(true);
    n.setPathToSpy(t.Abs("w"));
    n.setSpyMode(smPath);
    Access::Scanned(n);
    fs::rename(t.Abs("w"), t.Abs("aside"));
    Cycle();
    EXPECT_EQ(FileEvents(), (std::vector<std::string>{"DEL w/a", "DEL w/s/b"}));
    EXPECT_EQ(Access::Internal(n).Count(), 0);
    fs::rename(t.Abs("aside"), t.Abs("w"));
    Cycle();
    EXPECT_EQ(FileEvents(), (std::vector<std::string>{"NEW w/a", "NEW w/s/b"}));
}

// Random edits of a real tree: the cycle reports exactly what the naive
// reference finds between an independent walk before and after.
TEST_P(CycleTest, RandomTreesAgainstTheReference)
{
    std::mt19937 rng(7);
    std::vector<std::string> names;
    auto randomName = [&] {
        static const char* parts[] = {"a", "B", "b", "|", ".", "x", "\xC3\xA9", "1"};
        std::string s;
        for (int i = 0, len = 1 + int(rng() % 3); i < len; ++i)
            s += parts[rng() % std::size(parts)];
        return s == "." || s == ".." ? s + "x" : s;
    };
    for (int i = 0; i < 150; ++i) {
        std::string rel = randomName();
        for (int d = int(rng() % 3); d > 0; --d)
            rel = randomName() + "/" + rel;
        try {
            t.Write(rel, std::string(rng() % 4, 'x'));
            names.push_back(rel);
        } catch (const std::exception&) {
            // a directory of that name, or a file where a directory should be
        }
    }
    WatchPath(true);
    for (int round = 0; round < 8; ++round) {
        reference::List before;
        reference::Scan(before, t.Path(), true);
        ASSERT_EQ(reference::RecordsOf(Access::Internal(n)), before.Records);
        for (const auto& rel : names) {
            std::error_code ec;
            const int roll = int(rng() % 10);
            if (roll == 0)
                fs::remove(t.Abs(rel), ec);
            else if (roll == 1 && fs::is_regular_file(t.Abs(rel), ec))
                t.Write(rel, std::string(rng() % 4, 'y'));
            else if (roll == 2 && !fs::exists(t.Abs(rel), ec))
                t.Write(rel, "new");
        }
        reference::List after;
        reference::Scan(after, t.Path(), true);
        const auto expected = reference::Compare(before, after);
        Cycle();
        ASSERT_EQ(reference::Changes(n.ChangeList()), expected) << "round " << round;
    }
}

TEST_P(CycleTest, CycleEndTellsEveryCycleAndItsChangesWithoutTheTrace)
{
    std::vector<int> ends;
    n.setOnCycleEnd([&](TObject* sender, int changes) {
        EXPECT_EQ(sender, &n);
        EXPECT_FALSE(events.empty() && changes > 0 && !n.CallOnceByGroup()) << "the cycle's events come first";
        ends.push_back(changes);
    });
    n.setShowDebug(false);
    t.Write("keep");
    WatchPath();

    Cycle();  // nothing changed
    t.Write("a");
    t.Write("b");
    t.Remove("keep");
    n.setCallOnceByGroup(true);
    Cycle();  // three changes, two of them reported
    EXPECT_EQ(FileEvents(), (std::vector<std::string>{"DEL keep", "NEW a"}));
    EXPECT_EQ(ends, (std::vector<int>{0, 3}));
}

// A directory that cannot be read keeps the records it had, and the user is
// told once; readable again, it is compared as usual.
TEST_P(CycleTest, AnUnreadableDirectoryKeepsItsFiles)
{
    std::vector<std::string> said;
    n.setOnNotice([&](QObject* sender, const TNotice& notice) {
        said.push_back(notice.Text);
        // Typed, for a program to show it its own way.
        EXPECT_EQ(sender, &n);
        EXPECT_EQ(notice.Kind, TNotice::nkUnreadable);
        EXPECT_EQ(notice.Path, t.Abs("locked"));
        EXPECT_EQ(notice.Errno, EACCES);
    });
    t.Write("locked/f1", "x");
    t.Write("locked/deep/f2", "x");
    t.Write("open/g", "y");
    WatchPath(true);
    const std::string expected = "cannot read " + t.Abs("locked") + ": " + std::strerror(EACCES) +
                                 "; its files are kept as they were";
    {
        ASSERT_EQ(chmod(t.Abs("locked").c_str(), 0), 0);
        testutil::WithoutFileRights noRights;
        t.Write("open/h", "z");
        Cycle();
        EXPECT_EQ(FileEvents(), std::vector<std::string>{"NEW open/h"}) << "nothing in it looks deleted";
        Cycle();
        EXPECT_EQ(FileEvents(), std::vector<std::string>{});
        EXPECT_EQ(said, std::vector<std::string>{expected}) << "told once";
    }
    ASSERT_EQ(chmod(t.Abs("locked").c_str(), 0755), 0);
    t.Remove("locked/f1");
    t.Write("locked/f3", "x");
    Cycle();
    EXPECT_EQ(FileEvents(), (std::vector<std::string>{"DEL locked/f1", "NEW locked/f3"}));

    // Unreadable from the start: nothing to keep, told all the same.
    said.clear();
    n.setPathToSpy({});
    ASSERT_EQ(chmod(t.Abs("locked").c_str(), 0), 0);
    {
        testutil::WithoutFileRights noRights;
        WatchPath(true);
        EXPECT_EQ(said, std::vector<std::string>{expected});
    }
    ASSERT_EQ(chmod(t.Abs("locked").c_str(), 0755), 0);
    Cycle();
    EXPECT_EQ(FileEvents(), (std::vector<std::string>{"NEW locked/deep/f2", "NEW locked/f3"}));
}

INSTANTIATE_TEST_SUITE_P(Backends, CycleTest, ::testing::Values(TBackend::Inotify, TBackend::Poll), BackendName);
