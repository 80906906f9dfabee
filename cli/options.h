#pragma once

// Command line of sentrel-watch. Paths stay the bytes they were given as.

#include <optional>
#include <string>
#include <vector>

struct TWatchOptions {
    bool Help = false;
    bool Scan = false;
    bool SubTree = false;
    std::string Exclude;
    std::string Path;   // directory to watch or scan
    std::string File;   // --file: the one file to watch
    int QuietMs = 20000;
    bool OnceByKind = false;
    bool Debug = false;
    int Cycles = 0;     // 0: until a signal ends it
    bool Json = false;
    int PollMs = 2000;  // directories inotify cannot serve are rescanned this often
    int FullRescanMs = 600'000;  // the whole tree is rescanned at least this often
    bool Poll = false;  // the whole tree polled
};

// Parses argv without the program name. On a usage error returns nothing and
// puts the message in `error`.
std::optional<TWatchOptions> ParseWatchOptions(const std::vector<std::string>& args, std::string& error);

extern const char* const kWatchUsage;

// The line after a usage error's message.
inline constexpr const char* kTryHelp = "Try 'sentrel-watch --help'.\n";

// Exit statuses.
inline constexpr int kExitUsage = 1;
inline constexpr int kExitPath = 2;
inline constexpr int kExitOutput = 3;
