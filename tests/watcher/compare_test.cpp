/*
 * Checks the comparison of an older file list with a newer one, which yields deleted, changed and
 * new records. Random lists are built once in the reference's form, then converted by ToList and
 * ToDirs into the flat and the per-directory stores, so that each store can be held against the
 * same expected result. The flat comparison takes two calls that fill one vector,
 * FindDeletedAndChanged before FindNew; CompareDirs fills two vectors, which are sorted and joined
 * before they are compared. Later tests use hand-written cases for the order of reports, the
 * search cursor, file identities, rights and content hashes. The lists exist in memory only, so
 * names such as "." or a line break are harmless.
 */
#include "reference.h"
#include "tests/common/watcher/flatcompare.h"
#include "watcher/compare.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

namespace {

// Paths drawn from a small alphabet that holds the awkward bytes: '|', '/',
// '.', letters differing in case, UTF-8 and invalid bytes, a line break.
std::string RandomPath(std::mt19937& rng)
{
    static const std::vector<std::string> parts = {"a", "A", "b", "B", "|", ".", "0", "9", "\xC3\xA9", "\xff",
                                                   "\n", "a|1", "zz"};
    // One to three components of one to three parts each, so paths of different depth share
    // prefixes: "/r/a", "/r/a.", "/r/a/b". The part "a|1" makes a path that itself looks like a
    // piece of a record line, whose fields are separated by the same bar.
    std::string path = "/r";
    const int depth = 1 + int(rng() % 3);
    for (int d = 0; d < depth; ++d) {
        path += '/';
        const int len = 1 + int(rng() % 3);
        for (int i = 0; i < len; ++i)
            path += parts[rng() % parts.size()];
    }
    return path;
}

TRecordValues RandomValues(std::mt19937& rng)
{
    // The modulus below must stay equal to the number of entries here. The braces in the return
    // fix the order of the three draws from left to right, so one seed gives the same values
    // everywhere.
    static const int32_t sizes[] = {0, 1, -1, INT32_MAX, INT32_MIN, 42};
    return TRecordValues{sizes[rng() % 6], int32_t(rng() % 3 == 0 ? 0x21 : 0x20), int32_t(rng() % 4)};
}

// Few distinct values, so that equal and unequal identities both come often;
// the whole size keeps the record's low 32 bits, above them 0 or 1.
platform::FileIdentity RandomIdentity(std::mt19937& rng, const TRecordValues& v)
{
    // The cast to uint32_t keeps a negative size from spreading its sign into the upper half: -1
    // becomes 4294967295, or 8589934591 with bit 32 set, and both still match the record's size of
    // -1.
    return platform::FileIdentity{(uint64_t(rng() % 2) << 32) | uint32_t(v.Size),
                                  {int64_t(rng() % 3), uint32_t(rng() % 2)}, uint64_t(rng() % 3)};
}

TRecordList ToList(const reference::List& ref)
{
    // Path and values are parsed back out of the formatted line, while the identity is copied from
    // beside it because the line does not hold it whole. Records are appended in the reference's
    // order.
    TRecordList list;
    for (const auto& r : ref.Records)
        list.Append(reference::PathOf(r.Line), reference::ValuesOf(r.Line), r.Identity);
    return list;
}

// The same records kept per directory below "/r/", as the watcher keeps
// its snapshot.
TDirMap ToDirs(const reference::List& ref)
{
    TDirMap dirs;
    for (const auto& r : ref.Records) {
        // Cutting three characters removes "/r/", and the key keeps its closing slash: "/r/a/b"
        // goes under "a/" as "b", while "/r/b" goes under the empty key as "b". Key plus name
        // therefore always rebuilds the path below the root.
        const std::string path = reference::PathOf(r.Line).substr(3);
        const size_t slash = path.rfind('/');
        const std::string key = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
        const TRecordValues v = reference::ValuesOf(r.Line);
        dirs[key].Append(path.substr(key.size()), platform::FileInfo{v.Size, v.Attr, v.Time, r.Identity});
    }
    // Sorting waits until every record is in, since a directory's names are collected one at a
    // time. Both sides pass through here before they are flattened or compared.
    for (auto& [key, files] : dirs)
        files.Sort();
    return dirs;
}

void Add(reference::List& list, const std::string& path, const TRecordValues& v, const platform::FileIdentity& id)
{
    // The reference stores the formatted line, so a path or value must survive formatting and
    // parsing before it reaches the lists under test.
    list.Add(FormatSnapshotRecord(path, v), id);
}

// With the identity a scan would give beside the values, less time and inode.
void Add(reference::List& list, const std::string& path, const TRecordValues& v)
{
    Add(list, path, v, platform::FileIdentity{uint32_t(v.Size), {}, 0});
}

}  // namespace

// The merge must give exactly what the one-record-at-a-time comparison gives:
// the same change records in the same order, and the stored list brought to
// the same lines.
TEST(Compare, MatchesTheNaiveReferenceOnRandomLists)
{
    // A fixed seed makes the round number in a failure message enough to reach the same lists
    // again. Adding or removing a draw anywhere in the loop changes all the rounds after it.
    std::mt19937 rng(20261215);
    for (int round = 0; round < 400; ++round) {
        const int size = int(rng() % 60);
        std::set<std::string> paths;
        while (int(paths.size()) < size)
            paths.insert(RandomPath(rng));

        reference::List stored, fresh;
        // One roll per path picks its fate. With pDelete 60 and pChange 80, rolls 0 to 19 drop the
        // path, 20 to 39 draw new values, 40 to 79 draw only a new identity and the rest leave it
        // alone. With pChange 30 the second band ends at 15, below the deletions, so that round
        // has no value changes.
        const int pDelete = int(rng() % 100), pChange = int(rng() % 100);
        for (const auto& p : paths) {
            const TRecordValues v = RandomValues(rng);
            const platform::FileIdentity id = RandomIdentity(rng, v);
            Add(stored, p, v, id);
            const int roll = int(rng() % 100);
            if (roll < pDelete / 3)
                continue;
            // Values changed, only the identity changed, or neither.
            if (roll < pChange / 2) {
                const TRecordValues changed = RandomValues(rng);
                Add(fresh, p, changed, RandomIdentity(rng, changed));
            } else {
                // The new identity is drawn from 36 combinations, so about one time in 36 it
                // equals the old one and nothing has changed. The test needs no special case for
                // that, because the reference judges the same data.
                Add(fresh, p, v, roll < pChange ? RandomIdentity(rng, v) : id);
            }
        }
        // A scan never holds a path twice.
        const int added = int(rng() % 20);
        // The set still holds the paths dropped from the fresh list, so a path that was deleted
        // cannot come back here with other values; each one inserted is new to both lists.
        for (int i = 0; i < added; ++i)
            if (const std::string p = RandomPath(rng); paths.insert(p).second) {
                const TRecordValues v = RandomValues(rng);
                Add(fresh, p, v, RandomIdentity(rng, v));
            }

        const TRecordList storedList = ToList(stored), freshList = ToList(fresh);
        // Both calls append to this vector, so their order decides the order of the reports:
        // deletions and changes together first, new files after them.
        std::vector<TChangeRecord> changes;
        FindDeletedAndChanged(storedList, freshList, changes);
        FindNew(storedList, freshList, changes);

        // The reference brings the list it is given up to the fresh state, so it works on a copy;
        // the untouched one is still needed below for the per-directory form.
        reference::List expectedStored = stored;
        const auto expected = reference::Compare(expectedStored, fresh);
        ASSERT_EQ(reference::Changes(changes), expected) << "round " << round;
        ASSERT_EQ(expectedStored.Records, fresh.Records) << "after a cycle the snapshot is the fresh scan";

        // Kept per directory, the same records come back in the same order,
        // and the comparison directory by directory gives the same changes
        // once each kind is put in the order of paths.
        const TDirMap storedDirs = ToDirs(stored), freshDirs = ToDirs(fresh);
        TRecordList flat;
        // The prefix puts back the root that ToDirs cut off. The order asked for is that of whole
        // paths, not directory after directory: with "a." and "b" in the root and "x" in "a/", the
        // result is "a.", "a/x", "b", so the root's files are interleaved with those of the
        // subdirectory.
        FlattenDirs(storedDirs, "/r/", flat);
        ASSERT_EQ(reference::RecordsOf(flat), stored.Records) << "round " << round;
        std::vector<TChangeRecord> changed, appeared;
        CompareDirs(storedDirs.begin(), storedDirs.end(), freshDirs, "/r/", changed, appeared);
        const auto byPath = [](const TChangeRecord& a, const TChangeRecord& b) { return a.Path < b.Path; };
        std::sort(changed.begin(), changed.end(), byPath);
        std::sort(appeared.begin(), appeared.end(), byPath);
        // Joined only after each part is sorted on its own. One sort over everything would mix new
        // files among the deletions and no longer match the two-pass order of the flat comparison.
        changed.insert(changed.end(), appeared.begin(), appeared.end());
        ASSERT_EQ(reference::Changes(changed), expected) << "round " << round << ", by directory";
    }
}

// Deletions and changes share one pass in path order, so the change of "/r/h" follows the deletion
// of "/r/f", and "/r/a" comes after both although its path is the smallest. "/r/d" is equal on
// both sides and gives nothing. A deletion carries zeros for size, attributes and time.
TEST(Compare, OrderOfReports)
{
    reference::List stored, fresh;
    for (const char* p : {"/r/b", "/r/d", "/r/f", "/r/h"})
        Add(stored, p, {1, 32, 5});
    for (const char* p : {"/r/a", "/r/d", "/r/e", "/r/h", "/r/z"})
        Add(fresh, p, std::string(p) == "/r/h" ? TRecordValues{2, 32, 6} : TRecordValues{1, 32, 5});
    std::vector<TChangeRecord> changes;
    FindDeletedAndChanged(ToList(stored), ToList(fresh), changes);
    FindNew(ToList(stored), ToList(fresh), changes);
    EXPECT_EQ(reference::Texts(changes), (std::vector<std::string>{"DEL|0|0|/r/b|0", "DEL|0|0|/r/f|0", "CHG|2|32|/r/h|6",
                                                 "NEW|1|32|/r/a|5", "NEW|1|32|/r/e|5", "NEW|1|32|/r/z|5"}));
}

// The cursor lets ascending lookups share one walk over a sorted list. Looking for "/r/d" from
// index 1 passes "/r/c" and stops at "/r/e", index 2, where "/r/d" would have been inserted.
// Lookups out of order miss records that are there.
TEST(Compare, FindRecordWalksForwardAndStopsWhereAMissWouldStand)
{
    TRecordList list;
    for (const char* p : {"/r/a", "/r/c", "/r/e"})
        list.Append(p, TRecordValues{1, 2, 3}, {1, 0, 0});
    int cursor = 0;
    TRecordValues v;
    EXPECT_EQ(FindRecord("/r/c", list, cursor, v), 1);
    EXPECT_EQ(cursor, 1);
    EXPECT_EQ(v, (TRecordValues{1, 2, 3}));
    EXPECT_EQ(FindRecord("/r/c", list, cursor, v), 1) << "the previous hit is examined again";
    EXPECT_EQ(FindRecord("/r/d", list, cursor, v), -1);
    EXPECT_EQ(cursor, 2);
    EXPECT_EQ(FindRecord("/r/a", list, cursor, v), -1) << "never goes back";
    // This miss runs off the end of the list and leaves the cursor there, which is why the next
    // lookup fails although "/r/e" is the last record.
    EXPECT_EQ(FindRecord("/r/z", list, cursor, v), -1);
    EXPECT_EQ(FindRecord("/r/e", list, cursor, v), -1) << "past the end";
    TRecordList empty;
    cursor = 0;
    EXPECT_EQ(FindRecord("/r/a", empty, cursor, v), -1);
}

// A record line keeps the low 32 bits of the size and two-second times; the
// identity beside it tells the versions apart, in the flat list and in the
// store kept per directory alike.
TEST(Compare, AnIdentityThatDiffersUnderAnEqualLineIsAChange)
{
    const TRecordValues v{5, 32, 7};
    // The nanoseconds start at 100'000'000 so that the wrapped time below ends at 809'551'616,
    // still under one second and so a valid time without a carry.
    const platform::FileIdentity id{5, {1'700'000'000, 100'000'000}, 42};
    // 2^64 ns later: the same count of nanoseconds once it wraps.
    const platform::FileTime wrapped{id.MTime.Sec + 18'446'744'073, id.MTime.Nsec + 709'551'616};
    // Beyond 9'223'372'036 seconds, the last whole second that a signed 64-bit count of
    // nanoseconds from 1970 can hold, so a time squeezed into such a count would not survive.
    const platform::FileTime in2300{10'413'792'000, 1};
    // Every row keeps the same record values, so the identity alone can make the difference.
    // Growing by 4 GiB, for instance, takes the size from 5 to 4294967301, whose low 32 bits are
    // still 5.
    struct Case {
        const char* what;
        platform::FileIdentity fresh;
        bool changed;
    } cases[] = {
        {"same", id, false},
        {"grown by 4 GiB", {id.Size + (uint64_t(1) << 32), id.MTime, id.Inode}, true},
        {"written within the same second", {id.Size, {id.MTime.Sec, id.MTime.Nsec + 1}, id.Inode}, true},
        {"dated 2^64 nanoseconds later", {id.Size, wrapped, id.Inode}, true},
        {"dated 2300", {id.Size, in2300, id.Inode}, true},
        {"dated before 1970", {id.Size, {-631'152'000, 250'000'000}, id.Inode}, true},
        {"replaced by another file", {id.Size, id.MTime, id.Inode + 1}, true},
    };
    for (const auto& c : cases) {
        // The expected line is the same for all changed rows; the whole size and the full time
        // beside it show that the report carries the fresh version.
        const auto expected = c.changed
                                  ? std::vector<reference::Change>{{"CHG|5|32|/r/a|7", c.fresh.Size, c.fresh.MTime}}
                                  : std::vector<reference::Change>{};
        TRecordList stored, fresh;
        stored.Append("/r/a", v, id);
        fresh.Append("/r/a", v, c.fresh);
        std::vector<TChangeRecord> changes;
        FindDeletedAndChanged(stored, fresh, changes);
        FindNew(stored, fresh, changes);
        EXPECT_EQ(reference::Changes(changes), expected) << c.what;

        TDirMap storedDirs, freshDirs;
        // The empty key stands for the root itself, so prefix, key and name give "/r/a" and the
        // same expectation serves both stores.
        storedDirs[""].Append("a", platform::FileInfo{v.Size, v.Attr, v.Time, id});
        freshDirs[""].Append("a", platform::FileInfo{v.Size, v.Attr, v.Time, c.fresh});
        EXPECT_EQ(freshDirs[""].Identity(0), c.fresh) << c.what << ": kept whole per directory";
        std::vector<TChangeRecord> changed, added;
        CompareDirs(storedDirs.begin(), storedDirs.end(), freshDirs, "/r/", changed, added);
        EXPECT_EQ(reference::Changes(changed), expected) << c.what << ", by directory";
        EXPECT_TRUE(added.empty()) << c.what;
    }
}

namespace {

std::string RandomName(std::mt19937& rng)
{
    // These are names inside one directory, so the alphabet has no slash. It is small enough for a
    // random name to hit an existing one now and then.
    static const std::vector<std::string> parts = {"a", "A", "b", "|", ".", "0", "\xC3\xA9", "\xff", "zz"};
    std::string name;
    for (int i = 0, len = 1 + int(rng() % 3); i < len; ++i)
        name += parts[rng() % parts.size()];
    return name;
}

platform::FileInfo RandomInfo(std::mt19937& rng)
{
    const TRecordValues v = RandomValues(rng);
    return platform::FileInfo{v.Size, v.Attr, v.Time, RandomIdentity(rng, v)};
}

// A std::map hands out its names in byte order, so they are appended already sorted and no Sort
// call follows.
TDirFiles Sorted(const std::map<std::string, platform::FileInfo>& files)
{
    TDirFiles dir;
    for (const auto& [name, info] : files)
        dir.Append(name, info);
    return dir;
}

// Renders each entry as text with its whole size, full time and inode, so two directories compare
// as plain lists and a mismatch prints readably. A field that the random data starts to vary has
// to be added here too, or a difference in it goes unnoticed.
std::vector<std::string> Entries(const TDirFiles& dir)
{
    std::vector<std::string> out;
    for (int i = 0; i < dir.Count(); ++i) {
        const platform::FileIdentity id = dir.Identity(i);
        out.push_back(FormatSnapshotRecord(dir.Name(i), dir.Values(i), id.Size) + "|" +
                      std::to_string(id.MTime.Sec) + "." + std::to_string(id.MTime.Nsec) + "|" +
                      std::to_string(id.Inode));
    }
    return out;
}

}  // namespace

// A look at some names of a directory gives what a listing of the whole
// directory gives, so long as every name that changed is among them; names
// that did not change cost nothing but their look.
TEST(Compare, ALookAtTheChangedNamesGivesWhatTheListingGives)
{
    // Each run tries other data; the trace prints the seed with a failure, and putting that number
    // here repeats the run.
    const uint32_t seed = std::random_device()();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    for (int round = 0; round < 300; ++round) {
        std::map<std::string, platform::FileInfo> before, after;
        for (int i = 0, n = int(rng() % 12); i < n; ++i)
            before[RandomName(rng)] = RandomInfo(rng);
        after = before;
        std::set<std::string> names;
        for (int i = 0, n = int(rng() % 6); i < n; ++i) {
            // The emptiness check comes before the modulo, which would otherwise divide by zero.
            // About half the names are taken from the existing files, so deletions and
            // replacements have something to act on.
            const std::string name = rng() % 2 && !before.empty() ? std::next(before.begin(), rng() % before.size())->first
                                                                   : RandomName(rng);
            switch (rng() % 4) {
            case 0: after.erase(name); break;
            case 1: after[name] = RandomInfo(rng); break;  // new, or changed (or the same again)
            case 2: break;                                 // named, unchanged
            // Without the check, indexing the map would create an empty entry, and a missing file
            // would turn into a new one.
            case 3: if (after.contains(name)) after[name].Identity.Inode += 1; break;  // replaced
            }
            names.insert(name);
        }
        // Holds only the names that still exist. A name that is asked about but absent here is how
        // CompareNames learns of a deletion.
        std::map<std::string, platform::FileInfo> looked;
        for (const std::string& name : names)
            if (after.contains(name))
                looked[name] = after[name];

        TDirMap stored, fresh;
        stored["k/"] = Sorted(before);
        fresh["k/"] = Sorted(after);
        std::vector<TChangeRecord> changed, added;
        CompareDirs(stored.begin(), stored.end(), fresh, "/r/", changed, added);
        std::vector<TChangeRecord> namedChanged, namedAdded;
        // The directory's key is already part of the prefix here, whereas CompareDirs gets "/r/"
        // and adds "k/" itself; the reported paths agree only that way. The names come from a set
        // and so are ascending and distinct. The returned list must equal a full listing,
        // including the entries nobody asked about.
        const TDirFiles now = CompareNames(stored["k/"], {names.begin(), names.end()}, Sorted(looked), "/r/k/",
                                           namedChanged, namedAdded);
        ASSERT_EQ(Entries(now), Entries(fresh["k/"])) << "round " << round;
        ASSERT_TRUE(namedChanged == changed) << "round " << round;
        ASSERT_TRUE(namedAdded == added) << "round " << round;
    }
}

// Rights and owners are part of a file's version; where both sides hold the
// content's hash, the bytes decide instead of the times and the inode, but
// never over a change of rights.
TEST(Compare, RightsOwnersAndContentHashes)
{
    const TRecordValues v{5, 32, 7};
    const platform::FileIdentity id{5, {1'700'000'000, 100'000'000}, 42, 0100644, 0, 0};
    const platform::FileTime later{id.MTime.Sec + 3, 0};
    const std::optional<uint64_t> h = 0x1234, other = 0x4321, none;
    // Copies the base identity and alters the copy, so each row below names just the fields in
    // which it differs.
    auto with = [&](auto change) {
        platform::FileIdentity i = id;
        change(i);
        return i;
    };
    // A hash counts only when both sides have one: then equal bytes excuse a new time or inode,
    // and different bytes are a change even under the same time. With one hash missing, the time
    // decides again. A stored mode of 0 means the rights were not known, so learning them is no
    // change.
    struct Case {
        const char* what;
        platform::FileIdentity stored, fresh;
        std::optional<uint64_t> storedHash, freshHash;
        bool changed;
        // Only the row that takes away write permission sets this, to 33, because the read-only
        // bit shows in the attributes as well as in the mode.
        int32_t freshAttr = 32;
    } cases[] = {
        {"chmod 600", id, with([](auto& i) { i.Mode = 0100600; }), none, none, true},
        {"chmod u+s", id, with([](auto& i) { i.Mode = 0104644; }), none, none, true},
        {"chown", id, with([](auto& i) { i.Uid = 1000; }), none, none, true},
        {"chgrp", id, with([](auto& i) { i.Gid = 100; }), none, none, true},
        {"rights unknown before", with([](auto& i) { i.Mode = 0; }), with([](auto& i) { i.Mode = 0100600; }), none,
         none, false},
        {"touch", id, with([&](auto& i) { i.MTime = later; }), none, none, true},
        {"touch, the same bytes", id, with([&](auto& i) { i.MTime = later; }), h, h, false},
        {"a new inode, the same bytes", id, with([&](auto& i) { i.Inode = 43; i.MTime = later; }), h, h, false},
        {"a real edit of the same size", id, with([&](auto& i) { i.MTime = later; }), h, other, true},
        {"the bytes changed under the same time", id, id, h, other, true},
        {"the same bytes, chmod 600", id, with([&](auto& i) { i.MTime = later; i.Mode = 0100600; }), h, h, true},
        {"the same bytes, chmod a-w", id, with([&](auto& i) { i.Mode = 0100444; }), h, h, true, 33},
        {"no hash before", id, with([&](auto& i) { i.MTime = later; }), none, h, true},
        {"not read now", id, with([&](auto& i) { i.MTime = later; }), h, none, true},
        {"unchanged", id, id, h, h, false},
    };
    for (const Case& c : cases) {
        TDirMap storedDirs, freshDirs;
        storedDirs[""].Append("a", platform::FileInfo{v.Size, v.Attr, v.Time, c.stored, 0, c.storedHash});
        freshDirs[""].Append("a", platform::FileInfo{v.Size, c.freshAttr, v.Time, c.fresh, 0, c.freshHash});
        // Identity and hash are read back before the comparison, so a store that loses part of
        // them fails here under its own message.
        EXPECT_EQ(freshDirs[""].Identity(0), c.fresh) << c.what;
        EXPECT_EQ(freshDirs[""].Content(0), c.freshHash) << c.what;
        std::vector<TChangeRecord> changed, added;
        CompareDirs(storedDirs.begin(), storedDirs.end(), freshDirs, "/r/", changed, added);
        EXPECT_EQ(changed.size(), c.changed ? 1u : 0u) << c.what;
        // The size check above does not stop the test when it fails, so the first element may be
        // read only after this one.
        if (!changed.empty()) {
            EXPECT_EQ(changed[0].Identity, c.fresh) << c.what;
            EXPECT_EQ(changed[0].Content, c.freshHash) << c.what;
        }
    }
}
