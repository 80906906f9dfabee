#pragma once

// sentrel-watch run as a child process, its output gathered as it comes.

#include "testutil.h"

#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

// The fields a JSON record of the file at `Path` ends with: its mode,
// owner and group as they are now.
inline std::string RightsJson(const std::string& Path)
{
    struct stat st {};
    if (::lstat(Path.c_str(), &st) != 0)
        return "(no " + Path + ")";
    char text[96];
    std::snprintf(text, sizeof text, ",\"mode\":\"%o\",\"uid\":%u,\"gid\":%u", unsigned(st.st_mode),
                  unsigned(st.st_uid), unsigned(st.st_gid));
    return text;
}

inline QString Arg(const std::string& bytes)
{
    return QFile::decodeName(QByteArray::fromStdString(bytes));
}

// The lines of a text, without their line breaks.
inline std::vector<std::string> LinesOf(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    return lines;
}

// `find` below `root`: each file's path (relative to root when asked) and
// what tells one version from another (size, inode, modification time to
// the nanosecond, mode).
inline std::map<std::string, std::string> FindListing(const std::string& root, bool relative = false)
{
    QProcess find;
    find.start("find", {Arg(root), "-mindepth", "1", "-type", "f", "-printf",
                        relative ? "%P\\t%s %i %T@ %m\\n" : "%p\\t%s %i %T@ %m\\n"});
    EXPECT_TRUE(find.waitForFinished(30000));
    std::map<std::string, std::string> out;
    for (const QByteArray& line : find.readAllStandardOutput().split('\n')) {
        const qsizetype tab = line.indexOf('\t');
        if (tab > 0)
            out[line.left(tab).toStdString()] = line.mid(tab + 1).toStdString();
    }
    return out;
}

// The records the two listings call for, as "reason path".
inline std::set<std::string> Differences(const std::map<std::string, std::string>& before,
                                         const std::map<std::string, std::string>& after)
{
    std::set<std::string> out;
    for (const auto& [path, version] : before) {
        const auto it = after.find(path);
        if (it == after.end())
            out.insert("deleted " + path);
        else if (it->second != version)
            out.insert("changed " + path);
    }
    for (const auto& [path, version] : after)
        if (!before.contains(path))
            out.insert("new " + path);
    return out;
}

// Sends SIGSTOP and waits until the process has stopped.
inline bool StopProcess(pid_t Pid)
{
    ::kill(Pid, SIGSTOP);
    const std::string stat = "/proc/" + std::to_string(Pid) + "/stat";
    return testutil::WaitUntil([&] {
        std::ifstream in(stat);
        std::string line;
        std::getline(in, line);
        const size_t end = line.rfind(')');
        return end != std::string::npos && line.compare(end, 4, ") T ") == 0;
    });
}

// A run of sentrel-watch to its end.
struct WatchRun {
    int Status;
    std::string Out, Err;
};

inline WatchRun RunWatch(const QStringList& args)
{
    QProcess p;
    p.start(SENTREL_WATCH_BIN, args);
    EXPECT_TRUE(p.waitForFinished(30000));
    return WatchRun{p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput().toStdString(),
                    p.readAllStandardError().toStdString()};
}

class WatchProcess {
public:
    // `end` ends each record of the output: a line break, or NUL with -0.
    // `childSetup` runs in the child just before it becomes sentrel-watch,
    // its standard channels already in place.
    explicit WatchProcess(const QStringList& args, char end = '\n', std::function<void()> childSetup = {})
        : FEnd(end)
    {
        if (childSetup)
            FProcess.setChildProcessModifier(std::move(childSetup));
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
        return testutil::WaitUntil([&] {
            FErr += FProcess.readAllStandardError().toStdString();
            return FErr.find(part) != std::string::npos;
        });
    }
    bool WaitForLines(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        return testutil::WaitUntil([&] {
            FOut += FProcess.readAllStandardOutput().toStdString();
            return Lines().size() >= n;
        }, timeout);
    }
    // Waits until some record, ended, satisfies `match`.
    template <class Match>
    bool WaitForLine(Match match)
    {
        return testutil::WaitUntil([&] {
            FOut += FProcess.readAllStandardOutput().toStdString();
            for (const auto& l : Lines())
                if (match(l))
                    return true;
            return false;
        });
    }
    std::vector<std::string> Lines() const
    {
        std::vector<std::string> out;
        size_t start = 0;
        for (size_t nl; (nl = FOut.find(FEnd, start)) != std::string::npos; start = nl + 1)
            out.push_back(FOut.substr(start, nl - start));
        return out;
    }
    const std::string& Out() const { return FOut; }
    int WaitForExit()
    {
        // The waits above serve the event loop, so the end may have been
        // seen already; waitForFinished then says false.
        if (FProcess.state() != QProcess::NotRunning) {
            EXPECT_TRUE(FProcess.waitForFinished(10000));
        }
        EXPECT_EQ(FProcess.state(), QProcess::NotRunning);
        FOut += FProcess.readAllStandardOutput().toStdString();
        FErr += FProcess.readAllStandardError().toStdString();
        return FProcess.exitStatus() == QProcess::NormalExit ? FProcess.exitCode() : -1;
    }
    qint64 Pid() const { return FProcess.processId(); }
    // Holds the watcher still (SIGSTOP) until Resume(), so that changes made
    // meanwhile reach it as one burst however long the test takes to make them.
    bool Pause() { return StopProcess(pid_t(Pid())); }
    void Resume() { ::kill(pid_t(Pid()), SIGCONT); }
    const std::string& Err() const { return FErr; }

private:
    QProcess FProcess;
    std::string FOut, FErr;
    char FEnd;
};
