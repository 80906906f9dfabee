#pragma once

// What sentrel-watch hands on of its cycles, and the one interface of all
// that takes them: the output, the journal, the service status, the --exec
// command. The session (watchsession.h) calls each sink in the order they
// were added; a sink reads nothing of another.

#include "watcher/records.h"

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

// What JSON tells of a file beside its record: its whole st_mode, owner
// and group, and its content's hash where it was read (--verify-content).
struct TFileFacts {
    uint32_t Mode = 0;
    uint32_t Uid = 0;
    uint32_t Gid = 0;
    std::optional<uint64_t> Content = {};
};

// One record as reported, or a debug line (Reason neDebug, Path its text).
struct TCycleRecord {
    TVoNotifierExplain Reason = neNew;
    std::string Path;  // as shown: FILE as given, not the absolute name watched
    uint64_t Size = 0;  // whole, not the event's low 32 bits
    int32_t Attr = 0;
    int32_t Time = 0;  // packed DOS date and time
    std::optional<timespec> MTime;  // to the nanosecond; absent for a deletion
    std::string From;  // a rename's old path
    bool Offline = false;  // changed while nothing watched (--state)
    // Its rights, owners and content hash, as JSON shows them; none for a
    // deletion or where unknown.
    std::optional<TFileFacts> Facts = {};
};

// One PATH's (or FILE's) cycle once it is over: its records in the order
// they went out, debug lines left out.
struct TCycle {
    std::string Shown;  // PATH or FILE as given
    std::vector<TCycleRecord> Records;
};

// A burst over every PATH is over: one cycle of the program, one run of the
// command, one of --cycles.
struct TBurst {
    int Events = 0;  // the records of its cycles; 0 for the start's cycle with --state
    long long Files = 0;  // watched now
    bool Last = false;  // the cycles asked for are done with it
};

class TCycleSink {
public:
    virtual ~TCycleSink() = default;

    // Every PATH's first scan is the snapshot: what changes now is reported.
    virtual void OnReady(long long /*Files*/) {}
    // A cycle's records (PATH's, as the watcher has them) are about to go
    // out, before the --state keeper makes them durable: what a sink must
    // have kept before anyone hears of them is written now.
    virtual void OnCycleComing(const std::string& /*Shown*/, const std::vector<TChangeRecord>& /*Changes*/) {}
    // One record, as it goes out: before its cycle is over.
    virtual void OnRecord(const TCycleRecord& /*Record*/) {}
    virtual void OnCycleEnd(const TCycle& /*Cycle*/) {}
    virtual void OnBurstEnd(const TBurst& /*Burst*/) {}
    // How changes are seen now: "watching", or the first PATH that is not
    // simply watched and why.
    virtual void OnHealth(const std::string& /*Health*/, long long /*Files*/) {}
    // A signal ends the program; the program ends at once after this.
    virtual void OnStop(int /*Signal*/) {}
    // The cycles asked for are done: returns once what the sink began is
    // over. A status returned is the program's.
    virtual std::optional<int> Finish() { return std::nullopt; }

    // A call of this sink serves the event loop and has not returned: a
    // signal cannot wait for the loop to end.
    virtual bool Busy() const { return false; }
    // The sink could not hand a record on and has ended the event loop with
    // its status: nothing more is reported.
    virtual bool Failed() const { return false; }
    // The records reach the sink with the burst's end (OnBurstEnd), not as
    // they go out: the --state keeper is told of them after that.
    virtual bool TakesRecordsAtBurstEnd() const { return false; }
    // The sink reads a cycle's records from TCycle::Records at its end:
    // where no sink does, they are not kept for it.
    virtual bool ReadsCycleRecords() const { return true; }
};
