#pragma once

// The process's one inotify instance, shared by its inotify backends.

#include "platform/runtime/uniquefd.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <sys/inotify.h>
#include <unordered_map>
#include <vector>

namespace platform {

// Told when events were filed for it by another thread's read.
class TInotifyClient {
public:
    virtual void EventsFiled() = 0;

protected:
    ~TInotifyClient() = default;
};

// One inotify instance serves every backend of the process: the user's
// instances (128 by default) are shared by all of their programs. One
// client's thread at a time waits on the queue (the queue's waiter), so
// that an event wakes one thread, not all; the thread that finds the queue
// readable reads it and files each event with the clients that watch its
// directory, waking them. A client alone reads for itself with no
// hand-over. A directory watched by two clients is one watch, removed when
// the last lets it go.
class TInotifyInstance {
public:
    // The process's instance, made on first use; null with `err` when none
    // can be made.
    static std::shared_ptr<TInotifyInstance> Get(int& err);

    explicit TInotifyInstance(UniqueFd fd) : FFd(std::move(fd)) {}

    int Fd() const { return FFd.Get(); }

    void Join(TInotifyClient* client);

    // Whether the client is to wait on the queue now: none else does.
    bool TakeQueueWait(TInotifyClient* client);

    // The client stops waiting on the queue. When it goes off to handle
    // what it read, another client is woken to wait on it meanwhile.
    void ReleaseQueueWait(TInotifyClient* client, bool busy);

    // The watch's descriptor, or -1 with errno. A path longer than the
    // system takes is watched through a descriptor of the directory itself.
    int AddWatch(TInotifyClient* client, const std::string& path, uint32_t mask);

    void RemoveWatch(TInotifyClient* client, int wd);

    // Every watch of the client goes; nothing is filed for it any more.
    void Leave(TInotifyClient* client);

    // Reads the queue once, or until it is empty, and files what was read.
    // False when reading failed, with `err` (0 when the descriptor ran dry).
    bool Read(TInotifyClient* reader, bool untilEmpty, int& err);

    // The events filed for the client, in the order they were read.
    std::vector<char> Take(TInotifyClient* client);

    // Nothing is queued in the kernel nor filed for the client. The queue
    // is looked at first: what another thread reads meanwhile is filed
    // under the lock taken after.
    bool NothingQueued(const TInotifyClient* client) const;

private:
    // What a client has not taken yet: bounded as the kernel's queue is,
    // past which an overflow stands for the rest.
    struct TFiled {
        std::vector<char> Events;
        bool Overflowed = false;
    };
    static constexpr size_t kFiledLimit = 4u << 20;

    void Unsubscribe(TInotifyClient* client, int wd);
    void File(TInotifyClient* reader, size_t size);
    static void Append(TFiled& filed, const inotify_event& e, size_t length);

    UniqueFd FFd;
    mutable std::mutex FLock;  // the maps, and the descriptor's reading
    std::unordered_map<int, std::set<TInotifyClient*>> FClientsOf;
    std::map<const TInotifyClient*, TFiled> FFiled;
    std::set<TInotifyClient*> FClients;
    std::atomic<TInotifyClient*> FQueueWaiter{nullptr};  // the client whose thread waits on the queue
    alignas(inotify_event) char FBuffer[64 * 1024];
};

}  // namespace platform
