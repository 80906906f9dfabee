/*
 * Turns the places where changes were noticed into disjoint path ranges, scans each one afresh and
 * merges the result with the same range of the stored snapshot. DirtyParts prepares the ranges;
 * the constructor then does all the scanning and comparing and keeps the differences as indices in
 * FChanges and FNew. The Find methods turn those indices into change records, and Apply carries
 * them into the snapshot. FindDeletedAndChanged reads paths through the stored indices, so it has
 * to run before Apply alters that list.
 */
#include "watcher/partialcycle.h"

#include "watcher/compare.h"
#include "watcher/pump.h"

#include <algorithm>

namespace {

// The first path after every path that begins with `prefix` (which ends
// with '/').
std::string PastPrefix(std::string_view prefix)
{
    // '/' + 1 is '0', the next byte value: "/r/a/" becomes "/r/a0", which sorts after "/r/a/z" and
    // everything else below the directory. The prefix must not be empty.
    std::string past(prefix);
    past.back() = '/' + 1;
    return past;
}

}  // namespace

std::vector<TDirtyPart> DirtyParts(std::string_view Root, const std::set<std::string>& Dirs,
                                   const std::set<std::string>& Trees)
{
    const std::string root = WithTrailingSlash(Root);
    auto prefix = [&](const std::string& rel) { return rel.empty() ? root : root + rel + "/"; };

    // Paths that begin alike sort together, the shortest first: a tree
    // inside a kept one follows it.
    std::vector<std::string> trees;
    for (const std::string& rel : Trees)
        trees.push_back(prefix(rel));
    std::sort(trees.begin(), trees.end());
    std::vector<TDirtyPart> parts;
    // For the trees "a", "a-b" and "a/b" under "/r" the sorted prefixes are "/r/a-b/", "/r/a/" and
    // "/r/a/b/"; the last begins with the one kept before it and is dropped.
    for (std::string& tree : trees) {
        if (parts.empty() || !tree.starts_with(parts.back().Prefix))
            parts.push_back(TDirtyPart{std::move(tree), true});
    }
    // Directories are appended behind the trees, so the range searched below stays sorted and
    // holds trees alone.
    const size_t treeCount = parts.size();
    for (const std::string& rel : Dirs) {
        std::string dir = prefix(rel);
        // Only the greatest tree not after it can hold it.
        auto after = std::upper_bound(parts.begin(), parts.begin() + treeCount, dir,
                                      [](const std::string& p, const TDirtyPart& t) { return p < t.Prefix; });
        // A tree sorting between the holder and `dir` would itself lie inside the holder and so
        // was dropped above. A directory equal to a tree's prefix is dropped too, as upper_bound
        // steps past the equal one.
        if (after != parts.begin() && dir.starts_with(std::prev(after)->Prefix))
            continue;
        parts.push_back(TDirtyPart{std::move(dir), false});
    }
    std::sort(parts.begin(), parts.end(), [](const TDirtyPart& a, const TDirtyPart& b) { return a.Prefix < b.Prefix; });
    return parts;
}

TPartialCycle::TPartialCycle(const TRecordList& Stored, const TScanSettings& Settings,
                             const std::vector<TDirtyPart>& Parts, TEventPump* Pump)
    : FStored(Stored)
{
    // Starts from the whole snapshot and is corrected part by part: with 100 stored records, a
    // part that held 5 and now has 7 makes it 102. This needs disjoint parts, or records would be
    // counted twice.
    FFreshCount = Stored.Count();
    for (const TDirtyPart& where : Parts) {
        const int index = static_cast<int>(FParts.size());
        FParts.push_back(Part{where, {}});
        TRecordList& fresh = FParts.back().Fresh;
        std::vector<TUnreadableDir> unreadable;
        ScanPart(fresh, Settings, where.Prefix, where.Tree, Pump, &unreadable);
        const std::vector<int> old = StoredIndices(Stored, where, Pump);
        // What cannot be read says nothing of its files: they stay as they were.
        for (const TUnreadableDir& dir : unreadable) {
            // The stored records are put back before the count and Compare, which would otherwise
            // take them for deleted files.
            const int held = fresh.Count();
            for (int i : old) {
                if (Stored.Path(i).starts_with(dir.Path))
                    fresh.AppendFrom(Stored, i);
            }
            if (fresh.Count() > held)
                fresh.Settle(held);
        }
        FUnreadable.insert(FUnreadable.end(), unreadable.begin(), unreadable.end());
        FFreshCount += fresh.Count() - static_cast<int>(old.size());
        Compare(Stored, index, old, Pump);
    }
    // Parts can interleave: the directory "/r/" may yield "/r/a" and "/r/z" while the tree "/r/m/"
    // yields "/r/m/x", which belongs between them. Hence both lists are sorted once all parts are
    // done.
    std::sort(FChanges.begin(), FChanges.end(), [](const Change& a, const Change& b) { return a.Stored < b.Stored; });
    std::sort(FNew.begin(), FNew.end(), [this](const New& a, const New& b) {
        return FParts[a.Part].Fresh.Path(a.Fresh) < FParts[b.Part].Fresh.Path(b.Fresh);
    });
}

// The part's records in the snapshot: for a tree, every path that begins
// with its prefix; for a directory, those with no '/' after it, passing over
// each sub-directory's records at once.
std::vector<int> TPartialCycle::StoredIndices(const TRecordList& Stored, const TDirtyPart& Where,
                                             TEventPump* Pump) const
{
    std::vector<int> out;
    const std::string_view prefix = Where.Prefix;
    for (int i = Stored.LowerBound(prefix); i < Stored.Count();) {
        if (Pump)
            Pump->Poll();
        const std::string_view path = Stored.Path(i);
        if (!path.starts_with(prefix))
            break;
        // In a tree no slash is looked for, so every record under the prefix is taken.
        const size_t slash = Where.Tree ? std::string_view::npos : path.find('/', prefix.size());
        if (slash == std::string_view::npos) {
            out.push_back(i++);
        } else {
            // With the prefix "/r/" and the path "/r/a/b/c" the search goes on from "/r/a0". The
            // current path sorts before that, so the index always moves forward.
            i = Stored.LowerBound(PastPrefix(path.substr(0, slash + 1)), i);
        }
    }
    return out;
}

// One forward merge of the part's stored and fresh records, both in order.
void TPartialCycle::Compare(const TRecordList& Stored, int part, const std::vector<int>& old, TEventPump* Pump)
{
    const TRecordList& fresh = FParts[part].Fresh;
    size_t a = 0;
    int b = 0;
    while (a < old.size() || b < fresh.Count()) {
        if (Pump)
            Pump->Poll();
        // A side that has run out counts as the greater one, so the rest of the other side is
        // reported as new or as gone.
        const int cmp = a == old.size()        ? 1
                        : b == fresh.Count() ? -1
                                             : Stored.Path(old[a]).compare(fresh.Path(b));
        if (cmp < 0) {
            FChanges.push_back(Change{old[a++], part, -1});
        } else if (cmp > 0) {
            FNew.push_back(New{part, b++});
        } else {
            if (RecordsDiffer(Stored, old[a], fresh, b))
                FChanges.push_back(Change{old[a], part, b});
            ++a;
            ++b;
        }
    }
}

bool TPartialCycle::Looked(std::string_view Dir) const
{
    // Dir needs its trailing '/', as the prefixes have it. A directory part answers for itself
    // alone, not for what lies below it.
    return std::any_of(FParts.begin(), FParts.end(), [&](const Part& p) {
        return p.Where.Tree ? Dir.starts_with(p.Where.Prefix) : Dir == p.Where.Prefix;
    });
}

void TPartialCycle::FindDeletedAndChanged(std::vector<TChangeRecord>& Changes) const
{
    for (const Change& c : FChanges) {
        const std::string_view path = FStored.Path(c.Stored);
        if (c.Fresh < 0)
            Changes.push_back({neDeleted, std::string(path), TRecordValues{}, 0});
        else
            Changes.push_back(FreshChange(neChanged, path, FParts[c.Part].Fresh, c.Fresh));
    }
}

void TPartialCycle::FindNew(std::vector<TChangeRecord>& Changes) const
{
    for (const New& n : FNew) {
        const TRecordList& fresh = FParts[n.Part].Fresh;
        Changes.push_back(FreshChange(neNew, fresh.Path(n.Fresh), fresh, n.Fresh));
    }
}

void TPartialCycle::Apply(TRecordList& Stored, TEventPump* Pump) const
{
    std::vector<int> removed;
    // These indices are those of the snapshot as it was compared, so the updates are made before
    // Edit gets the removals and additions. `removed` comes out ascending and `added` in path
    // order, because both source lists were sorted.
    for (const Change& c : FChanges) {
        if (c.Fresh < 0)
            removed.push_back(c.Stored);
        else
            Stored.Update(c.Stored, FParts[c.Part].Fresh.Values(c.Fresh), FParts[c.Part].Fresh.Identity(c.Fresh));
    }
    TRecordList added;
    for (const New& n : FNew)
        added.AppendFrom(FParts[n.Part].Fresh, n.Fresh);
    Stored.Edit(removed, added, Pump);
}
