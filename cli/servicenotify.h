#pragma once

// What the service manager is told (sd_notify, to NOTIFY_SOCKET): READY=1
// once every PATH is watched, and a STATUS= line with the file count and the
// last cycle's counts. Nothing is sent without NOTIFY_SOCKET.

#include "cli/cyclesink.h"
#include "watcher/records.h"

#include <array>
#include <cstdio>
#include <string>

// "1 file", "2 files".
std::string FilesText(long long Files);

// A sink too: each cycle of the program is counted and told.
class TServiceStatus : public TCycleSink {
public:
    explicit TServiceStatus(std::FILE* err) : FErr(err) {}

    // A record of the cycle under way.
    void Count(TVoNotifierExplain Reason);
    // Every PATH's first scan is done and its watches set: READY=1.
    void Ready(long long Files);
    // The cycle is over: its counts become the last cycle's.
    void CycleEnded(long long Files);
    // The program is ending.
    void Stopping();
    // How changes are seen now ("watching", "polling: why"...), told at once
    // once ready.
    void Health(const std::string& Health, long long Files);

    void OnReady(long long Files) override { Ready(Files); }
    void OnRecord(const TCycleRecord& Record) override { Count(Record.Reason); }
    bool ReadsCycleRecords() const override { return false; }
    void OnBurstEnd(const TBurst& Burst) override { CycleEnded(Burst.Files); }
    void OnHealth(const std::string& Text, long long Files) override { Health(Text, Files); }
    void OnStop(int) override { Stopping(); }

    // The STATUS= text.
    std::string Status(long long Files) const;

private:
    void Send(const std::string& State);

    std::FILE* FErr;
    bool FWarned = false;  // a failed send is told once, not at every cycle
    bool FCycled = false;
    bool FReady = false;
    std::string FHealth = "watching";
    // By reason; neDebug's place stays 0.
    std::array<long long, neRenamed + 1> FCounts{}, FLast{};
};
