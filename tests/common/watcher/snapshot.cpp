/*
 * Flattens the notifier's directory map into whole paths under its slash-ended root.
 */
#include "tests/common/watcher/snapshot.h"

#include "watcher/paths.h"
#include "watcher/records.h"

TRecordList SnapshotOf(TVoFilesNotifier& Notifier)
{
    TRecordList out;
    FlattenDirs(Notifier.SnapshotDirs(), WithTrailingSlash(Notifier.PathToSpy()), out);
    return out;
}
