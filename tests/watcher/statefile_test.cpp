#include "tests/common/watcher/oldstate.h"
#include "tests/common/watcher/recordlist.h"
#include "watcher/statefile.h"

#include "watcher/compare.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

platform::FileInfo Info(uint64_t size, int64_t sec, uint32_t nsec, uint64_t inode, int32_t attr, int32_t time)
{
    platform::FileInfo info;
    info.Size = static_cast<int32_t>(static_cast<uint32_t>(size));
    info.Attr = attr;
    info.Time = time;
    info.Identity = {size, {sec, nsec}, inode};
    return info;
}

// A tree with what the format must carry: sizes past 32 bits, times before
// 1970, names sharing beginnings and not, an empty directory, and a
// directory larger than one record.
TDirMap SampleTree()
{
    TDirMap dirs;
    TDirFiles& root = dirs[""];
    root.Append("a", Info(0, 0, 0, 2, 32, 0));
    root.Append("a|b", Info(5ull << 32, -86400 * 400, 999'999'999, 1ull << 60, 33, -5));
    root.Append("b\xff", Info(7, 1'700'000'000, 1, 3, 1024, INT32_MAX));
    dirs["empty/"];
    TDirFiles& big = dirs["sub/deep/"];
    for (int i = 0; i < 9000; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "file%05d", i);
        big.Append(name, Info(i, 1'700'000'000 + i % 7, i, 1000 - i, 32, INT32_MIN + i));
    }
    return dirs;
}

std::string Records(const TDirMap& dirs)
{
    TRecordList list;
    FlattenDirs(dirs, "/r/", list);
    std::string out;
    for (int i = 0; i < list.Count(); ++i) {
        const platform::FileIdentity id = list.Identity(i);
        out += FormatSnapshotRecord(list.Path(i), list.Values(i), id.Size) + "|" + std::to_string(id.MTime.Sec) +
               "." + std::to_string(id.MTime.Nsec) + "|" + std::to_string(id.Inode) + "\n";
    }
    return out;
}

std::string SampleFile()
{
    return EncodeState("settings", {EncodeStateTree("/r/", 42, SampleTree()), EncodeStateTree("/s/", 7, {})});
}

// The offsets where a block ends: after the magic and version, then after
// each block.
std::vector<size_t> BlockEnds(const std::string& file)
{
    std::vector<size_t> ends{12};
    for (size_t at = 12; at < file.size();) {
        uint32_t length = 0;
        for (int i = 0; i < 4; ++i)
            length |= uint32_t(static_cast<unsigned char>(file[at + 4 + i])) << (8 * i);
        at += 12 + length;
        ends.push_back(at);
    }
    return ends;
}

}  // namespace

TEST(StateFile, ReadsBackWhatItWrote)
{
    TSavedState state;
    std::string why;
    ASSERT_TRUE(DecodeState(SampleFile(), state, why)) << why;
    EXPECT_EQ(state.Settings, "settings");
    ASSERT_EQ(state.Trees.size(), 2u);
    EXPECT_EQ(state.Trees[0].Root, "/r/");
    EXPECT_EQ(state.Trees[0].FileSystem, 42u);
    EXPECT_EQ(Records(state.Trees[0].Dirs), Records(SampleTree()));
    EXPECT_EQ(state.Trees[0].Dirs.size(), 3u);  // the empty directory kept
    EXPECT_EQ(state.Trees[1].Root, "/s/");
    EXPECT_TRUE(state.Trees[1].Dirs.empty());
}

// A large tree is encoded in parts on several threads: read back whole and
// in order, wherever the parts were cut (between directories, before an
// empty one, after one larger than a part).
TEST(StateFile, ALargeTreeReadsBackWhole)
{
    for (const int largest : {0, 90'000, 400'000}) {
        SCOPED_TRACE(largest);
        TDirMap dirs;
        uint64_t inode = 1;
        for (int d = 0; d < 300; ++d) {
            char key[16];
            std::snprintf(key, sizeof key, "d%03d/", d);
            TDirFiles& files = dirs[key];
            const int count = d == 150 ? 0 : d == 151 ? largest : 500;
            for (int i = 0; i < count; ++i) {
                char name[16];
                std::snprintf(name, sizeof name, "f%06d", i);
                files.Append(name, Info(i, 1'700'000'000 + i, i, inode++, 32, i));
            }
        }
        TSavedState state;
        std::string why;
        ASSERT_TRUE(DecodeState(EncodeState("s", {EncodeStateTree("/r/", 1, dirs, 3)}), state, why)) << why;
        ASSERT_EQ(state.Trees.size(), 1u);
        EXPECT_EQ(state.Trees[0].Dirs.size(), dirs.size());
        EXPECT_EQ(Records(state.Trees[0].Dirs), Records(dirs));
    }
}

// Whatever is cut off or altered, the file is refused whole, with a reason.
TEST(StateFile, RefusesEveryTruncationAndEveryFlippedBit)
{
    const std::string file = SampleFile();
    const std::vector<size_t> ends = BlockEnds(file);
    EXPECT_GT(ends.size(), 5u);  // several DIRS blocks
    EXPECT_EQ(ends.back(), file.size());
    for (size_t n = 0; n < file.size(); ++n) {
        TSavedState state;
        std::string why;
        ASSERT_FALSE(DecodeState(std::string_view(file).substr(0, n), state, why)) << n;
        EXPECT_FALSE(why.empty());
        EXPECT_TRUE(state.Trees.empty());
    }
    // Every bit of a small file; a stride of the large one.
    const std::string small = EncodeState("s", {EncodeStateTree("/r/", 1, [] {
                                                    TDirMap d;
                                                    d[""].Append("x", Info(1, 2, 3, 4, 32, 5));
                                                    return d;
                                                }())});
    for (const std::string* f : {&small, &file})
        for (size_t bit = 0; bit < f->size() * 8; bit += f == &small ? 1 : 61) {
            std::string bad = *f;
            bad[bit / 8] = static_cast<char>(bad[bit / 8] ^ (1 << (bit % 8)));
            TSavedState state;
            std::string why;
            ASSERT_FALSE(DecodeState(bad, state, why)) << bit;
        }
}

TEST(StateFile, SaysWhy)
{
    std::string file = SampleFile();
    struct Case {
        std::string Bytes;
        std::string Why;
    };
    std::string version = file;
    version[8] = 4;
    // A file of the first version, which appended nothing, ends at its end.
    TSavedState read;
    std::string readWhy;
    ASSERT_TRUE(DecodeState(file, read, readWhy)) << readWhy;
    std::string trailing = EncodeVersion2(read) + "x";
    trailing[8] = 1;
    const Case cases[] = {
        {file.substr(0, BlockEnds(file)[3]), "it is truncated"},
        {version, "its format version is 4, this program reads version 3"},
        {"not a state file at all", "it is not a state file"},
        {"SNTR", "it is truncated"},
        {trailing, "it goes on past its end"},
    };
    for (const Case& c : cases) {
        TSavedState state;
        std::string why;
        EXPECT_FALSE(DecodeState(c.Bytes, state, why));
        EXPECT_EQ(why, c.Why);
    }
    std::string flipped = file;
    flipped[BlockEnds(file)[2] + 20] ^= 0x10;
    TSavedState state;
    std::string why;
    EXPECT_FALSE(DecodeState(flipped, state, why));
    EXPECT_EQ(why, "the block at byte " + std::to_string(BlockEnds(file)[2]) + " fails its checksum");
}

// Checksums right, content wrong: what the writer never makes is refused.
// Names that would lead anywhere but below the root are refused, in the
// trees and in the cycles appended after them.
TEST(StateFile, RefusesWellSealedNonsense)
{
    TDirMap unordered;
    unordered[""].Append("b", Info(1, 1, 1, 1, 32, 1));
    unordered[""].Append("a", Info(1, 1, 1, 1, 32, 1));  // not sorted
    std::vector<TDirMap> trees{unordered};
    for (const std::string key : {"noslash", "../", "./", "a/../", "a/./", "a//", "/a/", "../../etc/"}) {
        trees.emplace_back();
        trees.back()[key].Append("a", Info(1, 1, 1, 1, 32, 1));
    }
    for (const std::string name : {"a/b", ".", ".."}) {
        trees.emplace_back();
        trees.back()[""].Append(name, Info(1, 1, 1, 1, 32, 1));
    }
    for (const TDirMap& dirs : trees) {
        SCOPED_TRACE(dirs.begin()->first + "|" + std::string(dirs.begin()->second.Name(0)));
        TSavedState state;
        std::string why;
        EXPECT_FALSE(DecodeState(EncodeState("s", {EncodeStateTree("/r/", 1, dirs)}), state, why));
        EXPECT_FALSE(why.empty());
        TStateEdit edit{TStateEdit::ekNew, dirs.begin()->first, std::string(dirs.begin()->second.Name(0)),
                        Info(1, 1, 1, 1, 32, 1)};
        if (dirs.begin()->first.empty() && edit.Name == "b")
            continue;  // the unordered tree: its edit is fine
        const std::string appended = EncodeState("s", {EncodeStateTree("/r/", 1, {})}) + EncodeStateCycle(0, 1, {edit});
        EXPECT_FALSE(DecodeState(appended, state, why));
        EXPECT_EQ(why.substr(0, 20), "a cycle is malformed");
    }
}

namespace {

TStateEdit Edit(TStateEdit::TKind kind, std::string key, std::string name, uint64_t size = 0)
{
    return {kind, std::move(key), std::move(name),
            kind == TStateEdit::ekDeleted ? platform::FileInfo{} : Info(size, 1'700'000'000, 5, 100 + size, 32, 9)};
}

std::vector<std::string> Described(const std::vector<TStateEdit>& edits)
{
    std::vector<std::string> out;
    for (const TStateEdit& e : edits)
        out.push_back(std::to_string(e.Kind) + " " + e.Key + e.Name + " " + std::to_string(e.Info.Identity.Size) + " " +
                      std::to_string(e.Info.Identity.Inode) + " " + std::to_string(e.Info.Time));
    return out;
}

}  // namespace

// Cycles appended after the trees are applied in their order; those after
// the last TOLD come back as unreported. An append a crash cut short is
// the file's end: every cut in it reads as the blocks whole before it.
TEST(StateFile, AppendedCyclesApplyAndATornLastOneIsDropped)
{
    // The sample's first files: every cut is read whole.
    TDirMap base;
    for (const auto& [key, dir] : SampleTree())
        for (int i = 0; i < std::min(dir.Count(), 10); ++i)
            base[key].AppendFrom(dir, i);
    const std::string whole = EncodeState("s", {EncodeStateTree("/r/", 1, base), EncodeStateTree("/s/", 7, {})});
    const std::vector<TStateEdit> first{Edit(TStateEdit::ekDeleted, "", "a"), Edit(TStateEdit::ekNew, "new/dir/", "x", 3),
                                        Edit(TStateEdit::ekChanged, "sub/deep/", "file00007", 4)};
    const std::vector<TStateEdit> second{Edit(TStateEdit::ekNew, "", "a", 8), Edit(TStateEdit::ekDeleted, "new/dir/", "x")};
    const std::vector<TStateEdit> other{Edit(TStateEdit::ekNew, "", "o", 1)};
    const std::string c1 = EncodeStateCycle(0, 1, first), t1 = EncodeStateTold(1);
    const std::string c2 = EncodeStateCycle(0, 2, second), c3 = EncodeStateCycle(1, 3, other);
    const std::string file = whole + c1 + t1 + c2 + c3;

    TSavedState state;
    std::string why;
    uint64_t last = 0, told = 0;
    ASSERT_TRUE(DecodeState(file, state, why, &last, &told)) << why;
    EXPECT_EQ(last, 3u);
    EXPECT_EQ(told, 1u);
    TDirMap expected = base;
    ApplyStateEdits(expected, first);
    ApplyStateEdits(expected, second);
    EXPECT_EQ(Records(state.Trees[0].Dirs), Records(expected));
    EXPECT_EQ(state.Trees[0].Dirs.at("").Identity(0).Size, 8u);  // "a" again
    EXPECT_EQ(Described(state.Trees[0].Unreported), Described(second));
    EXPECT_EQ(Described(state.Trees[1].Unreported), Described(other));

    // Cut anywhere after the trees: the whole blocks before the cut hold.
    const std::vector<std::pair<size_t, std::string>> marks{
        {whole.size(), Records(base)},
        {whole.size() + c1.size() + t1.size(), [&] {
             TDirMap d = base;
             ApplyStateEdits(d, first);
             return Records(d);
         }()},
        {file.size() - c3.size(), Records(expected)}};
    for (size_t n = whole.size(); n < file.size(); ++n) {
        TSavedState cut;
        ASSERT_TRUE(DecodeState(std::string_view(file).substr(0, n), cut, why)) << n << ": " << why;
        const auto mark = std::prev(std::upper_bound(marks.begin(), marks.end(), n,
                                                     [](size_t v, const auto& m) { return v < m.first; }));
        if (n < whole.size() + c1.size() || n >= whole.size() + c1.size() + t1.size()) {
            EXPECT_EQ(Records(cut.Trees[0].Dirs), mark->second) << n;
        }
    }
    // A cycle of a tree the file does not hold, or numbered backwards.
    for (const std::string& bad : {whole + EncodeStateCycle(2, 1, other), whole + c2 + c1}) {
        EXPECT_FALSE(DecodeState(bad, state, why));
        EXPECT_EQ(why.substr(0, 20), "a cycle is malformed");
    }
}

// The edits against a plain map of paths, on random ones.
TEST(StateFile, EditsApplyAsToAMapOfPaths)
{
    std::mt19937 random(7);
    TDirMap dirs;
    std::map<std::string, uint64_t> reference;
    for (int round = 0; round < 200; ++round) {
        std::vector<TStateEdit> edits;
        for (int i = 0, n = 1 + int(random() % 20); i < n; ++i) {
            const std::string key = random() % 3 == 0 ? "" : "d" + std::to_string(random() % 4) + "/";
            const std::string name = "f" + std::to_string(random() % 10);
            const bool deleted = random() % 3 == 0;
            const uint64_t size = random() % 1000;
            edits.push_back(Edit(deleted ? TStateEdit::ekDeleted : TStateEdit::ekNew, key, name, size));
            if (deleted)
                reference.erase(key + name);
            else
                reference[key + name] = size;
        }
        ApplyStateEdits(dirs, edits);
        std::map<std::string, uint64_t> got;
        ForEachFile(dirs, [&](std::string_view key, const TDirFiles& dir, int i) {
            got[std::string(key) + std::string(dir.Name(i))] = dir.Identity(i).Size;
        });
        ASSERT_EQ(got, reference) << round;
    }
}

// Marked files differ from any real one: a comparison with what is there
// reports each, a change where the file is, a deletion where it is not.
TEST(StateFile, MarkedFilesAreReportedAgain)
{
    TDirMap stored = SampleTree();
    TDirMap fresh = SampleTree();
    MarkUnreported(stored, {Edit(TStateEdit::ekChanged, "", "a"), Edit(TStateEdit::ekDeleted, "", "gone"),
                            Edit(TStateEdit::ekNew, "sub/deep/", "file00003")});
    std::vector<TChangeRecord> changed, added;
    CompareDirs(stored.begin(), stored.end(), fresh, "/r/", changed, added);
    std::vector<std::string> got;
    for (const TChangeRecord& r : changed)
        got.push_back(std::string(ChangeKind(r.Reason)) + " " + r.Path);
    EXPECT_EQ(got, (std::vector<std::string>{"CHG /r/a", "DEL /r/gone", "CHG /r/sub/deep/file00003"}));
    EXPECT_TRUE(added.empty());
    // Told as new where asked, among the new files in the order of paths.
    std::vector<TChangeRecord> records = changed;
    records.push_back({neNew, "/r/b", {}, 0, {}});
    records.push_back({neNew, "/r/z", {}, 0, {}});
    ReportAsNew(records, "/r/", {"sub/deep/file00003", "gone"});
    got.clear();
    for (const TChangeRecord& r : records)
        got.push_back(std::string(ChangeKind(r.Reason)) + " " + r.Path);
    EXPECT_EQ(got, (std::vector<std::string>{"CHG /r/a", "DEL /r/gone", "NEW /r/b", "NEW /r/sub/deep/file00003",
                                             "NEW /r/z"}));
}

TEST(StateFile, Crc32IsZipsCrc)
{
    EXPECT_EQ(StateCrc32("123456789"), 0xCBF43926u);
}

// Version 3 keeps each file's rights, owners and content hash, in the trees
// and in the cycles; a version 2 file is read with its rights unknown (mode
// 0), which a comparison takes as the same as any.
TEST(StateFile, KeepsRightsOwnersAndHashesAndReadsVersion2)
{
    auto file = [](uint32_t mode, uint32_t uid, uint32_t gid, std::optional<uint64_t> hash) {
        platform::FileInfo info = Info(3, 1'700'000'000, 5, 9, 32, 7);
        info.Identity.Mode = mode;
        info.Identity.Uid = uid;
        info.Identity.Gid = gid;
        info.Content = hash;
        return info;
    };
    TDirMap dirs;
    dirs[""].Append("a", file(0100644, 0, 0, 0xfedcba9876543210ull));
    dirs[""].Append("b", file(0104755, 1000, 100, std::nullopt));
    dirs[""].Append("c", file(0100600, UINT32_MAX - 1, 5, 0));
    dirs["d/"].Append("e", file(0140777, 7, 7, std::nullopt));
    std::string bytes = EncodeState("s", {EncodeStateTree("/r/", 1, dirs)});
    TStateEdit edit{TStateEdit::ekChanged, "d/", "e", file(0100400, 1, 2, 42)};
    bytes += EncodeStateCycle(0, 1, {edit}) + EncodeStateTold(1);
    TSavedState state;
    std::string why;
    ASSERT_TRUE(DecodeState(bytes, state, why)) << why;
    const TDirMap& got = state.Trees.at(0).Dirs;
    ApplyStateEdits(dirs, {edit});
    ASSERT_EQ(got.size(), dirs.size());
    for (const auto& [key, files] : dirs)
        for (int i = 0; i < files.Count(); ++i) {
            SCOPED_TRACE(key + std::string(files.Name(i)));
            EXPECT_EQ(got.at(key).Identity(i), files.Identity(i));
            EXPECT_EQ(got.at(key).Content(i), files.Content(i));
        }

    const std::string old = EncodeVersion2(state);
    TSavedState older;
    ASSERT_TRUE(DecodeState(old, older, why)) << why;
    const TDirFiles& a = older.Trees.at(0).Dirs.at("");
    EXPECT_EQ(a.Identity(0).Mode, 0u);
    EXPECT_EQ(a.Content(0), std::nullopt);
    EXPECT_EQ(a.Identity(0).Size, 3u);
    std::vector<TChangeRecord> changed, added;
    CompareDirs(older.Trees[0].Dirs.begin(), older.Trees[0].Dirs.end(), got, "/r/", changed, added);
    EXPECT_TRUE(changed.empty() && added.empty()) << "unknown rights are learnt, not reported";
}
