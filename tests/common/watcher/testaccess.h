#pragma once

#include "tests/common/watcher/snapshot.h"
#include "watcher/filewatch.h"
#include "watcher/vofilesnotifier.h"

#include <QCoreApplication>
#include <QTimer>

// Reaches the watcher's private steps, as its timer and setters would.
struct TVoFilesNotifierTestAccess {
    // Runs a cycle as the quiet period's end does, and serves the event loop
    // until its events are dispatched (a minute at most).
    static void ChangeCycle(TVoFilesNotifier& n)
    {
        n.ChangeCycle();
        ServeWhile([&] { return n.Busy(); });
    }
    // The same, left to run: the test serves the event loop as it needs.
    static void StartCycle(TVoFilesNotifier& n) { n.ChangeCycle(); }
    // A reload, served until its scan is the snapshot.
    static void Reload(TVoFilesNotifier& n)
    {
        n.Reload();
        ServeWhile([&] { return n.Working(); });
    }
    // Serves the event loop until the scans and cycles handed to the engine
    // are delivered: the snapshot is then what the setters asked for.
    static void Scanned(TVoFilesNotifier& n)
    {
        ServeWhile([&] { return n.Working(); });
    }
    static TRecordList Internal(TVoFilesNotifier& n) { return SnapshotOf(n); }
    static int32_t FileSize(const TVoFilesNotifier& n) { return n.FFile->FileSize(); }
    static const TLife& Life(const TVoFilesNotifier& n) { return n.FLife; }
    static bool LastCyclePartial(const TVoFilesNotifier& n) { return n.FLastCyclePartial; }

    template <typename Pred>
    static void ServeWhile(Pred busy)
    {
        QTimer deadline;
        deadline.setSingleShot(true);
        deadline.start(60'000);
        while (busy() && deadline.isActive())
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
};
