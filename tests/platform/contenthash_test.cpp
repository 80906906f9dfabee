#include "platform/files/contenthash.h"
#include "platform/runtime/uniquefd.h"
#include "tests/common/faults/faults.h"
#include "testutil.h"

#include <QScopeGuard>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

using namespace platform;

namespace {

FileIdentity Seen(const testutil::TempTree& t, const std::string& name)
{
    FileInfo info;
    EXPECT_TRUE(StatEntry(t.Abs(name), info)) << name;
    return info.Identity;
}

}  // namespace

// What is hashed and what is not: a regular file as its listing saw it,
// and nothing that would block, lead elsewhere, be too large or changed
// since the listing or while it was read.
TEST(ContentHash, WhatIsReadAndWhatIsNot)
{
    testutil::TempTree t;
    const std::string bytes(300'000, 'q');
    t.Write("f", bytes);
    t.Write("empty");
    t.Write("other", "x");
    ASSERT_EQ(::mkfifo(t.Abs("fifo").c_str(), 0644), 0);
    ASSERT_EQ(::symlink("f", t.Abs("link").c_str()), 0);
    const UniqueFd dir(::open(t.Path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir.Valid());

    EXPECT_EQ(HashEntryAt(dir.Get(), "f", Seen(t, "f"), 1 << 20), XXH3_64bits(bytes.data(), bytes.size()));
    EXPECT_EQ(HashEntryAt(dir.Get(), "empty", Seen(t, "empty"), 0), XXH3_64bits("", 0)) << "no larger than the most";
    EXPECT_EQ(HashEntryAt(dir.Get(), "f", Seen(t, "f"), bytes.size() - 1), std::nullopt) << "too large";
    EXPECT_EQ(HashEntryAt(dir.Get(), "fifo", Seen(t, "fifo"), 1 << 20), std::nullopt) << "a FIFO is not waited on";
    EXPECT_EQ(HashEntryAt(dir.Get(), "link", Seen(t, "f"), 1 << 20), std::nullopt) << "a link is not followed";
    EXPECT_EQ(HashEntryAt(dir.Get(), "gone", Seen(t, "f"), 1 << 20), std::nullopt);
    EXPECT_EQ(HashEntryAt(dir.Get(), "other", Seen(t, "f"), 1 << 20), std::nullopt) << "not the file listed";

    // Changed while it was read: grown, or written over in place.
    const FileIdentity seen = Seen(t, "f");
    for (const bool grown : {true, false}) {
        SCOPED_TRACE(grown ? "grown" : "written over");
        const auto clear = qScopeGuard([] { AfterHashForTesting({}); });
        AfterHashForTesting([&](const std::string& name) {
            ASSERT_EQ(name, "f");
            std::fstream f(t.Abs("f"), std::ios::in | std::ios::out | (grown ? std::ios::app : std::ios::openmode{}));
            f << "more";
        });
        EXPECT_EQ(HashEntryAt(dir.Get(), "f", seen, 1 << 20), std::nullopt);
        t.Write("f", bytes);
        const timespec times[2] = {{0, UTIME_OMIT}, {seen.MTime.Sec, seen.MTime.Nsec}};
        ASSERT_EQ(::utimensat(AT_FDCWD, t.Abs("f").c_str(), times, 0), 0);
    }
}

// Root reads whatever the rights say; anyone else is refused a file it may
// not read, which then has no hash.
TEST(ContentHash, AFileThatCannotBeReadHasNone)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "root reads any file";
    testutil::TempTree t;
    t.Write("f", "secret");
    ASSERT_EQ(::chmod(t.Abs("f").c_str(), 0), 0);
    const UniqueFd dir(::open(t.Path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    EXPECT_EQ(HashEntryAt(dir.Get(), "f", Seen(t, "f"), 1 << 20), std::nullopt);
}
