#include "watcher/compare.h"

#include "watcher/pump.h"

int FindRecord(std::string_view Path, const TRecordList& List, int& Cursor, TRecordValues& Found)
{
    const int count = List.Count();
    if (count == 0 || Cursor >= count)
        return -1;
    for (int i = Cursor; i < count; ++i) {
        const std::string_view p = List.Path(i);
        if (p == Path) {
            Cursor = i;
            Found = List.Values(i);
            return i;
        }
        if (p > Path) {
            Cursor = i;
            return -1;
        }
    }
    Cursor = count;
    return -1;
}

bool RecordsDiffer(const TRecordList& Stored, int i, const TRecordList& Fresh, int j)
{
    return !(Stored.Values(i) == Fresh.Values(j)) || !(Stored.Identity(i) == Fresh.Identity(j));
}

TChangeRecord FreshChange(TVoNotifierExplain Reason, std::string_view Path, const TRecordList& Fresh, int j)
{
    const platform::FileIdentity& id = Fresh.Identity(j);
    return {Reason, std::string(Path), Fresh.Values(j), id.Size, id.MTimeNs};
}

void FindDeletedAndChanged(const TRecordList& Stored, const TRecordList& Fresh, std::vector<TChangeRecord>& Changes,
                           TEventPump* Pump)
{
    int cursor = 0;
    TRecordValues fresh;
    for (int i = 0; i < Stored.Count(); ++i) {
        if (Pump)
            Pump->Poll();
        const std::string_view path = Stored.Path(i);
        const int at = FindRecord(path, Fresh, cursor, fresh);
        if (at < 0)
            Changes.push_back({neDeleted, std::string(path), TRecordValues{}, 0});
        else if (RecordsDiffer(Stored, i, Fresh, at))
            Changes.push_back(FreshChange(neChanged, path, Fresh, at));
    }
}

void FindNew(const TRecordList& Stored, const TRecordList& Fresh, std::vector<TChangeRecord>& Changes,
             TEventPump* Pump)
{
    int cursor = 0;
    TRecordValues unused;
    for (int i = 0; i < Fresh.Count(); ++i) {
        if (Pump)
            Pump->Poll();
        const std::string_view path = Fresh.Path(i);
        if (FindRecord(path, Stored, cursor, unused) < 0)
            Changes.push_back(FreshChange(neNew, path, Fresh, i));
    }
}
