#pragma once

#include "watcher/vofilesnotifier.h"

// Reaches the watcher's private steps, as its timer and setters would.
struct TVoFilesNotifierTestAccess {
    static void ChangeCycle(TVoFilesNotifier& n) { n.ChangeCycle(); }
    static void Reload(TVoFilesNotifier& n) { n.Reload(); }
    static TRecordList& Internal(TVoFilesNotifier& n) { return n.FInternalList; }
    static int32_t FileSize(const TVoFilesNotifier& n) { return n.FFileSize; }
    static bool LastCyclePartial(const TVoFilesNotifier& n) { return n.FLastCyclePartial; }
};
