/*
 * Compares two path-sorted lists in two passes, each walking one list while a cursor moves forward
 * through the other. With stored a, c and fresh b, c, the first pass reports a as deleted and
 * compares c; the second reports b as new. Both lists must be in the same bytewise order, or the
 * cursor skips records.
 */
#include "tests/common/watcher/flatcompare.h"

#include <string>

namespace {

// A flat list keeps no device.
TChangeRecord FreshChange(TVoNotifierExplain reason, std::string_view path, const TRecordList& fresh, int j)
{
    const platform::FileIdentity id = fresh.Identity(j);
    return {reason, std::string(path), fresh.Values(j), id.Size, id.MTime, {}, 0, id};
}

}  // namespace

int FindRecord(std::string_view Path, const TRecordList& List, int& Cursor, TRecordValues& Found)
{
    const int count = List.Count();
    // A cursor at the end makes every later lookup miss at once.
    if (count == 0 || Cursor >= count)
        return -1;
    for (int i = Cursor; i < count; ++i) {
        const std::string_view p = List.Path(i);
        if (p == Path) {
            // The cursor stays on the hit, not past it, so a repeated path finds the same record
            // again.
            Cursor = i;
            Found = List.Values(i);
            return i;
        }
        if (p > Path) {
            Cursor = i;
            // Found is left as it was on a miss.
            return -1;
        }
    }
    Cursor = count;
    return -1;
}

void FindDeletedAndChanged(const TRecordList& Stored, const TRecordList& Fresh, std::vector<TChangeRecord>& Changes)
{
    int cursor = 0;
    TRecordValues fresh;
    for (int i = 0; i < Stored.Count(); ++i) {
        const std::string_view path = Stored.Path(i);
        const int at = FindRecord(path, Fresh, cursor, fresh);
        if (at < 0)
            Changes.push_back({neDeleted, std::string(path), TRecordValues{}, 0, {}, {}, 0, Stored.Identity(i)});
        else if (!(Stored.Values(i) == Fresh.Values(at)) || !(Stored.Identity(i) == Fresh.Identity(at)))
            Changes.push_back(FreshChange(neChanged, path, Fresh, at));
    }
}

void FindNew(const TRecordList& Stored, const TRecordList& Fresh, std::vector<TChangeRecord>& Changes)
{
    int cursor = 0;
    TRecordValues unused;
    for (int i = 0; i < Fresh.Count(); ++i) {
        const std::string_view path = Fresh.Path(i);
        if (FindRecord(path, Stored, cursor, unused) < 0)
            Changes.push_back(FreshChange(neNew, path, Fresh, i));
    }
}
