/*
 * Fans the events of one kernel queue out to several clients. Whichever thread calls Read files
 * what it got under the clients subscribed to each watch descriptor and wakes the others, and a
 * client then collects its share with Take. One mutex covers the subscriptions, the filed events,
 * the client set and the read buffer; the queue's waiter is an atomic, claimed without it.
 * EventsFiled is called with that mutex held, so it must not call back into a method that locks
 * it.
 */
#include "platform/files/inotifyinstance.h"

#include "platform/files/faultseam.h"
#include "platform/files/filerecord.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace platform {

namespace {

// A one-shot fault armed by a test, taken; 0 when none is.
int TakeFault(std::atomic<int> faults::TFaults::*fault)
{
    faults::TFaults* armed = faults::Armed();
    return armed ? (armed->*fault).exchange(0) : 0;
}

int ArmedInitFailure() { return TakeFault(&faults::TFaults::InitFailure); }
int ArmedReadFailure() { return TakeFault(&faults::TFaults::ReadFailure); }

bool IsOverflow(uint32_t mask) { return (mask & IN_Q_OVERFLOW) != 0; }
bool IsWatchDropped(uint32_t mask) { return (mask & IN_IGNORED) != 0; }

}  // namespace

std::shared_ptr<TInotifyInstance> TInotifyInstance::Get(int& err)
{
    static std::mutex lock;
    // Held weakly, so the descriptor closes with its last user and a later call makes a fresh
    // instance.
    static std::weak_ptr<TInotifyInstance> shared;
    std::lock_guard guard(lock);
    if (auto instance = shared.lock())
        return instance;
    if (const int failure = ArmedInitFailure(); failure != 0) {
        err = failure;
        return nullptr;
    }
    UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd.Valid()) {
        err = errno;
        return nullptr;
    }
    auto instance = std::make_shared<TInotifyInstance>(std::move(fd));
    shared = instance;
    return instance;
}

void TInotifyInstance::Join(TInotifyClient* client)
{
    std::lock_guard lock(FLock);
    FClients.insert(client);
}

bool TInotifyInstance::TakeQueueWait(TInotifyClient* client)
{
    TInotifyClient* none = nullptr;
    // A failed exchange leaves the current waiter in `none`, so a client that already holds the
    // wait gets true again.
    return FQueueWaiter.compare_exchange_strong(none, client) || none == client;
}

void TInotifyInstance::ReleaseQueueWait(TInotifyClient* client, bool busy)
{
    TInotifyClient* self = client;
    if (!FQueueWaiter.compare_exchange_strong(self, nullptr) || !busy)
        return;
    std::lock_guard lock(FLock);
    // The next client in set order, wrapping at the end, so the wait goes round instead of falling
    // to the same one.
    auto other = FClients.upper_bound(client);
    if (other == FClients.end())
        other = FClients.begin();
    if (other != FClients.end() && *other != client)
        (*other)->EventsFiled();
}

int TInotifyInstance::AddWatch(TInotifyClient* client, const std::string& path, uint32_t mask)
{
    UniqueFd dir;
    std::string target = path;
    // PATH_MAX counts the terminating null, so a path of exactly that length is already too long.
    if (path.size() >= PATH_MAX) {
        const int follow = (mask & IN_DONT_FOLLOW) != 0 ? O_NOFOLLOW : 0;
        dir = UniqueFd(OpenAnyLength(path, O_PATH | O_DIRECTORY | follow | O_CLOEXEC));
        if (!dir.Valid())
            return -1;
        // The descriptor is the directory: nothing is left to follow.
        target = "/proc/self/fd/" + std::to_string(dir.Get());
        // The /proc entry is itself a symbolic link, which must be followed to reach the
        // directory.
        mask &= ~IN_DONT_FOLLOW;
    }
    // Held across both the call and the insert: a read in between would find no client for the new
    // descriptor and drop its events.
    std::lock_guard lock(FLock);
    const int wd = ::inotify_add_watch(FFd.Get(), target.c_str(), mask);
    if (wd < 0) {
        const int err = errno;
        // Closed before errno is restored, since closing may overwrite it.
        dir = UniqueFd();
        errno = err;
        return wd;
    }
    FClientsOf[wd].insert(client);
    return wd;
}

void TInotifyInstance::RemoveWatch(TInotifyClient* client, int wd)
{
    std::lock_guard lock(FLock);
    Unsubscribe(client, wd);
}

void TInotifyInstance::Leave(TInotifyClient* client)
{
    std::lock_guard lock(FLock);
    FClients.erase(client);
    TInotifyClient* self = client;
    FQueueWaiter.compare_exchange_strong(self, nullptr);
    // Its thread, gone, may have been the last to wait on the queue:
    // another takes over.
    if (FQueueWaiter.load() == nullptr && !FClients.empty())
        (*FClients.begin())->EventsFiled();
    for (auto it = FClientsOf.begin(); it != FClientsOf.end();) {
        const int wd = it->first;
        // Stepped first, because Unsubscribe may erase the entry just visited.
        ++it;
        Unsubscribe(client, wd);
    }
    FFiled.erase(client);
}

bool TInotifyInstance::Read(TInotifyClient* reader, bool untilEmpty, int& err)
{
    std::lock_guard lock(FLock);
    for (;;) {
        ssize_t n;
        if (const int failure = ArmedReadFailure(); failure != 0) {
            err = failure;
            n = -1;
        } else {
            n = ::read(FFd.Get(), FBuffer, sizeof FBuffer);
            err = n < 0 ? errno : 0;
        }
        if (n < 0)
            return err == EAGAIN || err == EINTR;
        if (n == 0)
            return false;
        File(reader, static_cast<size_t>(n));
        if (!untilEmpty)
            return true;
    }
}

std::vector<char> TInotifyInstance::Take(TInotifyClient* client)
{
    std::lock_guard lock(FLock);
    auto it = FFiled.find(client);
    if (it == FFiled.end())
        return {};
    std::vector<char> events = std::move(it->second.Events);
    // Erasing the entry also clears its overflow mark, so filing starts afresh.
    FFiled.erase(it);
    return events;
}

bool TInotifyInstance::NothingQueued(const TInotifyClient* client) const
{
    int queued = 0;
    if (::ioctl(FFd.Get(), FIONREAD, &queued) != 0 || queued != 0)
        return false;
    std::lock_guard lock(FLock);
    return !FFiled.contains(client);
}

void TInotifyInstance::Unsubscribe(TInotifyClient* client, int wd)
{
    auto it = FClientsOf.find(wd);
    // The erase inside the condition does the unsubscribing; only a client that was subscribed,
    // and was the last, gets past it.
    if (it == FClientsOf.end() || it->second.erase(client) == 0 || !it->second.empty())
        return;
    FClientsOf.erase(it);
    ::inotify_rm_watch(FFd.Get(), wd);  // its IN_IGNORED finds no client
}

void TInotifyInstance::File(TInotifyClient* reader, size_t size)
{
    std::set<TInotifyClient*> woken;
    for (size_t at = 0; at < size;) {
        const auto* e = reinterpret_cast<const inotify_event*>(FBuffer + at);
        // The name's length varies: a 16-byte header with `len` 16 puts the next event 32 bytes
        // on.
        const size_t length = sizeof(inotify_event) + e->len;
        at += length;
        // An overflow belongs to no watch, so every client holding one is told, once each thanks
        // to the set.
        if (IsOverflow(e->mask)) {
            for (auto& [wd, clients] : FClientsOf)
                woken.insert(clients.begin(), clients.end());
            for (TInotifyClient* client : woken)
                Append(FFiled[client], *e, sizeof(inotify_event));
            continue;
        }
        auto it = FClientsOf.find(e->wd);
        if (it == FClientsOf.end())
            continue;  // a watch let go: no one asks for it
        for (TInotifyClient* client : it->second) {
            Append(FFiled[client], *e, length);
            woken.insert(client);
        }
        // The kernel has already removed this watch, so only the entry goes, after its clients
        // were told.
        if (IsWatchDropped(e->mask))
            FClientsOf.erase(it);
    }
    for (TInotifyClient* client : woken) {
        if (client != reader)
            client->EventsFiled();
    }
}

void TInotifyInstance::Append(TFiled& filed, const inotify_event& e, size_t length)
{
    if (filed.Overflowed)
        return;
    // With 4194288 bytes held, a 32-byte event would pass the 4194304 limit, so a 16-byte overflow
    // record is stored instead and later events are dropped until Take.
    if (filed.Events.size() + length > kFiledLimit) {
        inotify_event overflow{};
        overflow.wd = -1;
        overflow.mask = IN_Q_OVERFLOW;
        const auto* bytes = reinterpret_cast<const char*>(&overflow);
        filed.Events.insert(filed.Events.end(), bytes, bytes + sizeof overflow);
        filed.Overflowed = true;
        return;
    }
    const auto* bytes = reinterpret_cast<const char*>(&e);
    filed.Events.insert(filed.Events.end(), bytes, bytes + length);
}

}  // namespace platform
