// The one writer of files replaced whole: the hive's and the state's.

#include "platform/runtime/atomicfile.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <cstring>
#include <iterator>

namespace fs = std::filesystem;
using platform::AtomicFile;
using platform::FileError;

namespace {

std::string Content(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

size_t EntriesIn(const std::string& dir)
{
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

}  // namespace

// The file holds the old content or the new, whole; nothing is left beside
// it, whether the write is committed, dropped or fails.
TEST(AtomicFile, ReplacesWholeOrNotAtAllAndLeavesNothingBeside)
{
    testutil::TempTree t;
    const std::string path = t.Abs("file");
    t.Write("file", "old");
    for (const std::string& temporary : {std::string(), path + ".tmp"}) {
        SCOPED_TRACE(temporary.empty() ? "a name of its own" : "a given name");
        {
            AtomicFile out;
            FileError error;
            ASSERT_TRUE(out.Begin(path, error, temporary)) << error.Text();
            ASSERT_TRUE(out.Write("new ", error));
            EXPECT_EQ(Content(path), "old");
            EXPECT_EQ(EntriesIn(t.Path()), 2u);
        }  // dropped
        EXPECT_EQ(Content(path), "old");
        EXPECT_EQ(EntriesIn(t.Path()), 1u);

        AtomicFile out;
        FileError error;
        ASSERT_TRUE(out.Begin(path, error, temporary));
        ASSERT_TRUE(out.Write("new", error) && out.Sync(error) && out.Commit(error)) << error.Text();
        EXPECT_EQ(Content(path), "new");
        EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(EntriesIn(t.Path()), 1u);
        t.Write("file", "old");
    }
    // A rename that fails (a directory in the way) says the call and path.
    t.MakeDir("dir/sub");
    AtomicFile out;
    FileError error;
    ASSERT_TRUE(out.Begin(t.Abs("dir"), error));
    EXPECT_FALSE(out.Write("x", error) && out.Commit(error));
    EXPECT_EQ(error.Text(), "rename " + t.Abs("dir") + ": " + std::strerror(error.Errno));
    out = AtomicFile();
    EXPECT_EQ(EntriesIn(t.Path()), 2u);  // file and dir
}
