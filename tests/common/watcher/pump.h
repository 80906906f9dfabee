#pragma once

// Waiting in the main thread while its event loop is served, for tests and
// benches. The watcher's own work never does this: it runs in its engine's
// thread.

#include <chrono>

// Waits until Deadline, dispatching whatever arrives meanwhile; returns
// early when the application is shutting down. Whatever is pending is
// dispatched at least once, even when Deadline is already over.
void WaitWithMessagesUntil(std::chrono::steady_clock::time_point Deadline);

// WaitWithMessagesUntil(now + Milliseconds); zero or less waits for nothing
// but still dispatches what is pending.
void WaitWithMessages(int Milliseconds);

// Wait false: dispatch what is pending once. Wait true: WaitWithMessages(1).
void PumpMessages(bool Wait);
