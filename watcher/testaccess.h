#pragma once

#include "watcher/vofilesnotifier.h"

// Reaches the watcher's private steps, as its timer and setters would.
struct TVoFilesNotifierTestAccess {
    static void ChangeCycle(TVoFilesNotifier& n) { n.ChangeCycle(); }
    static void Reload(TVoFilesNotifier& n) { n.Reload(); }
    static TRecordList& Internal(TVoFilesNotifier& n) { return n.FInternalList; }
    static TRecordList& External(TVoFilesNotifier& n) { return n.FExternalList; }
    static int32_t FileSize(const TVoFilesNotifier& n) { return n.FFileSize; }
    static int32_t FileAttr(const TVoFilesNotifier& n) { return n.FFileAttr; }
};
