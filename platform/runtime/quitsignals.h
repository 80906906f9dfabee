#pragma once

#include <csignal>
#include <functional>
#include <initializer_list>

class QObject;

namespace platform {

// Makes each of `Signals` call `OnSignal` in the thread of `Parent`, as soon
// as that thread dispatches events (a long task that serves the event loop
// sees it too), safely: the handler only writes to a pipe the event loop
// watches. Without `OnSignal`, the application's event loop ends (exit 0).
// A SIGHUP that was ignored when the program started (nohup) stays ignored.
void QuitOnSignals(QObject* Parent, std::function<void()> OnSignal = {},
                   std::initializer_list<int> Signals = {SIGINT, SIGTERM});

}  // namespace platform
