// A directory of the watched tree replaced by a link to one outside it,
// between the look that listed it and the cycle's: nothing outside is ever
// looked at through the link, its ignore files included.

#include "platform/files/filerecord.h"
#include "tests/common/faults/faults.h"
#include "testutil.h"
#include "watcher/engine.h"
#include "watcher/ignorerules.h"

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

// The ignore files of a directory, those the watcher finds and one the user
// named, are looked at as the walk looks at the directory: never through a
// link that replaced it, neither when first read nor when a cycle asks
// whether they changed.
TEST(SwappedDirectory, ItsIgnoreFilesAreNeverReadThroughTheLink)
{
    enum TWhen { wBeforeTheRead, wAfterTheRead, wBetweenOpenAndStatus };
    struct Case {
        const char* name;
        TWhen when;
        const char* to;  // what the link leads to
        std::vector<std::string> changed;  // what the cycle after the swap is told
        std::set<std::string> ignored;  // of those below, after that
    } cases[] = {
        {"before the first read", wBeforeTheRead, "outside", {}, {}},
        // The very files it held: only the swap itself tells the change.
        {"after the read, to the directory moved", wAfterTheRead, "moved", {"sub/"}, {}},
        // The directory open then is the one whose files are read.
        {"between the open and the status", wBetweenOpenAndStatus, "outside", {}, {"sub/a.c", "sub/a.o"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::TempTree t;
        t.MakeDir("root/.git");
        t.Write("root/sub/.gitignore", "*.o\n");
        t.Write("root/sub/named", "*.c\n");
        t.Write("outside/.gitignore", "*.tmp\n");
        t.Write("outside/named", "*.h\n");
        const auto swap = [&] {
            fs::rename(t.Abs("root/sub"), t.Abs("moved"));
            fs::create_directory_symlink(t.Abs(c.to), t.Abs("root/sub"));
        };
        const auto clear = qScopeGuard([] { platform::ClearReadFaultsForTesting(); });

        // A directory now a link is gone, as a scan sees it: nothing to tell.
        testutil::LoggedWarnings logged;
        TIgnoreRules rules(t.Abs("root"));
        rules.ReadGitFiles();
        ASSERT_EQ(rules.AddFile(t.Abs("root/sub/named")), 0);
        const auto ignored = [&] {
            std::set<std::string> out;
            for (const std::string name : {"sub/a.o", "sub/a.c", "sub/a.tmp", "sub/a.h"})
                if (rules.Ignored(name, false))
                    out.insert(name);
            return out;
        };
        std::atomic<bool> swapped{false};
        std::vector<std::string> changed;
        switch (c.when) {
        case wBeforeTheRead:
            swap();
            break;
        case wAfterTheRead:
            ASSERT_EQ(ignored(), (std::set<std::string>{"sub/a.c", "sub/a.o"}));
            swap();
            changed = rules.Changed({"sub/"}, {});
            break;
        case wBetweenOpenAndStatus:
            // The file read last there; the root has one of the others.
            platform::BeforeStatForTesting("named", [&] {
                if (!swapped.exchange(true))
                    swap();
            });
            break;
        }
        EXPECT_EQ(changed, c.changed);
        EXPECT_EQ(ignored(), c.ignored);
        EXPECT_EQ(swapped.load(), c.when == wBetweenOpenAndStatus);
        EXPECT_TRUE(fs::is_symlink(t.Abs("root/sub")));
        EXPECT_EQ(logged.Texts(), std::vector<std::string>{});
    }
}
