#pragma once

// Command line of sentrel-watch. Paths stay the bytes they were given as.

#include "watcher/scan.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

enum class TOutputFormat : uint8_t {
    Text,  // NEW|size|attributes|path|time (MOV|...|time|oldpath)
    Json,  // one object per record
    Path,  // the path alone
    Journal,  // an entry of the systemd journal per record
};

// Longer than the pauses inside one save of an editor, one sed -i or one
// git checkout (a few milliseconds, see bench/save_bursts.py), short enough
// for a shell's edit-and-run. The desktop program keeps its own.
inline constexpr int kDefaultQuietMs = 300;

struct TWatchOptions {
    bool Help = false;
    bool Version = false;
    bool Scan = false;
    bool SubTree = true;   // --no-subtree: the top directory alone
    std::string Exclude;
    std::vector<std::string> Paths;  // directories to watch (one for --scan)
    std::string File;   // --file: the one file to watch
    int QuietMs = kDefaultQuietMs;
    int MaxWaitMs = 0;  // 0: the quiet period alone decides
    bool OnceByKind = false;
    bool Renames = false;  // a deleted and a new name of one file are one record
    bool Dirs = false;     // directories that appear or go are records too
    bool Debug = false;
    int Cycles = 0;     // cycles that reported something; 0: until a signal ends it
    TOutputFormat Format = TOutputFormat::Text;
    bool FormatGiven = false;  // without --format, a journal stderr makes it journal
    bool Null = false;  // records end in NUL, not a line break
    bool Silent = false;
    int PollMs = 2000;  // directories inotify cannot serve are rescanned this often
    int FullRescanMs = 600'000;  // the whole tree is rescanned at least this often
    bool Poll = false;  // the whole tree polled
    std::vector<std::string> Ignore, Filter;  // path patterns, see watcher/glob.h
    std::vector<std::string> IgnoreFiles;     // --ignore-file, in order
    bool GitIgnore = false;                   // the tree's .gitignore files and the like
    std::string Exec;   // run by /bin/sh after each cycle that reported something
    bool Restart = false;       // --exec: each cycle stops the run under way and starts anew
    bool Postpone = true;       // --exec: the first run waits for the first cycle (not with --restart, unless asked)
    int StopTimeoutMs = 5000;   // --restart: from SIGTERM to SIGKILL
    bool ExitWithCommand = false;  // --once --exec: the command's status is the program's
    std::string State;             // --state: where the snapshot is kept between runs
    int StateIntervalMs = 5000;    // at most one write of it this often
    std::string Listen;  // --listen: the service's socket, or "auto"
    // --ask SOCKET|auto [PATH] clock|since TOKEN|subscribe: a client of the
    // service, no watch.
    std::string Ask;
    std::string AskTree;     // PATH, with auto
    std::string AskCommand;  // clock, since or subscribe
    std::string AskToken;    // since's
    TVerifyMode VerifyContent = TVerifyMode::Off;  // a touch, the same bytes rewritten: no change
    uint64_t VerifyMaxSize = kDefaultVerifyMaxSize;  // larger files are never read
    int IdleExitSeconds = 0;  // --listen: end after this long without a request; 0: never
    // --git-fsmonitor VERSION TOKEN: git's fsmonitor hook, no watch.
    bool GitFsmonitor = false;
    std::string GitVersion, GitToken;
};

// Parses argv without the program name. On a usage error returns nothing and
// puts the message in `error`.
std::optional<TWatchOptions> ParseWatchOptions(const std::vector<std::string>& args, std::string& error);

// PATH as the files' paths begin with it: without its trailing '/'s ("/"
// kept), so that one '/' comes between it and the rest.
std::string TrimmedPath(const std::string& Path);

// A file given by a relative or bare name is the one in the working
// directory: its directory part must not come out empty.
std::string AbsolutePath(const std::string& Path);


// The --ignore, --ignore-file, --gitignore and --filter rules of one watched
// directory: its scan's filter (empty without any rules) and the rules read
// from files (null without). Nothing when an ignore file cannot be read;
// `error` then names it and the cause.
struct TPathRules {
    TFileFilter Filter;
    std::shared_ptr<TIgnoreRules> IgnoreRules;
};
std::optional<TPathRules> MakePathRules(const TWatchOptions& Options, const std::string& Root, std::string& error);

extern const char* const kWatchUsage;

// The line after a usage error's message.
inline constexpr const char* kTryHelp = "Try 'sentrel-watch --help'.\n";

// Exit statuses.
inline constexpr int kExitUsage = 1;
inline constexpr int kExitPath = 2;
inline constexpr int kExitOutput = 3;
inline constexpr int kExitUnreadable = 4;  // --scan: a directory below PATH
inline constexpr int kExitState = 5;       // --state: FILE held by another process, or cannot be made
inline constexpr int kExitSocket = 6;      // --listen: in use or cannot be made; --ask: no service answers
inline constexpr int kExitAnswer = 7;      // --ask: the service answered with an error

// The service that --git-fsmonitor starts ends after this long without a
// request (--idle-exit): an hour keeps it for a working session, and its
// --state lets the next one answer git's token exactly all the same.
inline constexpr int kGitIdleExitSeconds = 3600;

// The status that a failed write of the output (`What`: "the events", "the
// snapshot") ends the program with: 0 when the reader went away (EPIPE),
// which is no fault; otherwise the cause is said on `err` and it is
// kExitOutput.
int OutputFailed(std::FILE* err, const char* What, int Error);
