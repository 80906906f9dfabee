#pragma once

// Records as structured entries of the systemd journal (--format journal),
// sent through libsystemd.

#include "cli/cyclesink.h"
#include "watcher/records.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>

// Where sd_journal_send delivers (systemd-journald.service(8)).
inline constexpr const char* kJournalSocket = "/run/systemd/journal/socket";

// True when Fd is the stream the service manager connected to the journal:
// JOURNAL_STREAM names its device and inode.
bool IsJournalStream(int Fd);

// Empty when the journal can take entries; otherwise why not, naming the
// socket. libsystemd drops entries silently when journald is not there.
std::string JournalUnavailable();

// MESSAGE= of a record: readable, a path's bytes that are not UTF-8 (or are
// control characters) as \xNN. SENTREL_PATH= keeps the bytes as they are.
// A rename reads "renamed: FROM to PATH (N bytes)"; a directory's record
// "new directory: PATH", without a size.
std::string JournalMessage(TVoNotifierExplain Reason, const std::string& Path, uint64_t Size,
                           const std::string& From = {}, bool Directory = false);

// Sends one record: MESSAGE=, SENTREL_REASON=, SENTREL_PATH=, SENTREL_SIZE=,
// SENTREL_MTIME= (not for a deletion), SENTREL_FROM= (a rename's old path),
// SENTREL_TYPE=directory (a directory's record), PRIORITY=6; a debug line
// (neDebug, Path its text) as MESSAGE= at PRIORITY=7. Returns 0, or the
// errno.
int SendJournalRecord(TVoNotifierExplain Reason, const std::string& Path, uint64_t Size,
                      std::optional<timespec> MTime, const std::string& From = {}, bool Directory = false);

// The records as entries of the journal, each sent as it comes.
class TJournalSink : public TCycleSink {
public:
    explicit TJournalSink(std::FILE* err) : FErr(err) {}

    void OnRecord(const TCycleRecord& Record) override;
    bool ReadsCycleRecords() const override { return false; }
    bool Failed() const override { return FFailed; }

private:
    std::FILE* FErr;
    bool FFailed = false;
};
