#pragma once

// sentrel-watch --git-fsmonitor: git's fsmonitor hook, protocol 2. git runs
// it in the work tree with VERSION and the token it kept; it asks the
// work tree's service (--listen auto) what changed since that token,
// starting the service in the background when none answers, and prints
// "NEWTOKEN\0path\0path\0..." or "NEWTOKEN\0/\0" (everything may have
// changed) whenever it cannot tell exactly. It always exits 0 with an
// answer git can use: a failure of the hook would have git run it again
// with protocol 1 before it rescans.

#include "cli/options.h"

#include <cstdio>

// Bounds of its waits, told in the manual page: git waits for the hook.
inline constexpr int kGitStartMs = 2000;        // for a service it started to listen
inline constexpr int kGitStartAnswerMs = 1000;  // for a service just started to answer
inline constexpr int kGitAnswerMs = 5000;       // for a running service's answer
inline constexpr int kGitWatchdogSeconds = 10;  // the hook's whole run, whatever blocks

int RunGitFsmonitor(const TWatchOptions& Options, std::FILE* out, std::FILE* err);
