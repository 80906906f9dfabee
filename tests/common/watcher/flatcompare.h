#pragma once

// The comparison of two flat record lists sorted by path, one record at a
// time, as the watcher once made it: a reference beside the watcher's
// comparison by directory (watcher/compare.h).

#include "tests/common/watcher/recordlist.h"

#include <string_view>
#include <vector>

// Index of Path's record in List, searching forward from Cursor, or -1. The
// lookups of one pass come in ascending order of path, so a hit moves the
// cursor onto it and a miss moves it to where the path would stand: no later
// lookup can match a line before that. Found receives the record's numbers.
int FindRecord(std::string_view Path, const TRecordList& List, int& Cursor, TRecordValues& Found);

// First pass: a deletion (numbers 0) for each stored path missing from
// Fresh, a change with the fresh numbers for each whose numbers or identity
// differ.
void FindDeletedAndChanged(const TRecordList& Stored, const TRecordList& Fresh, std::vector<TChangeRecord>& Changes);

// Second pass: a new file for each fresh path missing from Stored.
void FindNew(const TRecordList& Stored, const TRecordList& Fresh, std::vector<TChangeRecord>& Changes);
