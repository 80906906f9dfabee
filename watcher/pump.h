#pragma once

// Serving the main thread's event loop while the watcher works in it.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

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

// Makes room for one more element in `v`. A large vector is moved to its
// larger home a slice at a time, serving the event loop between slices:
// copying and touching hundreds of megabytes at once would hold it.
template <typename T>
void MakeRoomServing(std::vector<T>& v, TEventPump* pump)
{
    constexpr size_t kSlice = 65536;
    if (!pump || v.size() < v.capacity() || v.size() < kSlice)
        return;
    std::vector<T> larger;
    larger.reserve(v.capacity() * 2);
    for (size_t at = 0; at < v.size(); at += kSlice) {
        larger.insert(larger.end(), v.begin() + at, v.begin() + std::min(at + kSlice, v.size()));
        pump->PollNow();
    }
    v.swap(larger);
}
