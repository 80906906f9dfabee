#pragma once

#include "cli/options.h"

#include <cstdio>

// Runs --scan: the snapshot on `out`, errors on `err`. Returns the exit status.
int RunScan(const TWatchOptions& Options, std::FILE* out, std::FILE* err);
