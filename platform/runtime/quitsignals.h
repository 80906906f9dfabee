#pragma once

class QObject;

namespace platform {

// Makes SIGINT and SIGTERM end the application's event loop (exit code 0),
// safely: the handler only writes to a pipe the event loop watches.
void QuitOnSignals(QObject* Parent);

}  // namespace platform
