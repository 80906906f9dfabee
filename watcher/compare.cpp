/*
 * Finds what differs between a stored snapshot and a fresh scan by walking two sorted sequences
 * side by side: directories by key, then, where both sides have the directory, its files by name.
 * Deletions and changes are appended to one of the caller's lists and new files to the other;
 * neither list is cleared here. The same file merge serves a whole map, a single directory or a
 * few names of one, each caller supplying the function that builds the reported path. ReportAsNew
 * comes afterwards, on one list that already holds both kinds in order. The cursors never step
 * back, so unsorted input gives wrong records.
 */
#include "watcher/compare.h"

#include <algorithm>

namespace {

// Whether two records of one path tell of different versions: their
// numbers or the file's identity differ. Where both contents were hashed,
// the bytes decide instead of the size and times, but a change of rights or
// attributes still counts.
template <typename A, typename B>
bool RecordsDiffer(const A& stored, int i, const B& fresh, int j)
{
    const platform::FileIdentity was = stored.Identity(i), is = fresh.Identity(j);
    if (stored.Values(i).Attr != fresh.Values(j).Attr || !platform::SameRights(was, is))
        return true;
    // A 10-byte file rewritten with the same 10 bytes has new times but an equal hash, so it is no
    // change. When either hash is missing or the sizes differ, the values and the version below
    // decide.
    const std::optional<uint64_t> before = stored.Content(i), now = fresh.Content(j);
    if (before && now && was.Size == is.Size)
        return *before != *now;
    return !(stored.Values(i) == fresh.Values(j)) || !platform::SameVersion(was, is);
}

uint64_t DeviceOf(const TDirFiles& files, int i) { return files.Device(i); }

// The change record of kind `reason` (new or changed) for record j of
// `fresh`, reported under `path`.
template <typename B>
TChangeRecord FreshChange(TVoNotifierExplain reason, std::string path, const B& fresh, int j)
{
    const platform::FileIdentity id = fresh.Identity(j);
    return {reason, std::move(path), fresh.Values(j), id.Size, id.MTime, {}, DeviceOf(fresh, j), id, fresh.Content(j)};
}

// A deletion says nothing of the file but its path; what it was stays
// beside, for telling a rename.
template <typename A>
TChangeRecord Deletion(std::string path, const A& stored, int i)
{
    return {neDeleted, std::move(path), TRecordValues{}, 0, {}, {}, DeviceOf(stored, i), stored.Identity(i)};
}

// The files of one directory, stored and fresh, compared name by name.
template <typename PathOf>
void CompareFiles(const TDirFiles& stored, const TDirFiles& fresh, const PathOf& path,
                  std::vector<TChangeRecord>& changed, std::vector<TChangeRecord>& added)
{
    // With a and c stored and b and c fresh, a is told as deleted, b as new, and the two records
    // of c are compared.
    int i = 0, j = 0;
    while (i < stored.Count() || j < fresh.Count()) {
        // A side that has run out counts as the greater one, so the rest of the other is drained.
        // The ends are tested before any name is read, which keeps both indexes within range.
        const int c = i == stored.Count() ? 1 : j == fresh.Count() ? -1 : stored.Name(i).compare(fresh.Name(j));
        if (c < 0) {
            changed.push_back(Deletion(path(stored.Name(i)), stored, i));
            ++i;
        } else if (c > 0) {
            added.push_back(FreshChange(neNew, path(fresh.Name(j)), fresh, j));
            ++j;
        } else {
            if (RecordsDiffer(stored, i, fresh, j))
                changed.push_back(FreshChange(neChanged, path(stored.Name(i)), fresh, j));
            ++i;
            ++j;
        }
    }
}

}  // namespace

TChangeRecord DirectoryRecord(TVoNotifierExplain Reason, std::string Path, uint64_t Inode, platform::FileTime Seen)
{
    return {Reason, std::move(Path), TRecordValues{0, platform::faDirectory, 0}, 0, {}, {}, 0, {0, Seen, Inode}};
}

void CompareDirs(TDirMap::const_iterator StoredFirst, TDirMap::const_iterator StoredLast, const TDirMap& Fresh,
                 std::string_view Prefix, std::vector<TChangeRecord>& Changed, std::vector<TChangeRecord>& Added,
                 bool Dirs)
{
    CompareDirs(StoredFirst, StoredLast, Fresh.begin(), Fresh.end(), Prefix, Changed, Added, Dirs);
}

void CompareDirs(TDirMap::const_iterator StoredFirst, TDirMap::const_iterator StoredLast,
                 TDirMap::const_iterator FreshFirst, TDirMap::const_iterator FreshLast, std::string_view Prefix,
                 std::vector<TChangeRecord>& Changed, std::vector<TChangeRecord>& Added, bool Dirs)
{
    const std::string prefix(Prefix);
    // An empty name gives just the prefix and the key, which is how dirPath below uses it.
    auto path = [&](const std::string& key, std::string_view name) {
        std::string out;
        out.reserve(prefix.size() + key.size() + name.size());
        out.append(prefix).append(key).append(name);
        return out;
    };
    auto s = StoredFirst;
    auto f = FreshFirst;
    while (s != StoredLast || f != FreshLast) {
        // Keys are compared as whole strings, and the root's "" sorts before the others. A root
        // file "z" is therefore told before "a/x", which is why the records come in the order of
        // keys and not of paths.
        const int cmp = s == StoredLast ? 1 : f == FreshLast ? -1 : s->first.compare(f->first);
        // "a/b/" is told as "a/b"; the root's "" never.
        const auto dirPath = [&](const std::string& key) { return path(key.substr(0, key.size() - 1), {}); };
        // The directory went: each of its files is a deletion, followed by the directory's own
        // record if Dirs asks for it.
        if (cmp < 0) {
            for (int i = 0; i < s->second.Count(); ++i)
                Changed.push_back(Deletion(path(s->first, s->second.Name(i)), s->second, i));
            if (Dirs && !s->first.empty())
                Changed.push_back(DirectoryRecord(neDeleted, dirPath(s->first), s->second.Inode(), s->second.Seen()));
            ++s;
            continue;
        }
        if (cmp > 0) {
            for (int j = 0; j < f->second.Count(); ++j)
                Added.push_back(FreshChange(neNew, path(f->first, f->second.Name(j)), f->second, j));
            if (Dirs && !f->first.empty())
                Added.push_back(DirectoryRecord(neNew, dirPath(f->first), f->second.Inode()));
            ++f;
            continue;
        }
        // A directory present on both sides gets no record of its own, even if its inode differs;
        // its files alone are compared. The path function reads the key through s, so s may
        // advance only after the call.
        CompareFiles(s->second, f->second, [&](std::string_view name) { return path(s->first, name); }, Changed,
                     Added);
        ++s;
        ++f;
    }
}

void CompareDir(const TDirFiles* Stored, const TDirFiles* Fresh, std::string_view Path,
                std::vector<TChangeRecord>& Changed, std::vector<TChangeRecord>& Added)
{
    // Stands in for a null side, so that a missing directory reads as an empty one: a null Stored
    // makes every fresh file new, a null Fresh makes every stored one deleted, and two nulls
    // report nothing.
    static const TDirFiles none;
    CompareFiles(Stored ? *Stored : none, Fresh ? *Fresh : none,
                 [&](std::string_view name) { return std::string(Path).append(name); }, Changed, Added);
}

TDirFiles CompareNames(const TDirFiles& Stored, const std::vector<std::string>& Names, const TDirFiles& Looked,
                       std::string_view Path, std::vector<TChangeRecord>& Changed, std::vector<TChangeRecord>& Added)
{
    // The stored files of those names, and the directory less them.
    TDirFiles named, rest;
    // With a, b and c stored and the names b and d, b goes to `named` and a and c to `rest`; d
    // matches nothing stored. The index n only moves forward, hence the need for sorted names.
    size_t n = 0;
    for (int i = 0; i < Stored.Count(); ++i) {
        const std::string_view name = Stored.Name(i);
        while (n < Names.size() && std::string_view(Names[n]) < name)
            ++n;
        (n < Names.size() && Names[n] == name ? named : rest).AppendFrom(Stored, i);
    }
    // Files outside Names take no part here, so they cannot be mistaken for deleted. A name stored
    // but absent from Looked is a deletion, and one that is in neither leaves no record.
    CompareFiles(named, Looked, [&](std::string_view name) { return std::string(Path).append(name); }, Changed,
                 Added);
    TDirFiles now;
    // Merges the untouched files with those looked at, keeping the order by name that later
    // comparisons need. No name can be in both as long as Looked holds nothing outside Names.
    int i = 0, j = 0;
    while (i < rest.Count() || j < Looked.Count()) {
        if (j == Looked.Count() || (i < rest.Count() && rest.Name(i) < Looked.Name(j)))
            now.AppendFrom(rest, i++);
        else
            now.AppendFrom(Looked, j++);
    }
    now.Shrink();
    return now;
}

void ReportAsNew(std::vector<TChangeRecord>& Changes, std::string_view Prefix, const std::set<std::string>& Paths)
{
    if (Paths.empty())
        return;
    ptrdiff_t told = 0;
    for (TChangeRecord& record : Changes) {
        const std::string_view path = record.Path;
        if (record.Reason == neChanged && path.starts_with(Prefix) &&
            Paths.contains(std::string(path.substr(Prefix.size())))) {
            record.Reason = neNew;
            ++told;
        }
    }
    // Those come first among the new files, each run in the order of paths.
    const auto added = std::stable_partition(Changes.begin(), Changes.end(),
                                             [](const TChangeRecord& r) { return r.Reason != neNew; });
    // Changed records stood before the new ones, so the stable partition leaves the `told`
    // converted ones at the front of the new part. If b and d changed, a and c are new and b is
    // converted, the partition gives d, b, a, c and the merge d, a, b, c. Both runs must already
    // be sorted by path.
    std::inplace_merge(added, added + told, Changes.end(),
                       [](const TChangeRecord& a, const TChangeRecord& b) { return a.Path < b.Path; });
}
