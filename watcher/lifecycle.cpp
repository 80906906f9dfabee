#include "watcher/lifecycle.h"

namespace {

using TActions = std::vector<TLifeAction>;

void Changed(TLife& s, const TLifeEvent& e, TActions& out)
{
    // A change made while a cycle runs opens the next burst already.
    if (!s.BurstOpen) {
        s.BurstOpen = true;
        out.push_back(laMarkBurst);
    }
    if (LifeBusy(s)) {
        s.ChangedDuringCycle = true;
        return;
    }
    // A burst's changes only move its end: the timer, once armed, finds out
    // when it fires.
    out.push_back(laNoteChange);
    if (!e.TimerRunning)
        out.push_back(laArmTimer);
}

void BeginCycle(TLife& s, const TLifeEvent& e, TActions& out)
{
    s.Cycle = cyFlushing;
    ++s.CycleNumber;
    out.push_back(laBeginCycle);
    // A tree's cycle waits for what the notifier has queued; a file is
    // looked at at once.
    if (e.PathMode) {
        out.push_back(laFlush);
        return;
    }
    if (e.FileMode)
        out.push_back(laCheckFile);
    s.Cycle = cyDispatching;
    out.push_back(laReport);
}

void Reload(TLife& s, const TLifeEvent& e, TActions& out)
{
    // The cycle under way has its parts in the engine and its events to
    // deliver; the reload runs right after it.
    if (LifeBusy(s)) {
        s.ReloadPending = true;
        return;
    }
    s.ReloadPending = false;
    out.push_back(laBindStored);
    // A load cancels whatever the engine had.
    s.CycleInEngine = false;
    if (e.SettingUp) {
        // A change in a directory scanned before its watch stood would go
        // unseen: the scan waits for every watch.
        s.Load = lsAwaitingSetUp;
        out.push_back(laCancelWork);
        return;
    }
    s.Load = lsLoading;
    out.push_back(laStartLoad);
}

// A cycle now, the quiet period of the burst open cut short: its changes
// are this cycle's.
void CycleNow(TLife& s, const TLifeEvent& e, TActions& out)
{
    s.CycleNowAsked = false;
    if (e.TimerRunning)
        out.push_back(laStopTimer);
    s.BurstOpen = false;
    s.ChangedDuringCycle = false;
    BeginCycle(s, e, out);
}

// The end of every cycle but an aborted one.
void EndCycle(TLife& s, const TLifeEvent& e, TActions& out)
{
    s.Cycle = cyIdle;
    if (s.ReloadPending && e.PathMode)
        Reload(s, e, out);
    s.ReloadPending = false;
    // The cycle that ended may have flushed before what the asker made.
    if (s.CycleNowAsked && s.Load == lsNone) {
        CycleNow(s, e, out);
        return;
    }
    // What changed while the cycle ran (a handler's modal window included)
    // was not in its scan: its quiet period starts now.
    if (s.ChangedDuringCycle) {
        s.ChangedDuringCycle = false;
        Changed(s, e, out);
    }
}

void Step(TLife& s, const TLifeEvent& e, TActions& out)
{
    if (s.Destroying)
        return;
    switch (e.Kind) {
    case leChange:
        Changed(s, e, out);
        return;
    case leFullRescanDue:
        // A cycle on its way, or running, sees the last whole look is old
        // and looks everywhere.
        if (LifeBusy(s))
            s.ChangedDuringCycle = true;
        else if (!e.TimerRunning)
            Changed(s, e, out);
        return;
    case leQuiet:
        if (e.Early) {
            out.push_back(laArmTimer);
            return;
        }
        out.push_back(laStopTimer);
        s.BurstOpen = false;
        BeginCycle(s, e, out);
        return;
    case leCycle:
        BeginCycle(s, e, out);
        return;
    case leCycleNow:
        // One under way may have flushed already; a load's end tells first.
        if (LifeBusy(s) || s.Load != lsNone) {
            s.CycleNowAsked = true;
            return;
        }
        CycleNow(s, e, out);
        return;
    case leFlushed:
        if (e.Cycle != s.CycleNumber || s.Cycle != cyFlushing)
            return;
        // What was seen so far is in the places the cycle takes now, also
        // what opened a burst while it flushed (a cycle asked for at once
        // flushes what no quiet period waited for).
        if (e.Flushed)
            s.ChangedDuringCycle = s.BurstOpen = false;
        s.Cycle = cyScanning;
        s.CycleInEngine = true;
        out.push_back(laHandCycle);
        return;
    case leScanned:
        s.CycleInEngine = false;
        if (e.Cycle != s.CycleNumber || s.Cycle != cyScanning)
            return;
        s.Cycle = cyDispatching;
        out.push_back(laTakeScan);
        out.push_back(laReport);
        return;
    case leDispatched:
        if (s.Cycle == cyIdle)
            return;
        // A re-aimed cycle leaves what waits for the next one's end.
        if (s.Cycle == cyAborted) {
            s.Cycle = cyIdle;
            return;
        }
        EndCycle(s, e, out);
        return;
    case leReload:
        Reload(s, e, out);
        return;
    case leSetUp:
        if (s.Load != lsAwaitingSetUp)
            return;
        s.Load = lsLoading;
        out.push_back(laStartLoad);
        return;
    case leLoadBegun:
        s.Load = e.Offline ? lsLoadingOffline : lsLoading;
        return;
    case leLoaded: {
        const bool offline = s.Load == lsLoadingOffline;
        s.Load = lsNone;
        out.push_back(laTakeLoad);
        out.push_back(laTellScanned);
        // What changed while nothing watched is reported as a cycle, under
        // way from here: the snapshot already holds what it reports.
        if (!offline) {
            if (s.CycleNowAsked)
                CycleNow(s, e, out);
            return;
        }
        s.Cycle = cyOffline;
        out.push_back(laTakeOffline);
        out.push_back(laReport);
        return;
    }
    case leReAim:
        // Its events may be told already: it ends as it would.
        if (s.Cycle == cyIdle || s.Cycle == cyDispatching || s.Cycle == cyOffline || s.Cycle == cyAborted)
            return;
        s.Load = lsNone;
        s.CycleInEngine = false;
        ++s.CycleNumber;
        s.Cycle = cyAborted;
        out.push_back(laCancelWork);
        out.push_back(laDropChanges);
        out.push_back(laReport);
        return;
    case leAimedAtNothing:
        // Nothing to set up: a load that waited for it never comes, and one
        // under way (setting the watches itself) is of a tree let go.
        if (s.Load == lsLoading || s.Load == lsLoadingOffline)
            out.push_back(laCancelWork);
        s.Load = lsNone;
        return;
    case leDestroy:
        s.Destroying = true;
        return;
    }
}

}  // namespace

TLifeStep StepLife(TLife State, const TLifeEvent& Event)
{
    TLifeStep step{State, {}};
    Step(step.State, Event, step.Actions);
    return step;
}
