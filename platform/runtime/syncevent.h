#pragma once

// Auto-reset event: one Set releases one wait, and a Set with nobody waiting
// is kept for the next wait (several such Sets count as one). A Set may carry
// a stamp; the wait it releases returns the stamp of the first Set it took.
//
// Events are shared-owned: "closing" one means dropping a reference, so a
// thread that still holds it can signal or wait on it safely even after its
// creator has let it go.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace platform {

class TAutoResetEvent {
public:
    static std::shared_ptr<TAutoResetEvent> Create();

    // False when the event was signalled already: this Set merged into that one.
    bool Set(uint64_t Stamp = 0);
    uint64_t Wait();
    // True when the event was signalled within `Timeout`.
    bool WaitFor(std::chrono::milliseconds Timeout);

private:
    std::mutex FLock;
    std::condition_variable FSignal;
    bool FSignalled = false;
    uint64_t FStamp = 0;
};

using TEventHandle = std::shared_ptr<TAutoResetEvent>;

}  // namespace platform
