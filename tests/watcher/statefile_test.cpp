#include "watcher/statefile.h"

#include "watcher/recordlist.h"

#include <gtest/gtest.h>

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
    version[8] = 2;
    std::string trailing = file + "x";
    const Case cases[] = {
        {file.substr(0, BlockEnds(file)[3]), "it is truncated"},
        {version, "its format version is 2, this program reads version 1"},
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
TEST(StateFile, RefusesWellSealedNonsense)
{
    TDirMap unordered;
    unordered[""].Append("b", Info(1, 1, 1, 1, 32, 1));
    unordered[""].Append("a", Info(1, 1, 1, 1, 32, 1));  // not sorted
    TDirMap slash;
    slash[""].Append("a/b", Info(1, 1, 1, 1, 32, 1));
    TDirMap key;
    key["noslash"].Append("a", Info(1, 1, 1, 1, 32, 1));
    for (const TDirMap* dirs : {&unordered, &slash, &key}) {
        TSavedState state;
        std::string why;
        EXPECT_FALSE(DecodeState(EncodeState("s", {EncodeStateTree("/r/", 1, *dirs)}), state, why));
        EXPECT_FALSE(why.empty());
    }
}

TEST(StateFile, Crc32IsZipsCrc)
{
    EXPECT_EQ(StateCrc32("123456789"), 0xCBF43926u);
}
