#include "reference.h"
#include "watcher/compare.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

namespace {

// Paths drawn from a small alphabet that holds the awkward bytes: '|', '/',
// '.', letters differing in case, UTF-8 and invalid bytes, a line break.
std::string RandomPath(std::mt19937& rng)
{
    static const std::vector<std::string> parts = {"a", "A", "b", "B", "|", ".", "0", "9", "\xC3\xA9", "\xff",
                                                   "\n", "a|1", "zz"};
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
    static const int32_t sizes[] = {0, 1, -1, INT32_MAX, INT32_MIN, 42};
    return TRecordValues{sizes[rng() % 6], int32_t(rng() % 3 == 0 ? 0x21 : 0x20), int32_t(rng() % 4)};
}

TRecordList ToList(const reference::List& ref)
{
    TRecordList list;
    for (const auto& line : ref.Lines)
        list.Append(reference::PathOf(line), reference::ValuesOf(line));
    return list;
}

}  // namespace

// The merge must give exactly what the one-record-at-a-time comparison gives:
// the same change records in the same order, and the stored list brought to
// the same lines.
TEST(Compare, MatchesTheNaiveReferenceOnRandomLists)
{
    std::mt19937 rng(20261215);
    for (int round = 0; round < 400; ++round) {
        const int size = int(rng() % 60);
        std::set<std::string> paths;
        while (int(paths.size()) < size)
            paths.insert(RandomPath(rng));

        reference::List stored, fresh;
        const int pDelete = int(rng() % 100), pChange = int(rng() % 100);
        for (const auto& p : paths) {
            const TRecordValues v = RandomValues(rng);
            stored.Add(FormatSnapshotRecord(p, v));
            const int roll = int(rng() % 100);
            if (roll < pDelete / 3)
                continue;
            fresh.Add(FormatSnapshotRecord(p, roll < pChange / 2 ? RandomValues(rng) : v));
        }
        // A scan never holds a path twice.
        const int added = int(rng() % 20);
        for (int i = 0; i < added; ++i)
            if (const std::string p = RandomPath(rng); paths.insert(p).second)
                fresh.Add(FormatSnapshotRecord(p, RandomValues(rng)));

        const TRecordList storedList = ToList(stored), freshList = ToList(fresh);
        std::vector<TChangeRecord> changes;
        FindDeletedAndChanged(storedList, freshList, changes, nullptr);
        FindNew(storedList, freshList, changes, nullptr);

        reference::List expectedStored = stored;
        const auto expected = reference::Compare(expectedStored, fresh);
        ASSERT_EQ(reference::Texts(changes), expected) << "round " << round;
        ASSERT_EQ(expectedStored.Lines, fresh.Lines) << "after a cycle the snapshot is the fresh scan";
    }
}

TEST(Compare, OrderOfReports)
{
    reference::List stored, fresh;
    for (const char* p : {"/r/b", "/r/d", "/r/f", "/r/h"})
        stored.Add(std::string(p) + "|1|32|5");
    for (const char* p : {"/r/a", "/r/d", "/r/e", "/r/h", "/r/z"})
        fresh.Add(std::string(p) + (std::string(p) == "/r/h" ? "|2|32|6" : "|1|32|5"));
    std::vector<TChangeRecord> changes;
    FindDeletedAndChanged(ToList(stored), ToList(fresh), changes, nullptr);
    FindNew(ToList(stored), ToList(fresh), changes, nullptr);
    EXPECT_EQ(reference::Texts(changes), (std::vector<std::string>{"DEL|0|0|/r/b|0", "DEL|0|0|/r/f|0", "CHG|2|32|/r/h|6",
                                                 "NEW|1|32|/r/a|5", "NEW|1|32|/r/e|5", "NEW|1|32|/r/z|5"}));
}

TEST(Compare, FindRecordWalksForwardAndStopsWhereAMissWouldStand)
{
    TRecordList list;
    for (const char* p : {"/r/a", "/r/c", "/r/e"})
        list.Append(p, TRecordValues{1, 2, 3});
    int cursor = 0;
    TRecordValues v;
    EXPECT_EQ(FindRecord("/r/c", list, cursor, v), 1);
    EXPECT_EQ(cursor, 1);
    EXPECT_EQ(v, (TRecordValues{1, 2, 3}));
    EXPECT_EQ(FindRecord("/r/c", list, cursor, v), 1) << "the previous hit is examined again";
    EXPECT_EQ(FindRecord("/r/d", list, cursor, v), -1);
    EXPECT_EQ(cursor, 2);
    EXPECT_EQ(FindRecord("/r/a", list, cursor, v), -1) << "never goes back";
    EXPECT_EQ(FindRecord("/r/z", list, cursor, v), -1);
    EXPECT_EQ(FindRecord("/r/e", list, cursor, v), -1) << "past the end";
    TRecordList empty;
    cursor = 0;
    EXPECT_EQ(FindRecord("/r/a", empty, cursor, v), -1);
}
