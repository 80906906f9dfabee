#pragma once

#include "tests/common/watcher/recordlist.h"
#include "watcher/vofilesnotifier.h"

// The notifier's stored snapshot as one flat list. Waits, as SnapshotDirs
// does, for the set-up and the scan or cycle under way.
TRecordList SnapshotOf(TVoFilesNotifier& Notifier);
