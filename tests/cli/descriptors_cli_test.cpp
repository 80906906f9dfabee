// sentrel-watch short of descriptors: it raises its soft limit to the hard
// one, and where that cannot help it waits for them. Either way it reports
// only what changed, and never a directory it could not read.

#include "testutil.h"
#include "watchprocess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>

namespace {

// The soft and hard limits on descriptors of a running process.
std::pair<std::string, std::string> DescriptorLimits(qint64 pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("Max open files")) {
            std::istringstream fields(line.substr(std::string("Max open files").size()));
            std::string soft, hard;
            fields >> soft >> hard;
            return {soft, hard};
        }
    return {};
}

}  // namespace

TEST(Descriptors, AWatchShortOfThemReportsOnlyWhatChanged)
{
    testutil::TempTree t;
    // 300 files in 111 directories.
    for (int i = 0; i < 10; ++i)
        for (int j = 0; j < 10; ++j)
            for (int k = 0; k < 3; ++k)
                t.Write("d" + std::to_string(i) + "/e" + std::to_string(j) + "/f" + std::to_string(k), "x");
    rlimit now{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
    const rlim_t higher = std::min<rlim_t>(now.rlim_max, 4096);
    ASSERT_GT(higher, 16u);
    struct Case {
        const char* name;
        rlim_t soft, hard;
    } cases[] = {
        {"soft and hard 16: it waits for descriptors", 16, 16},
        {"soft 16 below a higher hard limit: it raises it", 16, higher},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const rlimit limit{c.soft, c.hard};
        WatchProcess w({"--subtree", "--quiet-ms", "100", "--cycles", "1", Arg(t.Path())}, '\n',
                       [limit] { ::setrlimit(RLIMIT_NOFILE, &limit); });
        ASSERT_TRUE(w.WaitForErr(" files)\n")) << w.Err();
        EXPECT_EQ(w.Err(), "sentrel-watch: watching " + t.Path() + " (300 files)\n");
        const std::string hard = std::to_string(c.hard);
        EXPECT_EQ(DescriptorLimits(w.Pid()), std::make_pair(hard, hard));
        t.Write("d3/e4/new", "abc");
        ASSERT_TRUE(w.WaitForLines(1));
        EXPECT_EQ(w.WaitForExit(), 0);
        const auto lines = w.Lines();
        ASSERT_EQ(lines.size(), 1u) << w.Out();
        EXPECT_TRUE(lines[0].starts_with("NEW|3|32|" + t.Path() + "/d3/e4/new|")) << lines[0];
        EXPECT_EQ(w.Err().find("cannot read"), std::string::npos) << w.Err();
        t.Remove("d3/e4/new");
    }
}
