#include "cli/watchcmd.h"
#include "testutil.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

using testutil::WaitUntil;

namespace {

QString Arg(const std::string& bytes)
{
    return QFile::decodeName(QByteArray::fromStdString(bytes));
}

// A running sentrel-watch whose output is gathered as it comes.
class WatchProcess {
public:
    explicit WatchProcess(const QStringList& args)
    {
        FProcess.start(SENTREL_WATCH_BIN, args);
        EXPECT_TRUE(FProcess.waitForStarted());
    }
    ~WatchProcess()
    {
        if (FProcess.state() != QProcess::NotRunning) {
            FProcess.kill();
            FProcess.waitForFinished();
        }
    }
    bool WaitForErr(const std::string& part)
    {
        return WaitUntil([&] {
            FErr += FProcess.readAllStandardError().toStdString();
            return FErr.find(part) != std::string::npos;
        });
    }
    bool WaitForLines(size_t n)
    {
        return WaitUntil([&] {
            FOut += FProcess.readAllStandardOutput().toStdString();
            return Lines().size() >= n;
        });
    }
    std::vector<std::string> Lines() const
    {
        std::vector<std::string> out;
        size_t start = 0;
        for (size_t nl; (nl = FOut.find('\n', start)) != std::string::npos; start = nl + 1)
            out.push_back(FOut.substr(start, nl - start));
        return out;
    }
    int WaitForExit()
    {
        EXPECT_TRUE(FProcess.waitForFinished(10000));
        return FProcess.exitStatus() == QProcess::NormalExit ? FProcess.exitCode() : -1;
    }
    qint64 Pid() const { return FProcess.processId(); }
    // Holds the watcher still (SIGSTOP) until Resume(), so that changes made
    // meanwhile reach it as one burst however long the test takes to make them.
    bool Pause()
    {
        ::kill(pid_t(Pid()), SIGSTOP);
        const std::string stat = "/proc/" + std::to_string(Pid()) + "/stat";
        return WaitUntil([&] {
            std::ifstream in(stat);
            std::string line;
            std::getline(in, line);
            const size_t end = line.rfind(')');
            return end != std::string::npos && line.compare(end, 4, ") T ") == 0;
        });
    }
    void Resume() { ::kill(pid_t(Pid()), SIGCONT); }
    const std::string& Err() const { return FErr; }

private:
    QProcess FProcess;
    std::string FOut, FErr;
};

}  // namespace

TEST(WatchCommand, ReportsABurstOnceAndExitsAfterItsCycles)
{
    testutil::TempTree t;
    t.Write("old", "1");
    t.Write("sub/keep", "1");
    WatchProcess w({"--subtree", "--quiet-ms", "100", "--cycles", "1", Arg(t.Path())});
    ASSERT_TRUE(w.WaitForErr("\n"));
    EXPECT_EQ(w.Err(), "sentrel-watch: watching " + t.Path() + " (2 files)\n");
    // Two changes, one cycle: a quiet period of 100 ms could pass between
    // them on a loaded machine.
    ASSERT_TRUE(w.Pause());
    t.Write("sub/new", "abc");
    t.Remove("old");
    w.Resume();
    ASSERT_TRUE(w.WaitForLines(2));
    EXPECT_EQ(w.WaitForExit(), 0);
    const auto lines = w.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "DEL|0|0|" + t.Path() + "/old|0");
    EXPECT_EQ(lines[1].rfind("NEW|3|32|" + t.Path() + "/sub/new|", 0), 0u) << lines[1];
}

TEST(WatchCommand, JsonDebugAndSignals)
{
    testutil::TempTree t;
    WatchProcess w({"--format", "json", "--debug", "--quiet-ms", "50", Arg(t.Path())});
    ASSERT_TRUE(w.WaitForErr("watching"));
    t.Write("bad\xff|name", "");
    ASSERT_TRUE(w.WaitForLines(1));
    ASSERT_TRUE(WaitUntil([&] {
        w.WaitForLines(0);
        const auto l = w.Lines();
        return !l.empty() && l.back() == "{\"reason\":\"debug\",\"text\":\"EXIT TIMER!\"}";
    }));
    bool seen = false;
    for (const auto& l : w.Lines())
        if (l.find("\"reason\":\"new\"") != std::string::npos) {
            seen = true;
            EXPECT_EQ(l, "{\"reason\":\"new\",\"path\":\"" + t.Path() + "/bad\\udcff|name\",\"size\":0,\"attributes\":32," +
                             "\"time\":" + l.substr(l.rfind(':') + 1));
        }
    EXPECT_TRUE(seen);
    ::kill(pid_t(w.Pid()), SIGTERM);
    EXPECT_EQ(w.WaitForExit(), 0);
}

TEST(WatchCommand, FileModeReportsAMissingFileDeleted)
{
    testutil::TempTree t;
    WatchProcess w({"--quiet-ms", "50", "--cycles", "1", "--file", Arg(t.Abs("watched"))});
    ASSERT_TRUE(w.WaitForErr("watching"));
    t.Write("neighbour", "x");  // any change in its directory starts a cycle
    ASSERT_TRUE(w.WaitForLines(1));
    EXPECT_EQ(w.WaitForExit(), 0);
    EXPECT_EQ(w.Lines(), std::vector<std::string>{"DEL|0|0|" + t.Abs("watched") + "|0"});
}

TEST(WatchCommand, JsonStrings)
{
    struct Case {
        std::string bytes, json;
    } cases[] = {
        {"plain", "\"plain\""},
        {"q\"b\\", "\"q\\\"b\\\\\""},
        {"line\nx\t\x01", "\"line\\nx\\t\\u0001\""},
        {"\xC3\xA9t\xC3\xA9", "\"\xC3\xA9t\xC3\xA9\""},
        {"\xff\xC3", "\"\\udcff\\udcc3\""},
        {"\xED\xA0\x80", "\"\\udced\\udca0\\udc80\""},  // an encoded surrogate is not UTF-8
        {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(JsonString(c.bytes), c.json);
    EXPECT_EQ(FormatWatchEvent(false, "/a|b", 1, 32, 7, neChanged), "CHG|1|32|/a|b|7");
    EXPECT_EQ(FormatWatchEvent(false, "/a", 0, 0, 0, neDeleted), "DEL|0|0|/a|0");
    EXPECT_EQ(FormatWatchEvent(false, "!START!", 0, 0, 0, neDebug), "DEBUG|!START!");
}
