#pragma once

// What the service remembers of the changes it reported, to answer "what
// changed since TOKEN": each cycle's records under a sequence number of its
// own, the oldest forgotten past a bound. A token names the log (a random
// instance and the tree) and the sequence it was handed out at. With
// --state the log is kept in a file of its own beside the state file (see
// TStateNames::SinceLog), each cycle appended and synced before the state
// keeper journals it, so that a token from before a restart or a crash is
// answered exactly: the log never knows less than the snapshot kept.

#include "cli/cyclesink.h"

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

class TSinceLog {
public:
    // Changes remembered at most; a token from before the oldest of them is
    // answered with the whole list of files.
    static constexpr size_t kMostRemembered = 100'000;

    // `Root`: the tree's canonical path, which tokens carry a hash of.
    explicit TSinceLog(const std::string& Root);
    ~TSinceLog();
    TSinceLog(const TSinceLog&) = delete;
    TSinceLog& operator=(const TSinceLog&) = delete;

    // Keeps the log in File. `Resume`: the state's snapshot was taken up
    // again, so the log's tokens go on where they were, when it fits; else
    // it is begun afresh (a new instance). False, with `Error`, when File
    // cannot be written: the log is then kept in memory alone.
    bool Open(const std::string& File, bool Resume, std::string& Error);
    // One cycle's records, paths relative to the tree: a new sequence.
    // Appended and synced to the file first; on a failure (in `Error`) the
    // file is removed, so that no later start answers from a log with a gap.
    bool Add(const std::vector<TCycleRecord>& Records, std::string& Error);

    std::string Token() const;
    // The net change of every file between Token and now, in the order of
    // their paths, as records: a file made and removed meanwhile nets
    // nothing, one changed then removed is a deletion; with Renames a file
    // moved meanwhile is one renamed record. Nothing when the token cannot
    // be answered exactly: another log or tree, too old, or garbage.
    std::optional<std::vector<TCycleRecord>> Since(const std::string& Token, bool Renames) const;

private:
    struct TLogged {
        uint64_t Seq;
        TCycleRecord Record;
    };
    std::string Header() const;
    std::string Block(uint64_t Seq, const std::vector<TCycleRecord>& Records) const;
    bool Load(const std::string& Bytes);
    void Begin();
    void Forget();
    bool Rewrite(std::string& Error);
    void Drop();

    std::string FTree;  // the hash of the root, in hex
    std::string FInstance;
    uint64_t FSeq = 0;
    // The lowest token answered: what came at or before it is forgotten.
    uint64_t FFloor = 0;
    std::deque<TLogged> FChanges;
    std::string FFile;
    int FFd = -1;
    size_t FFileRecords = 0;  // in the file, forgotten ones too
};
