#pragma once

// Auto-reset event: one Set releases one wait, and a Set with nobody waiting
// is kept for the next wait (several such Sets count as one).
//
// Events are shared-owned: "closing" one means dropping a reference, so a
// thread that still holds it can signal or wait on it safely even after its
// creator has let it go.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace platform {

class TAutoResetEvent {
public:
    static std::shared_ptr<TAutoResetEvent> Create();

    // False when the event was signalled already: this Set merged into that one.
    bool Set();
    void Wait();
    // True when the event was signalled within `Timeout`.
    bool WaitFor(std::chrono::milliseconds Timeout);

private:
    std::mutex FLock;
    std::condition_variable FSignal;
    bool FSignalled = false;
};

using TEventHandle = std::shared_ptr<TAutoResetEvent>;

}  // namespace platform
