// A cycle that looks at thousands of names of one directory shares them out
// over the engine's threads; what it finds is what a listing finds.

#include "platform/files/filerecord.h"
#include "tests/common/faults/faults.h"
#include "testutil.h"
#include "watcher/engine.h"

#include <QScopeGuard>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

TCycleOutcome RunCycle(TSnapshotEngine& engine, const TScanSettings& settings, std::vector<TDirtyPart> parts)
{
    std::optional<TCycleOutcome> got;
    engine.Cycle(settings, std::move(parts), false, [&](TCycleOutcome&& o) { got = std::move(o); });
    EXPECT_TRUE(testutil::WaitUntil([&] { return got.has_value(); }));
    return got.value_or(TCycleOutcome{});
}

// "KIND path size", in the outcome's order.
std::vector<std::string> Texts(const TCycleOutcome& outcome)
{
    std::vector<std::string> out;
    for (const TChangeRecord& c : outcome.Changes)
        out.push_back(std::string(ChangeKind(c.Reason)) + " " + c.Path + " " + std::to_string(c.WholeSize));
    return out;
}

// Every file the snapshot holds, "dir/name size".
std::vector<std::string> Held(TSnapshotEngine& engine)
{
    std::vector<std::string> out;
    for (const auto& [key, files] : engine.Store().Dirs())
        for (int i = 0; i < files.Count(); ++i)
            out.push_back(key + std::string(files.Name(i)) + " " + std::to_string(files.Identity(i).Size));
    return out;
}

}  // namespace

TEST(EngineCycle, ManyNamesOnThreadsGiveWhatAListingGives)
{
    struct Case {
        const char* name;
        int held;         // files before
        int made;         // new names after
        int deleted;      // of those held
        bool gone;        // names made and deleted again, never seen
        bool failed;      // one status call fails: the listing is tried
    } cases[] = {
        {"more names than it held, made", 100, 5000, 0, false, false},
        {"most of what it held deleted, some rewritten", 5000, 0, 3000, false, false},
        {"names made and gone among them", 200, 3000, 100, true, false},
        {"a status that fails", 200, 3000, 0, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::TempTree t;
        for (int i = 0; i < c.held; ++i)
            t.Write("root/big/f" + std::to_string(i), "x");
        const std::string root = t.Abs("root") + "/";
        const TScanSettings settings{t.Abs("root"), "", true};
        TSnapshotEngine byName, listed;
        for (TSnapshotEngine* engine : {&byName, &listed}) {
            bool loaded = false;
            engine->Load(settings, [&](TCycleOutcome&&) { loaded = true; });
            ASSERT_TRUE(testutil::WaitUntil([&] { return loaded; }));
        }
        TDirtyPart names{root + "big/", false};
        for (int i = 0; i < c.made; ++i) {
            names.Names.push_back("n" + std::to_string(i));
            t.Write("root/big/" + names.Names.back(), std::string(i % 3, 'y'));
        }
        for (int i = 0; i < c.deleted; ++i) {
            names.Names.push_back("f" + std::to_string(i));
            t.Remove("root/big/" + names.Names.back());
        }
        for (int i = c.deleted; i < c.held; i += 7) {
            names.Names.push_back("f" + std::to_string(i));
            std::ofstream(t.Abs("root/big/" + names.Names.back()), std::ios::app) << "more";
        }
        if (c.gone)
            for (int i = 0; i < 2000; ++i)
                names.Names.push_back("gone" + std::to_string(i));
        // A name that is a directory now has no record.
        names.Names.push_back("sub");
        t.Write("root/big/sub/g", "z");
        std::sort(names.Names.begin(), names.Names.end());
        names.Names.erase(std::unique(names.Names.begin(), names.Names.end()), names.Names.end());
        const auto clear = qScopeGuard([] { platform::ClearReadFaultsForTesting(); });
        if (c.failed)
            platform::FailStatForTesting("n1234", EIO);

        TCycleOutcome got = RunCycle(byName, settings, {names});
        if (c.failed) {
            // The listing fails too: the directory is kept as it was, and
            // looked at again once it can be read.
            EXPECT_TRUE(got.Changes.empty());
            EXPECT_EQ(got.Unreadable.size(), 1u);
            platform::ClearReadFaultsForTesting();
            got = RunCycle(byName, settings, {names});
        }
        EXPECT_TRUE(got.Unreadable.empty());
        const TCycleOutcome want = RunCycle(listed, settings, {TDirtyPart{root + "big/", false}});
        EXPECT_EQ(Texts(got), Texts(want));
        EXPECT_EQ(Held(byName), Held(listed));
    }
}
