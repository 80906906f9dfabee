// A directory of the watched tree replaced by a link to one outside it,
// between the look that listed it and the cycle's: nothing outside is ever
// looked at through the link.

#include "platform/files/filerecord.h"
#include "testutil.h"
#include "watcher/engine.h"

#include <QScopeGuard>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// What one piece of the engine's work found: "KIND path size", the path
// relative to `root`.
std::set<std::string> Changes(const TCycleOutcome& outcome, const std::string& root)
{
    std::set<std::string> out;
    for (const TChangeRecord& c : outcome.Changes)
        out.insert(std::string(ChangeKind(c.Reason)) + " " + c.Path.substr(root.size()) + " " +
                   std::to_string(c.WholeSize));
    return out;
}

TCycleOutcome RunCycle(TSnapshotEngine& engine, const TScanSettings& settings, std::vector<TDirtyPart> parts)
{
    std::optional<TCycleOutcome> got;
    engine.Cycle(settings, std::move(parts), false, [&](TCycleOutcome&& o) { got = std::move(o); });
    EXPECT_TRUE(testutil::WaitUntil([&] { return got.has_value(); }));
    return got.value_or(TCycleOutcome{});
}

}  // namespace

// Whether the cycle looks at a directory below the swapped one, at named
// entries there, or at named entries of the swapped one itself (swapped
// between its open and the entry's status), it never reports what is
// outside: the directory's files are deleted, the link is the entry it is.
TEST(SwappedDirectory, IsSeenAsAChangeAndNeverFollowed)
{
    const std::string inside = "1";
    const std::string outsideContent = "from outside";
    const std::string outsideSize = std::to_string(outsideContent.size());
    struct Case {
        const char* name;
        TDirtyPart part;           // relative to the root
        bool whileLooking;         // swapped just before the status of "f", else before the cycle
        std::set<std::string> first;  // the changes of the cycle that looks there
    } cases[] = {
        {"a directory below it", {"sub/deep/", false}, false, {"DEL sub/deep/f 0"}},
        {"named entries below it", {"sub/deep/", false, {"f"}}, false, {"DEL sub/deep/f 0"}},
        // The directory open then, gone now, holds the file unchanged.
        {"its own named entries", {"sub/", false, {"f"}}, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::TempTree t;
        t.Write("root/sub/f", inside);
        t.Write("root/sub/deep/f", inside);
        t.Write("outside/f", outsideContent);
        t.Write("outside/deep/f", outsideContent);
        const std::string root = t.Abs("root") + "/";
        const std::string link = t.Abs("outside");
        const auto swap = [&] {
            fs::rename(t.Abs("root/sub"), t.Abs("moved"));
            fs::create_directory_symlink(link, t.Abs("root/sub"));
        };
        const auto clear = qScopeGuard([] { platform::ClearReadFaultsForTesting(); });

        const TScanSettings settings{t.Abs("root"), "", true};
        TSnapshotEngine engine;
        bool loaded = false;
        engine.Load(settings, [&](TCycleOutcome&&) { loaded = true; });
        ASSERT_TRUE(testutil::WaitUntil([&] { return loaded; }));

        std::atomic<bool> swapped{false};
        if (c.whileLooking)
            platform::BeforeStatForTesting("f", [&] {
                if (!swapped.exchange(true))
                    swap();
            });
        else
            swap();
        TDirtyPart part = c.part;
        part.Prefix = root + part.Prefix;
        const TCycleOutcome first = RunCycle(engine, settings, {part});
        ASSERT_TRUE(fs::is_symlink(t.Abs("root/sub")));
        platform::ClearReadFaultsForTesting();
        EXPECT_EQ(Changes(first, root), c.first);
        EXPECT_TRUE(first.Unreadable.empty());

        // Then as the events of the swap have it looked at.
        const TCycleOutcome then = RunCycle(engine, settings, {TDirtyPart{root, false}, TDirtyPart{root + "sub/", true}});
        std::set<std::string> all = Changes(first, root);
        all.merge(Changes(then, root));
        EXPECT_EQ(all, (std::set<std::string>{"DEL sub/deep/f 0", "DEL sub/f 0",
                                              "NEW sub " + std::to_string(link.size())}));
        for (const std::string& change : all)
            EXPECT_FALSE(change.ends_with(" " + outsideSize)) << change;
    }
}
