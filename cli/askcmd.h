#pragma once

#include "cli/options.h"

#include <cstdio>

// sentrel-watch --ask: sends one request to the service and prints its
// answers, one JSON object a line: one for clock and since, every one for
// subscribe until the service ends. The exit status is kExitSocket when no
// service answers, kExitAnswer when it answered with an error.
int RunAsk(const TWatchOptions& Options, std::FILE* out, std::FILE* err);
