// What counts as a change: rights and owners always, and with
// --verify-content the bytes rather than the times.

#include "testutil.h"
#include "tests/common/watcher/oldstate.h"
#include "watcher/statefile.h"
#include "watchprocess.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

using testutil::WaitUntil;

namespace {

void Shell(const std::string& dir, const std::string& command)
{
    QProcess sh;
    sh.setWorkingDirectory(QString::fromStdString(dir));
    sh.start("/bin/sh", {"-ec", QString::fromStdString(command)});
    ASSERT_TRUE(sh.waitForFinished(10000));
    ASSERT_EQ(sh.exitCode(), 0) << command << ": " << sh.readAllStandardError().toStdString();
}

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Whether a JSON record tells of `path` changed.
bool IsChangeOf(const std::string& line, const std::string& path)
{
    return line.find("\"reason\":\"changed\"") != std::string::npos &&
           line.find("\"path\":\"" + path + "\"") != std::string::npos;
}

// The records of one burst: the watch of `root`/w started, held still while
// `command` runs in `root` and w/zz is made, then let go for its cycle.
std::vector<std::string> OneBurst(const QStringList& extra, const std::string& root, const std::string& command)
{
    QStringList args = extra;
    args << "--format" << "json" << "--quiet-ms" << "100" << "--once" << Arg(root + "/w");
    WatchProcess w(args);
    EXPECT_TRUE(w.WaitForErr("watching"));
    EXPECT_TRUE(w.Pause());
    Shell(root, command);
    Shell(root, ": > w/zz");
    w.Resume();
    EXPECT_EQ(w.WaitForExit(), 0) << w.Err();
    return w.Lines();
}

}  // namespace

// Each change of a file, with and without --verify-content: rights and
// owners are changes either way; a touch, the same bytes written again or
// a copy of the file put in its place are changes only without it.
TEST(VerifyContent, WhatCountsAsAChange)
{
    const bool root = ::geteuid() == 0;
    const struct {
        const char* what;
        std::string command;
        bool changedWithout, changedWith;
        bool needsRoot = false;
    } cases[] = {
        {"chmod 600", "chmod 600 w/f", true, true},
        {"chmod u+s", "chmod u+s w/f", true, true},
        {"chown", "chown 4321 w/f", true, true, true},
        {"chgrp", "chgrp 4321 w/f", true, true, true},
        {"touch", "touch -d '1 hour ago' w/f", true, false},
        {"the same bytes rewritten", "cp w/f t; cat t > w/f", true, false},
        {"sed -i with no net change", "sed -i s/a/a/ w/f", true, false},
        {"a real edit of the same size", "printf 'xyz a\\n' > w/f", true, true},
        {"truncated, then the same bytes", "cp w/f t; : > w/f; cat t > w/f", true, false},
        {"chmod a-w", "chmod a-w w/f", true, true},
        {"replaced by a copy of itself", "cp -p w/f t; mv t w/f", true, false},
    };
    for (const auto& c : cases)
        for (const bool verify : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (verify ? ", --verify-content" : ""));
            if (c.needsRoot && !root)
                continue;  // only root gives a file away
            testutil::TempTree t;
            t.Write("w/f", "abc a\n");
            const std::vector<std::string> lines =
                OneBurst(verify ? QStringList{"--verify-content"} : QStringList{}, t.Path(), c.command);
            const std::string f = t.Abs("w/f");
            int changes = 0;
            for (const std::string& l : lines)
                if (IsChangeOf(l, f)) {
                    ++changes;
                    EXPECT_NE(l.find(RightsJson(f)), std::string::npos) << l;
                    EXPECT_EQ(l.find("\"xxh3\":\"") != std::string::npos, verify) << l;
                }
            EXPECT_EQ(changes, (verify ? c.changedWith : c.changedWithout) ? 1 : 0) << testing::PrintToString(lines);
            EXPECT_EQ(lines.back().find("\"path\":\"" + t.Abs("w/zz") + "\""), lines.back().find("\"path\""))
                << "the burst's own file is in its cycle";
        }
}

// A command that rewrites the same bytes of the file that started it (a
// formatter with nothing to do) runs once per real edit, never again for
// its own write.
TEST(VerifyContent, AnExecThatRewritesTheSameBytesRunsOncePerEdit)
{
    testutil::TempTree t;
    t.Write("w/f", "x 1\n");
    const std::string f = t.Abs("w/f"), log = t.Abs("log");
    WatchProcess w({"--verify-content", "--quiet-ms", "100", "--format", "json", "--exec",
                    Arg("sed -i s/x/x/ '" + f + "'; echo run >> '" + log + "'"), Arg(t.Abs("w"))});
    ASSERT_TRUE(w.WaitForErr("watching"));
    auto runs = [&] { return LinesOf(ReadAll(log)).size(); };
    for (size_t edit = 1; edit <= 2; ++edit) {
        Shell(t.Path(), "printf 'x " + std::to_string(edit + 1) + "\\n' > w/f");
        ASSERT_TRUE(WaitUntil([&] { return runs() == edit; })) << edit;
    }
    // A last change of another file: had the command's rewrite counted, its
    // cycles would stand before this one's.
    Shell(t.Path(), ": > w/end");
    ASSERT_TRUE(WaitUntil([&] { return runs() == 3; }));
    ASSERT_TRUE(w.WaitForLines(3));
    const std::vector<std::string> lines = w.Lines();
    ASSERT_EQ(lines.size(), 3u) << testing::PrintToString(lines);
    EXPECT_TRUE(IsChangeOf(lines[0], f) && IsChangeOf(lines[1], f)) << testing::PrintToString(lines);
    EXPECT_NE(lines[2].find("\"reason\":\"new\""), std::string::npos) << lines[2];
    ::kill(pid_t(w.Pid()), SIGTERM);
    EXPECT_EQ(w.WaitForExit(), 0);
    EXPECT_EQ(runs(), 3u);
}

// --verify-content=all reads every file again at the start: a content
// changed while nothing watched under a kept size and time (touch -r) is
// reported, which --verify-content alone cannot see; a plain restart after
// it reports nothing. Without --state it is refused.
TEST(VerifyContent, AllAtTheStartIsAnIntegrityCheck)
{
    testutil::TempTree t;
    t.Write("w/f", "abc a\n");
    t.Write("w/g", "kept\n");
    const std::string state = t.Abs("s.state"), f = t.Abs("w/f");
    {
        WatchProcess w({"--verify-content", "--state", Arg(state), Arg(t.Abs("w"))});
        ASSERT_TRUE(w.WaitForErr("watching"));
        ::kill(pid_t(w.Pid()), SIGTERM);
        ASSERT_EQ(w.WaitForExit(), 0);
    }
    Shell(t.Path(), "cp -p w/f ref; printf 'xyz a\\n' > w/f; touch -r ref w/f");
    struct {
        const char* mode;
        bool reported;
    } starts[] = {{"--verify-content", false}, {"--verify-content=all", true}, {"--verify-content=all", false}};
    for (const auto& s : starts) {
        SCOPED_TRACE(s.mode);
        QStringList args{s.mode, "--format", "json", "--quiet-ms", "100", "--state", Arg(state), Arg(t.Abs("w"))};
        WatchProcess w(args);
        ASSERT_TRUE(w.WaitForErr("watching"));
        // A change of its own ends what the start had to say.
        Shell(t.Path(), "echo x >> w/zz");
        ASSERT_TRUE(w.WaitForLine([&](const std::string& l) { return l.find("/w/zz\"") != std::string::npos; }));
        ::kill(pid_t(w.Pid()), SIGTERM);
        ASSERT_EQ(w.WaitForExit(), 0);
        int changes = 0;
        for (const std::string& l : w.Lines())
            if (IsChangeOf(l, f)) {
                ++changes;
                EXPECT_NE(l.find(",\"offline\":true"), std::string::npos) << l;
            }
        EXPECT_EQ(changes, s.reported ? 1 : 0) << testing::PrintToString(w.Lines());
    }
    const WatchRun refused = RunWatch({"--verify-content=all", Arg(t.Abs("w"))});
    EXPECT_EQ(refused.Status, 1);
    EXPECT_NE(refused.Err.find("--verify-content=all needs --state"), std::string::npos) << refused.Err;
}

// A state written before rights were kept is read, not refused; the rights
// its files have now are taken as they are, not reported, and count from
// then on.
TEST(VerifyContent, AStateOfTheVersionBeforeIsReadAndItsRightsLearnt)
{
    testutil::TempTree t;
    t.Write("w/f", "abc\n");
    const std::string state = t.Abs("s.state"), f = t.Abs("w/f");
    auto watchOnce = [&](const std::string& command) {
        WatchProcess w({"--format", "json", "--quiet-ms", "100", "--state", Arg(state), Arg(t.Abs("w"))});
        EXPECT_TRUE(w.WaitForErr("watching"));
        Shell(t.Path(), command + "; echo x >> w/zz");
        EXPECT_TRUE(w.WaitForLine([&](const std::string& l) { return l.find("/w/zz\"") != std::string::npos; }));
        ::kill(pid_t(w.Pid()), SIGTERM);
        EXPECT_EQ(w.WaitForExit(), 0);
        return WatchRun{0, [&] {
                            std::string changes;
                            for (const std::string& l : w.Lines())
                                if (IsChangeOf(l, f))
                                    changes += l + "\n";
                            return changes;
                        }(),
                        w.Err()};
    };
    watchOnce("true");
    TSavedState saved;
    std::string why;
    ASSERT_TRUE(DecodeState(ReadAll(state), saved, why)) << why;
    {
        std::ofstream out(state, std::ios::binary | std::ios::trunc);
        out << EncodeVersion2(saved);
    }
    ::chmod(f.c_str(), 0600);  // while nothing watched: unknown to a version 2 state
    const WatchRun first = watchOnce("true");
    EXPECT_EQ(first.Err.find("--state"), std::string::npos) << first.Err;
    EXPECT_EQ(first.Out, "") << "rights unknown before are learnt";
    ::chmod(f.c_str(), 0640);
    const WatchRun second = watchOnce("true");
    EXPECT_EQ(LinesOf(second.Out).size(), 1u) << second.Out;
}
