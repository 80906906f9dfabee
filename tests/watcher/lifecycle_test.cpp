// The watcher's life: the step function as a table of transitions, then the
// component driven through the awkward moments (a re-aim while it loads or
// scans, its deletion while it tells, new settings or a change while a
// cycle runs, a visit a reload drops), each reached by an event, not by
// time.

#include "tests/common/watcher/snapshot.h"
#include "tests/common/watcher/testaccess.h"
#include "testutil.h"
#include "timer/vohitimer.h"
#include "watcher/lifecycle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using testutil::WaitUntil;
using Access = TVoFilesNotifierTestAccess;

namespace {

// Fields not passed keep their defaults, so a row spells out just what matters to it. The number
// defaults to 1, the same as in Event: an event fits the running cycle unless a row gives it
// another number, and a state expected after a new cycle has begun carries 2.
TLife Life(TLoadStage load, TCycleStage cycle, uint64_t number = 1)
{
    TLife s;
    s.Load = load;
    s.Cycle = cycle;
    s.CycleNumber = number;
    return s;
}

// A state or an event with `change` made to it.
template <typename T, typename F>
T With(T value, F change)
{
    // `value` is a copy that `change` takes by reference, so a shared state such as `idle` can be
    // altered for one row without touching the others. Calls nest for the same reason.
    change(value);
    return value;
}

// PathMode is set because most rows are about a watched tree; a row about a single file, or about
// a tree no longer watched, turns it off through With. Cycle says which cycle an answer belongs
// to, and a row passes 0 to make an answer to cycle 1 come too late.
TLifeEvent Event(TLifeEventKind kind, uint64_t cycle = 1)
{
    TLifeEvent e;
    e.Kind = kind;
    e.Cycle = cycle;
    e.PathMode = true;
    return e;
}

// One transition: `before` and `event` go into the step, `after` and `actions` are what must come
// out. An empty action list is a claim too, that the event makes the watcher do nothing.
struct Row {
    const char* name;
    TLife before;
    TLifeEvent event;
    TLife after;
    // Compared as a vector, so order counts: {laStopTimer, laBeginCycle, laFlush} does not equal
    // the same three in another order.
    std::vector<TLifeAction> actions;
};

}  // namespace

// StepLife takes a state and an event and returns the next state with a list of actions. The
// actions are only named here, not carried out, so the table needs no watcher, timer or engine
// thread.
TEST(LifeStep, EveryTransitionAsARow)
{
    // Its cycle number is 1. Rows that begin a cycle from it therefore expect number 2, and rows
    // that end in `idle` also check that no number was used up.
    const TLife idle = Life(lsNone, cyIdle);
    const auto busy = [](TCycleStage stage) { return Life(lsNone, stage); };
    const auto open = [](TLife& s) { s.BurstOpen = true; };
    // The step learns from the event, not from the state, whether the quiet period's timer runs.
    // With a burst already open, a change gives {laNoteChange} when it runs and {laNoteChange,
    // laArmTimer} when it does not.
    const auto running = [](TLifeEvent& e) { e.TimerRunning = true; };
    // Two rules run through several rows. Numbers tell late answers apart: in cycle 1, a flush
    // answer for 0 changes nothing, while a scan for 0 only clears CycleInEngine; a re-aim moves
    // the number from 1 to 2, so what was asked for cycle 1 no longer fits. At a cycle's end there
    // is a ranking: a pending reload goes first and keeps CycleNowAsked for the load's end, then
    // an asked cycle begins, and only without either does a change seen meanwhile start a quiet
    // period.
    const Row rows[] = {
        {"a change opens a burst and arms the timer", idle, Event(leChange), With(idle, open),
         {laMarkBurst, laNoteChange, laArmTimer}},
        {"a change in an open burst is only noted", With(idle, open), With(Event(leChange), running),
         With(idle, open), {laNoteChange}},
        {"a change in an open burst arms a timer that stands", With(idle, open), Event(leChange), With(idle, open),
         {laNoteChange, laArmTimer}},
        {"a change during a cycle waits for its end", busy(cyScanning), Event(leChange),
         With(busy(cyScanning), [](TLife& s) { s.BurstOpen = s.ChangedDuringCycle = true; }), {laMarkBurst}},
        {"a due whole look while the timer runs waits for it", idle,
         With(Event(leFullRescanDue), [](TLifeEvent& e) { e.TimerRunning = true; }), idle, {}},
        {"a due whole look on a quiet tree is a change", idle, Event(leFullRescanDue), With(idle, open),
         {laMarkBurst, laNoteChange, laArmTimer}},
        {"a due whole look during a cycle waits for its end", busy(cyFlushing), Event(leFullRescanDue),
         With(busy(cyFlushing), [](TLife& s) { s.ChangedDuringCycle = true; }), {}},
        {"the quiet period's end starts a tree's cycle with a flush", With(idle, open), Event(leQuiet),
         Life(lsNone, cyFlushing, 2), {laStopTimer, laBeginCycle, laFlush}},
        {"a tick before the last change's quiet period is over arms the timer again", With(idle, open),
         With(Event(leQuiet), [](TLifeEvent& e) { e.TimerRunning = e.Early = true; }), With(idle, open),
         {laArmTimer}},
        {"a file's cycle looks and reports at once", idle,
         With(Event(leCycle), [](TLifeEvent& e) { e.PathMode = false, e.FileMode = true; }),
         Life(lsNone, cyDispatching, 2), {laBeginCycle, laCheckFile, laReport}},
        {"a cycle starts while a load runs", Life(lsLoading, cyIdle), Event(leCycle), Life(lsLoading, cyFlushing, 2),
         {laBeginCycle, laFlush}},
        {"the flush hands the cycle to the engine", busy(cyFlushing),
         With(Event(leFlushed), [](TLifeEvent& e) { e.Flushed = true; }),
         With(busy(cyScanning), [](TLife& s) { s.CycleInEngine = true; }), {laHandCycle}},
        {"a complete flush had everything seen during the cycle",
         With(busy(cyFlushing), [](TLife& s) { s.BurstOpen = s.ChangedDuringCycle = true; }),
         With(Event(leFlushed), [](TLifeEvent& e) { e.Flushed = true; }),
         With(busy(cyScanning), [](TLife& s) { s.CycleInEngine = true; }), {laHandCycle}},
        {"an incomplete one leaves it for the next cycle",
         With(busy(cyFlushing), [](TLife& s) { s.ChangedDuringCycle = true; }), Event(leFlushed),
         With(busy(cyScanning), [](TLife& s) { s.ChangedDuringCycle = s.CycleInEngine = true; }), {laHandCycle}},
        {"a flush answer for an older cycle is dropped", busy(cyFlushing), Event(leFlushed, 0), busy(cyFlushing), {}},
        {"the scan's outcome is told",
         With(busy(cyScanning), [](TLife& s) { s.CycleInEngine = true; }), Event(leScanned), busy(cyDispatching),
         {laTakeScan, laReport}},
        {"a scan of an older cycle is dropped but no longer works",
         With(busy(cyScanning), [](TLife& s) { s.CycleInEngine = true; }), Event(leScanned, 0), busy(cyScanning), {}},
        {"the end of the report ends the cycle", busy(cyDispatching), Event(leDispatched), idle, {}},
        {"a change seen during the cycle starts the quiet period at its end",
         With(busy(cyDispatching), [](TLife& s) { s.BurstOpen = s.ChangedDuringCycle = true; }), Event(leDispatched),
         With(idle, open), {laNoteChange, laArmTimer}},
        {"and only moves the end of a quiet period that runs",
         With(busy(cyDispatching), [](TLife& s) { s.BurstOpen = s.ChangedDuringCycle = true; }),
         With(Event(leDispatched), running), With(idle, open), {laNoteChange}},
        {"a reload asked for during the cycle runs at its end",
         With(busy(cyDispatching), [](TLife& s) { s.ReloadPending = true; }), Event(leDispatched),
         Life(lsLoading, cyIdle), {laBindStored, laStartLoad}},
        {"but not once the tree is no longer watched",
         With(busy(cyDispatching), [](TLife& s) { s.ReloadPending = true; }),
         With(Event(leDispatched), [](TLifeEvent& e) { e.PathMode = false; }), idle, {}},
        {"the offline report's end is a cycle's", busy(cyOffline), Event(leDispatched), idle, {}},
        {"a reload during a cycle waits for it", busy(cyScanning), Event(leReload),
         With(busy(cyScanning), [](TLife& s) { s.ReloadPending = true; }), {}},
        {"a reload starts a load and forgets a cycle's scan",
         With(idle, [](TLife& s) { s.CycleInEngine = true; }), Event(leReload), Life(lsLoading, cyIdle),
         {laBindStored, laStartLoad}},
        {"a reload waits for the watches' set-up", idle,
         With(Event(leReload), [](TLifeEvent& e) { e.SettingUp = true; }), Life(lsAwaitingSetUp, cyIdle),
         {laBindStored, laCancelWork}},
        {"the set-up starts the load that waited", Life(lsAwaitingSetUp, cyIdle), Event(leSetUp),
         Life(lsLoading, cyIdle), {laStartLoad}},
        {"a set-up with no load waiting does nothing", idle, Event(leSetUp), idle, {}},
        {"a load compared with a kept snapshot", Life(lsLoading, cyIdle),
         With(Event(leLoadBegun), [](TLifeEvent& e) { e.Offline = true; }), Life(lsLoadingOffline, cyIdle), {}},
        {"a load is taken and told", Life(lsLoading, cyIdle), Event(leLoaded), idle, {laTakeLoad, laTellScanned}},
        {"an offline load is reported as a cycle", Life(lsLoadingOffline, cyIdle), Event(leLoaded), busy(cyOffline),
         {laTakeLoad, laTellScanned, laTakeOffline, laReport}},
        {"a re-aim aborts a cycle in the engine",
         With(Life(lsLoading, cyScanning), [](TLife& s) { s.CycleInEngine = true; }), Event(leReAim),
         Life(lsNone, cyAborted, 2), {laCancelWork, laDropChanges, laReport}},
        {"and one waiting for its flush", busy(cyFlushing), Event(leReAim), Life(lsNone, cyAborted, 2),
         {laCancelWork, laDropChanges, laReport}},
        {"a re-aim leaves a cycle that tells its events", busy(cyDispatching), Event(leReAim), busy(cyDispatching), {}},
        {"a re-aim without a cycle leaves the load to the reload", Life(lsLoading, cyIdle), Event(leReAim),
         Life(lsLoading, cyIdle), {}},
        {"an aborted cycle's end leaves what waits for the next",
         With(busy(cyAborted), [](TLife& s) { s.ReloadPending = s.ChangedDuringCycle = true; }), Event(leDispatched),
         With(idle, [](TLife& s) { s.ReloadPending = s.ChangedDuringCycle = true; }), {}},
        {"aimed at nothing, no set-up comes", Life(lsAwaitingSetUp, cyIdle), Event(leAimedAtNothing), idle, {}},
        {"a cycle now cuts the open burst's quiet period short", With(idle, open),
         With(Event(leCycleNow), running), Life(lsNone, cyFlushing, 2), {laStopTimer, laBeginCycle, laFlush}},
        {"a cycle now on a quiet tree flushes all the same", idle, Event(leCycleNow), Life(lsNone, cyFlushing, 2),
         {laBeginCycle, laFlush}},
        {"a cycle now during a cycle waits for its end", busy(cyScanning), Event(leCycleNow),
         With(busy(cyScanning), [](TLife& s) { s.CycleNowAsked = true; }), {}},
        {"and begins at its end, before a quiet period of what came meanwhile",
         With(busy(cyDispatching), [](TLife& s) { s.CycleNowAsked = s.BurstOpen = s.ChangedDuringCycle = true; }),
         With(Event(leDispatched), running), Life(lsNone, cyFlushing, 2), {laStopTimer, laBeginCycle, laFlush}},
        {"after an offline report too",
         With(busy(cyOffline), [](TLife& s) { s.CycleNowAsked = true; }), Event(leDispatched),
         Life(lsNone, cyFlushing, 2), {laBeginCycle, laFlush}},
        {"a cycle now during a load waits for it", Life(lsLoading, cyIdle), Event(leCycleNow),
         With(Life(lsLoading, cyIdle), [](TLife& s) { s.CycleNowAsked = true; }), {}},
        {"and begins once it is taken",
         With(Life(lsLoading, cyIdle), [](TLife& s) { s.CycleNowAsked = true; }), Event(leLoaded),
         Life(lsNone, cyFlushing, 2), {laTakeLoad, laTellScanned, laBeginCycle, laFlush}},
        {"or once its offline report is over",
         With(Life(lsLoadingOffline, cyIdle), [](TLife& s) { s.CycleNowAsked = true; }), Event(leLoaded),
         With(busy(cyOffline), [](TLife& s) { s.CycleNowAsked = true; }),
         {laTakeLoad, laTellScanned, laTakeOffline, laReport}},
        {"a reload at a cycle's end keeps the cycle now for the load's end",
         With(busy(cyDispatching), [](TLife& s) { s.CycleNowAsked = s.ReloadPending = true; }), Event(leDispatched),
         With(Life(lsLoading, cyIdle), [](TLife& s) { s.CycleNowAsked = true; }), {laBindStored, laStartLoad}},
        {"nor does the load under way", Life(lsLoading, cyIdle), Event(leAimedAtNothing), idle, {laCancelWork}},
        {"nor an offline one", Life(lsLoadingOffline, cyIdle), Event(leAimedAtNothing), idle, {laCancelWork}},
        {"destroyed, it stays so", busy(cyScanning), Event(leDestroy),
         With(busy(cyScanning), [](TLife& s) { s.Destroying = true; }), {}},
        {"nothing moves once destroying", With(busy(cyScanning), [](TLife& s) { s.Destroying = true; }),
         Event(leScanned), With(busy(cyScanning), [](TLife& s) { s.Destroying = true; }), {}},
    };
    // The checks are EXPECTs, so a broken row does not hide the ones after it.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const TLifeStep step = StepLife(row.before, row.event);
        // A plain truth check prints neither state when it fails; the row's name in the trace is
        // what tells which transition broke.
        EXPECT_TRUE(step.State == row.after);
        EXPECT_EQ(step.Actions, row.actions);
    }
}

namespace {

// A watcher of a real tree, with what it tells recorded.
class LifeTest : public ::testing::Test {
protected:
    // The handlers are in place before a test aims the watcher, so the first load is recorded as
    // well. The file "a" exists by then and belongs to the first snapshot: it counts in `scanned`
    // and is not told as new.
    void SetUp() override
    {
        t.Write("a", "a");
        n->setRefreshFrequency(50);
        n->setWatchSubTree(true);
        n->setOnNotifyChange([this](TObject*, const std::string& path, int32_t, int32_t, int32_t,
                                    TVoNotifierExplain reason) {
            // Debug messages come through the same handler. Recorded, they would upset the tests
            // that compare `told` as a whole.
            if (reason == neDebug)
                return;
            // The root and the slash after it are cut off, so root + "/b" told as new is kept as
            // "NEW b", whatever the temporary directory is called.
            told.push_back(std::string(ChangeKind(reason)) + " " + path.substr(t.Path().size() + 1));
            // Called last, after the event is recorded: a test's hook may delete the watcher, and
            // nothing here touches it afterwards.
            if (onChange)
                onChange();
        });
        // One entry per cycle that ends, holding its number of changes. A cycle aborted by a
        // re-aim still adds an entry, 0.
        n->setOnCycleEnd([this](TObject*, int changes) { ends.push_back(changes); });
        n->setOnScanned([this](TObject*, int files) { scanned.push_back(files); });
    }
    // A test that deletes the watcher itself must set `n` to null, which makes this delete do
    // nothing. The tree is a member of the fixture and so is still there while the watcher goes.
    void TearDown() override { delete n; }

    void Watch(const std::string& root)
    {
        n->setSpyMode(smPath);
        n->setPathToSpy(root);
        // Waits until the first load is over, so that what a test writes next is a change against
        // a finished snapshot and not part of it. A failed ASSERT here leaves only Watch; the
        // calling test goes on.
        ASSERT_TRUE(WaitUntil([&] { return !n->Working(); }));
    }
    // Reads through `n`, so it must not be called once a test has deleted the watcher.
    const TLife& State() const { return Access::Life(*n); }

    testutil::TempTree t;
    // A raw pointer, since some tests delete the watcher from inside its own handler.
    TVoFilesNotifier* n = new TVoFilesNotifier;
    std::vector<std::string> told;
    std::vector<int> ends;
    std::vector<int> scanned;
    std::function<void()> onChange;
};

// Holds the engine's thread in a visit until released: work handed in
// meanwhile waits behind it. The visit may outlive the hold (a drop is told
// later), so it shares only the flag.
struct EngineHold {
    explicit EngineHold(TVoFilesNotifier& n)
    {
        // The visitor copies the shared pointer and not `this`, which is why it can go on reading
        // the flag after the hold is destroyed. `released` is declared last but has its default
        // initializer, which runs before this body.
        n.VisitSnapshot(
            [released = released](const TTreeStore&) {
                while (!*released)
                    std::this_thread::yield();
            },
            [](bool) {});
    }
    // Releases also when a failed ASSERT leaves the test early; otherwise the engine's thread
    // would spin on while TearDown deletes the watcher. After an explicit Release it merely stores
    // true again.
    ~EngineHold() { Release(); }
    void Release() { *released = true; }
    std::shared_ptr<std::atomic<bool>> released = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace

TEST_F(LifeTest, AReAimDuringALoadOrACycleLeavesNothingOfTheOldTree)
{
    t.Write("other/b", "b");
    t.Write("other/c", "c");
    // While the first tree loads: its load never delivers.
    n->setSpyMode(smPath);
    // Watch is not used here, because it would wait for the very load that the re-aim has to
    // interrupt. The load state is checked with no event loop run in between, so the setter itself
    // must have set it.
    n->setPathToSpy(t.Path());
    EXPECT_NE(State().Load, lsNone);
    n->setPathToSpy(t.Abs("other"));
    ASSERT_TRUE(WaitUntil([&] { return !n->Working(); }));
    // The first tree holds three files, "a", "other/b" and "other/c". Had its load been delivered,
    // a 3 would stand before the 2.
    EXPECT_EQ(scanned, (std::vector<int>{2}));
    EXPECT_EQ(SnapshotOf(*n).Count(), 2);

    // While a cycle's scan waits in the engine: it ends with nothing told.
    t.Write("other/new", "n");
    // Taken before the cycle starts, so that the cycle's scan queues behind it and cannot finish
    // before the re-aim.
    EngineHold hold(*n);
    Access::StartCycle(*n);
    // The hold keeps it there once its flush is in.
    ASSERT_TRUE(WaitUntil([&] { return State().Cycle == cyScanning; }));
    n->setPathToSpy(t.Path());
    // Checked straight after the setter, with no wait: the abort, its empty report and the cycle's
    // end all happen inside the call.
    EXPECT_EQ(State().Cycle, cyIdle);
    EXPECT_EQ(ends, (std::vector<int>{0}));
    // The new tree's load waits behind the same visit, so without this the wait below could not
    // succeed.
    hold.Release();
    ASSERT_TRUE(WaitUntil([&] { return !n->Working(); }));
    EXPECT_TRUE(told.empty());
    // "other/new" is the fourth file. The new load took it into its snapshot, which is why it was
    // counted here and not told as a change.
    EXPECT_EQ(scanned, (std::vector<int>{2, 4}));
}

TEST_F(LifeTest, DeletedWhileItTellsItsEventsItStopsThere)
{
    Watch(t.Path());
    t.Write("b", "b");
    // A second change is needed so that one is still untold when the handler deletes the watcher
    // at the first.
    t.Write("c", "c");
    bool gone = false;
    onChange = [&] {
        delete n;
        n = nullptr;
        gone = true;
    };
    // The condition looks at `gone` alone, since by the time it holds there is no watcher left to
    // ask.
    ASSERT_TRUE(WaitUntil([&] { return gone; }));
    // The rest of the cycle is never told, and nothing of it comes later.
    QCoreApplication::processEvents();
    EXPECT_EQ(told.size(), 1u);
    EXPECT_TRUE(ends.empty());
}

// The records are handed as they lie in the watcher's list: one the handler
// was given, and the whole record behind it, outlive the watcher it deletes.
TEST_F(LifeTest, DeletedWhileItTellsItsEventsTheRecordGivenStays)
{
    Watch(t.Path());
    // Long enough that the characters lie in memory of their own. A short name might sit inside
    // the string object and make a weaker check.
    const std::string name = "a name longer than any string holds in place";
    t.Write(name, "b");
    bool checked = false;
    // Replaces the fixture's handler, so `told` stays empty in this test and the checks are made
    // right here.
    n->setOnNotifyChange([&](TObject*, const std::string& path, int32_t, int32_t, int32_t, TVoNotifierExplain reason) {
        if (reason == neDebug || !n)
            return;
        // Fetched before the delete, as the watcher cannot be asked for it later. Both this
        // pointer and `path` are read only after the watcher is gone, which is the point of the
        // test.
        const TChangeRecord* record = n->Dispatching();
        ASSERT_NE(record, nullptr);
        delete n;
        n = nullptr;
        EXPECT_EQ(path, t.Path() + "/" + name);
        EXPECT_EQ(record->Path, path);
        EXPECT_EQ(record->Reason, neNew);
        checked = true;
    });
    ASSERT_TRUE(WaitUntil([&] { return checked; }));
    QCoreApplication::processEvents();
    EXPECT_TRUE(ends.empty());
}

TEST_F(LifeTest, SettingsChangedDuringACycleReloadAtItsEnd)
{
    t.Write("skip/old", "o");
    Watch(t.Path());
    ASSERT_EQ(SnapshotOf(*n).Count(), 2);
    t.Write("b", "b");
    onChange = [&] {
        onChange = nullptr;
        // Asks for a reload in the middle of a report. The cycle is still telling, so the request
        // is only kept in ReloadPending and the load begins once the cycle has ended.
        n->setExcludeSubPaths("skip");
        EXPECT_TRUE(n->Busy());
        EXPECT_TRUE(State().ReloadPending);
        EXPECT_EQ(State().Load, lsNone) << "no load while the cycle tells";
    };
    ASSERT_TRUE(WaitUntil([&] { return ends.size() == 1; }));
    EXPECT_FALSE(State().ReloadPending);
    // The first entry of `scanned` came from Watch, so the second one shows that the postponed
    // reload has run to its end.
    ASSERT_TRUE(WaitUntil([&] { return !n->Working() && scanned.size() == 2; }));
    EXPECT_EQ(SnapshotOf(*n).Count(), 2) << "a and b, skip left out";
    // "skip/old" left the snapshot through new settings, not through a change on disk, so it must
    // not be told as deleted.
    EXPECT_EQ(told, (std::vector<std::string>{"NEW b"}));
}

TEST_F(LifeTest, AChangeDuringACycleStartsTheQuietPeriodAtItsEnd)
{
    Watch(t.Path());
    t.Write("b", "b");
    // The hook clears itself first, because the second cycle tells "during" through the same
    // handler and would otherwise run it again.
    onChange = [&] {
        onChange = nullptr;
        t.Write("during", "d");
        // As a modal window would, the handler serves the event loop until
        // the notifier has seen the write.
        EXPECT_TRUE(WaitUntil([&] { return State().ChangedDuringCycle; }));
        EXPECT_TRUE(State().BurstOpen);
        EXPECT_FALSE(n->HiTimer()->Enabled()) << "no quiet period inside a cycle";
    };
    ASSERT_TRUE(WaitUntil([&] { return ends.size() == 1; }));
    // The end of the cycle turned the flag into a noted change and an armed timer. Nothing more is
    // written after this, so the second cycle can come only from "during".
    EXPECT_FALSE(State().ChangedDuringCycle);
    ASSERT_TRUE(WaitUntil([&] { return ends.size() == 2; }));
    EXPECT_EQ(told, (std::vector<std::string>{"NEW b", "NEW during"}));
}

TEST_F(LifeTest, AVisitAReloadOvertakesIsToldItWasDropped)
{
    Watch(t.Path());
    std::vector<bool> answers;
    {
        EngineHold hold(*n);
        // Queued behind the hold, so it cannot have run when the reload is asked for. Its second
        // callback gets false if the visit was dropped and true if it ran.
        n->VisitSnapshot([](const TTreeStore&) {}, [&](bool ran) { answers.push_back(ran); });
        n->setFileFilter({});  // a reload
        // No cycle is running, so the reload starts at once instead of staying pending.
        EXPECT_NE(State().Load, lsNone);
    }
    ASSERT_TRUE(WaitUntil([&] { return !n->Working() && answers.size() == 1; }));
    EXPECT_EQ(answers, (std::vector<bool>{false}));
    // The next one, handed in after the load, runs.
    n->VisitSnapshot([](const TTreeStore&) {}, [&](bool ran) { answers.push_back(ran); });
    ASSERT_TRUE(WaitUntil([&] { return answers.size() == 2; }));
    EXPECT_EQ(answers, (std::vector<bool>{false, true}));
}

TEST_F(LifeTest, ACycleNowTellsWhatChangedBeforeItWithoutTheQuietPeriod)
{
    // A quiet period no wait here could outlast.
    n->setRefreshFrequency(1'000'000);
    Watch(t.Path());
    // Made before the call, not yet seen by the event loop: the flush takes it in.
    t.Write("b", "b");
    int done = 0;
    // The callback runs after the cycle has told its events, so "NEW b" is already recorded when
    // it is called.
    n->CycleNow([&] {
        ++done;
        EXPECT_EQ(told, (std::vector<std::string>{"NEW b"}));
    });
    ASSERT_TRUE(WaitUntil([&] { return done == 1; }));
    // The write of "b" must not leave a quiet period behind either: the cycle has already told it,
    // and a burst still open would bring another cycle for nothing.
    EXPECT_FALSE(n->HiTimer()->Enabled());
    EXPECT_FALSE(State().BurstOpen);
    // Asked while a cycle tells, it waits for a cycle of its own: that one
    // may have flushed before the change made now.
    t.Write("c", "c");
    onChange = [&] {
        onChange = nullptr;
        t.Write("during", "d");
        // Called from within a report, so it only sets CycleNowAsked; the cycle it asks for begins
        // when the present one ends, and that one's flush takes in "during".
        n->CycleNow([&] {
            ++done;
            EXPECT_EQ(told, (std::vector<std::string>{"NEW b", "NEW c", "NEW during"}));
        });
        EXPECT_TRUE(State().CycleNowAsked);
    };
    n->CycleNow([&] { ++done; });
    // Three callbacks: the one for "b", the outer one for "c" and the one asked for inside the
    // handler. Each had a cycle of its own with one change, hence {1, 1, 1} below.
    ASSERT_TRUE(WaitUntil([&] { return done == 3; }));
    EXPECT_EQ(ends, (std::vector<int>{1, 1, 1}));
    // On a quiet tree it still ends, with nothing told.
    n->CycleNow([&] { ++done; });
    ASSERT_TRUE(WaitUntil([&] { return done == 4; }));
    EXPECT_EQ(told.size(), 3u);
}
