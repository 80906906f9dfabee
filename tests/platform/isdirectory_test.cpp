#include "platform/files/filerecord.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include <filesystem>
#include <string>

// A watch needs a directory it can list; telling what the user named needs
// only its kind. Links are followed, and a path past PATH_MAX is reached.
TEST(IsDirectory, ListableOrOfAnyRights)
{
    testutil::TempTree t;
    t.MakeDir("dir");
    t.MakeDir("locked");
    t.Write("file", "x");
    ASSERT_EQ(::symlink("dir", t.Abs("link").c_str()), 0);
    ASSERT_EQ(::symlink("file", t.Abs("filelink").c_str()), 0);
    // Made through descriptors: no single path reaches the bottom.
    const std::string level(200, 'd');
    std::string deep;
    int fd = ::open(t.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    while (t.Abs(deep).size() <= PATH_MAX) {
        ASSERT_EQ(::mkdirat(fd, level.c_str(), 0700), 0);
        const int next = ::openat(fd, level.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        ASSERT_GE(next, 0);
        fd = next;
        deep += (deep.empty() ? "" : "/") + level;
    }
    ::close(fd);
    std::filesystem::permissions(t.Abs("locked"), std::filesystem::perms::none);
    testutil::WithoutFileRights noRights;

    const struct {
        std::string Path;
        bool Listable, Any;
    } cases[] = {
        {"dir", true, true},
        {"link", true, true},
        {"locked", false, true},
        {"file", false, false},
        {"filelink", false, false},
        {"missing", false, false},
        {"file/below", false, false},
        {deep, true, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::IsDirectory(t.Abs(c.Path)), c.Listable) << c.Path.substr(0, 40);
        EXPECT_EQ(platform::IsDirectory(t.Abs(c.Path), /*Listable=*/false), c.Any) << c.Path.substr(0, 40);
    }
}
