#pragma once

// Serving the main thread's event loop while the watcher works in it.

#include <chrono>
#include <cstdint>

// Waits until Deadline, dispatching whatever arrives meanwhile; returns
// early when the application is shutting down. Whatever is pending is
// dispatched at least once, even when Deadline is already over.
void WaitWithMessagesUntil(std::chrono::steady_clock::time_point Deadline);

// WaitWithMessagesUntil(now + Milliseconds); zero or less waits for nothing
// but still dispatches what is pending.
void WaitWithMessages(int Milliseconds);

// Wait false: dispatch what is pending once. Wait true: WaitWithMessages(1).
void PumpMessages(bool Wait);

// Lets long work serve the event loop every `interval` of work without ever
// sleeping: call Poll() often; it dispatches pending events when due.
class TEventPump {
public:
    explicit TEventPump(std::chrono::milliseconds interval = std::chrono::milliseconds(10));

    void Poll()
    {
        if (++FCalls % 32 == 0)
            PollNow();
    }
    void PollNow();

    int Dispatches() const { return FDispatches; }

private:
    std::chrono::steady_clock::duration FInterval;
    std::chrono::steady_clock::time_point FDue;
    uint32_t FCalls = 0;
    int FDispatches = 0;
};
