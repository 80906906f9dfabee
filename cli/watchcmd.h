#pragma once

#include "cli/options.h"

#include <cstdio>

// Watches until the cycles are done or a signal ends it. Needs a
// QCoreApplication. Returns the exit status.
int RunWatch(const TWatchOptions& Options, std::FILE* out, std::FILE* err);
