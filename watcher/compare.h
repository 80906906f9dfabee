#pragma once

// The comparison of a stored snapshot with a fresh scan: pure functions of
// two lists sorted by path, giving change records in the watcher's order
// (deleted and changed in the stored order, then new in the fresh order).

#include "watcher/recordlist.h"

#include <string>
#include <vector>

class TEventPump;

// Index of Path's record in List, searching forward from Cursor, or -1. The
// lookups of one pass come in ascending order of path, so a hit moves the
// cursor onto it and a miss moves it to where the path would stand: no later
// lookup can match a line before that. Found receives the record's numbers.
int FindRecord(std::string_view Path, const TRecordList& List, int& Cursor, TRecordValues& Found);

// Whether record i of `Stored` and record j of `Fresh` (of one path) tell
// of different versions: their numbers or the file's identity differ.
bool RecordsDiffer(const TRecordList& Stored, int i, const TRecordList& Fresh, int j);

// The change record of kind `Reason` (new or changed) for record j of
// `Fresh`, reported under `Path`.
TChangeRecord FreshChange(TVoNotifierExplain Reason, std::string_view Path, const TRecordList& Fresh, int j);

// First pass: a deletion (numbers 0) for each stored path missing from
// Fresh, a change with the fresh numbers for each whose numbers or identity
// differ.
void FindDeletedAndChanged(const TRecordList& Stored, const TRecordList& Fresh, std::vector<TChangeRecord>& Changes,
                           TEventPump* Pump);

// Second pass: a new file for each fresh path missing from Stored.
void FindNew(const TRecordList& Stored, const TRecordList& Fresh, std::vector<TChangeRecord>& Changes,
             TEventPump* Pump);
