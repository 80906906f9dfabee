#pragma once

// State files as the versions before rights and hashes were kept wrote them,
// made from a state read now, for the tests of reading them.

#include "watcher/statefile.h"

#include <string>

// `State` in format version 2 (its cycles left out): no rights, owners or
// hashes.
std::string EncodeVersion2(const TSavedState& State);
