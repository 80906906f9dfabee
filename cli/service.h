#pragma once

// sentrel-watch --listen: the watched tree as a service that programs ask
// over a local socket, one JSON object a line each way (the protocol is in
// the manual page). It sees every cycle as the other sinks do; a "since"
// first has the watcher run a cycle on what changed so far, so that every
// change made before the request is in the answer.

#include "cli/cyclesink.h"
#include "cli/sincelog.h"

#include <QObject>

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class QSocketNotifier;
class TTreeStore;

// What the service asks of the watch of its one tree.
struct TServiceTree {
    std::string Shown;  // PATH as given
    std::string Root;   // canonical
    bool Renames = false;
    std::string SinceLog;  // beside --state FILE; empty without --state
    // A cycle now on what changed so far (TVoFilesNotifier::CycleNow).
    std::function<void(std::function<void()> Done)> CycleNow;
    // TVoFilesNotifier::VisitSnapshot.
    std::function<void(std::function<void(const TTreeStore&)> Work, std::function<void(bool Ran)> Done)> Visit;
    // The --state snapshot was taken up again (known once the scan is ready).
    std::function<bool()> Resumed;
    // Each request read (--idle-exit); may be empty.
    std::function<void()> Asked;
};

class TServiceSink : public TCycleSink {
public:
    // Limits of the protocol, told in the manual page.
    static constexpr size_t kMostRequest = 65536;  // bytes of one request line
    // Bytes a client may leave unread: past them a subscribed one is told
    // at the next cycle that it fell behind and is left out, and no more
    // requests are read from one until it has read its answers. A cycle of
    // any size still goes to a client that keeps up.
    static constexpr size_t kMostQueued = 1u << 20;

    TServiceSink(TServiceTree Tree, std::FILE* err);
    ~TServiceSink() override;

    // Takes the socket: a stale one (no listener answers) is replaced. False
    // (said on err) when a service listens there, something else is in its
    // place, or it cannot be made.
    bool Listen(const std::string& Socket);

    void OnReady(long long Files) override;
    void OnCycleComing(const std::string& Shown, const std::vector<TChangeRecord>& Changes) override;
    void OnCycleEnd(const TCycle& Cycle) override;
    void OnStop(int Signal) override;

private:
    struct TClient;
    void Accept();
    void Readable(uint64_t Id);
    void Writable(uint64_t Id);
    void Serve(uint64_t Id);
    void Handle(TClient& Client, const std::string& Line);
    void AnswerSince(uint64_t Id, std::string Token, int Tries);
    void Send(TClient& Client, std::string Line);
    void Flush(TClient& Client);
    void Drop(uint64_t Id);
    void Settle(TClient& Client);
    std::string Relative(const std::string& Path) const;
    void RemoveSocket();

    TServiceTree FTree;
    std::FILE* FErr;
    TSinceLog FLog;
    std::string FSocket;
    dev_t FSocketDevice = 0;
    ino_t FSocketInode = 0;
    int FListen = -1;
    QObject FOwner;
    QSocketNotifier* FAccept = nullptr;
    std::map<uint64_t, std::unique_ptr<TClient>> FClients;
    uint64_t FNextId = 0;
    bool FReady = false;
    bool FLogSaid = false;
};
