// The state file's own names in a watched tree: left out of the snapshot,
// and (with ignore rules, which the watches follow) of the watches too.

#include "testutil.h"
#include "watcher/ignorerules.h"
#include "watcher/statenames.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

// Each case pairs a state file path with a watched root, and the names in Out and In are relative
// to that root. Three answers must agree on every name: Matches, the filter made by LeaveOut, and
// the ignore rules passed to it.
TEST(StateNames, TheStateFileAndItsNamesAreLeftOutWhereverTheyLie)
{
    testutil::TempTree t;
    t.MakeDir("w/sub/dir");
    t.MakeDir("other");
    fs::create_symlink(t.Abs("w"), t.Abs("link"));
    const std::string odd = "st*a[t]e #!\\ ?";
    struct Case {
        const char* Name;
        std::string State, Root;
        std::vector<std::string> Out, In;
    };
    // Near misses that must stay watched: a temporary name takes exactly six characters after
    // ".tmp", so AbC12 (five) and AbC1234 (seven) both fail where AbC123 matches.
    const std::vector<std::string> near = {"states", "xstate", "state.old", "state.tmpAbC12", "state.tmpAbC1234",
                                           "state.badx", "sub/state", "state.sincex", "state.since.tmpAbC12"};
    // An empty Out also says that the state file lies outside the root, so InTree must be false.
    // In the link cases the two paths are spelled differently but lead to the same directory.
    const std::vector<Case> cases = {
        {"on top", t.Abs("w/state"), t.Abs("w"),
         {"state", "state.tmpAbC123", "state.bad", "state.bad.1", "state.bad.17", "state.bad/", "state.since",
          "state.since.tmpAbC123"},
         near},
        {"in a sub-directory", t.Abs("w/sub/dir/state"), t.Abs("w"),
         {"sub/dir/state", "sub/dir/state.tmpAbC123", "sub/dir/state.bad.2"}, {"state", "sub/state", "dir/state"}},
        {"through a link", t.Abs("w/sub/state"), t.Abs("link"), {"sub/state", "sub/state.bad"}, {"state"}},
        {"the path given with a link", t.Abs("link/state"), t.Abs("w"), {"state"}, {"link/state"}},
        {"a name of pattern characters", t.Abs("w/" + odd), t.Abs("w"),
         {odd, odd + ".tmpAbC123", odd + ".bad", odd + ".since", odd + ".since.tmpAbC123"}, {"stXa[t]e #!\\ ?", "sta e #!\\ x", "state"}},
        {"outside the tree", t.Abs("other/state"), t.Abs("w"), {}, {"state", "../other/state"}},
        {"above the tree", t.Abs("w/state"), t.Abs("w/sub"), {}, {"state", "dir/state"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const TStateNames names(c.State, c.Root);
        EXPECT_EQ(names.InTree(), !c.Out.empty());
        // Fresh for each case, because LeaveOut adds the state file's names to it; no ignore file
        // is read, so AlwaysIgnored can only be true through that call.
        TIgnoreRules rules(c.Root);
        const TFileFilter inner = [](std::string_view relative) { return relative != "kept out"; };
        const TFileFilter filter = names.LeaveOut(inner, &rules);
        for (const std::string& name : c.Out) {
            EXPECT_TRUE(names.Matches(name)) << name;
            EXPECT_FALSE(filter(name)) << name;
            EXPECT_TRUE(rules.AlwaysIgnored(name)) << name;
        }
        for (const std::string& name : c.In) {
            EXPECT_FALSE(names.Matches(name)) << name;
            EXPECT_TRUE(filter(name)) << name;
            EXPECT_FALSE(rules.AlwaysIgnored(name)) << name;
        }
        // The inner filter's refusal must survive the wrapping, even where the state file is
        // outside the tree and adds no names.
        EXPECT_FALSE(filter("kept out"));
    }
}
