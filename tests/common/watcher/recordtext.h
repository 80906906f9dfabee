#pragma once

// Reading record lines back, for tests: the watcher only writes them.

#include "watcher/records.h"

#include <cstdint>
#include <string>
#include <string_view>

// Blanks, an optional sign, decimal digits; malformed text yields the digits
// read before the first bad character, without the sign.
int32_t StrToIntVal(std::string_view Text);

// Reads the numbers from the line's end, so a '|' in the path never shifts a
// field. False when the line has fewer than four fields.
bool SplitSnapshotRecord(std::string_view Line, std::string_view& Path, TRecordValues& v);
