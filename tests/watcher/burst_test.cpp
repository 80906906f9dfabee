// Random bursts of what users do to a tree, watched for real: after each
// burst settles, the events replayed onto the snapshot they started from must
// give exactly a fresh scan. A lost event never converges; an invented one
// breaks the replay at once.

#include "burst.h"
#include "reference.h"
#include "tests/common/watcher/snapshot.h"
#include "testutil.h"
#include "watcher/vofilesnotifier.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sys/stat.h>

namespace fs = std::filesystem;
using testutil::WaitUntil;


TEST(Bursts, EventsReplayedOntoTheSnapshotGiveAFreshScan)
{
    testutil::TempTree t;
    t.MakeDir("root");
    t.MakeDir("outside");
    const std::string root = t.Abs("root");
    TVoFilesNotifier n;
    n.setRefreshFrequency(80);
    n.setWatchSubTree(true);
    n.setSpyMode(smPath);
    n.setPathToSpy(root);

    // The model: path -> record line, as the events say.
    std::map<std::string, std::string> model;
    std::vector<std::string> broken;
    n.setOnNotifyChange([&](TObject*, const std::string& path, int32_t size, int32_t attr, int32_t time,
                            TVoNotifierExplain reason) {
        const bool known = model.contains(path);
        if ((reason == neNew) == known)
            broken.push_back(TChangeRecord{reason, path, TRecordValues{size, attr, time}, 0, {}}.Text());
        if (reason == neDeleted)
            model.erase(path);
        else
            model[path] = FormatSnapshotRecord(path, TRecordValues{size, attr, time});
    });
    auto fresh = [&] {
        reference::List scan;
        reference::Scan(scan, root, true);
        return scan.Lines();
    };
    auto modelLines = [&] {
        std::vector<std::string> out;
        for (const auto& [path, line] : model)
            out.push_back(line);
        return out;
    };

    const uint32_t seed = std::random_device()();
    SCOPED_TRACE("seed " + std::to_string(seed));
    testutil::Burst burst(root, t.Abs("outside"), seed);
    for (int i = 0; i < 20; ++i)
        burst.Step();
    n.setPathToSpy({});
    n.setPathToSpy(root);
    for (const auto& line : SnapshotOf(n).Lines())
        model[reference::PathOf(line)] = line;

    for (int round = 0; round < 15; ++round) {
        SCOPED_TRACE("burst " + std::to_string(round));
        for (int i = 0; i < 12; ++i)
            burst.Step();
        // Settled: no cycle pending, nothing running, and the model agrees
        // with the tree.
        ASSERT_TRUE(WaitUntil([&] { return !n.Busy() && modelLines() == fresh(); }))
            << ::testing::PrintToString(modelLines()) << "\n vs \n" << ::testing::PrintToString(fresh());
        EXPECT_EQ(broken, std::vector<std::string>{}) << "events that contradict what was reported before";
    }
}
