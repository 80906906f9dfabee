// sentrel-watch for the jobs of a shell: a server started at once and
// restarted at each change, the first run of a command, the defaults, and
// paths named as given.

#include "cli/options.h"
#include "testutil.h"
#include "watchprocess.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using testutil::WaitUntil;

namespace {

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A port of 127.0.0.1 that was free a moment ago: the kernel's pick.
int FreePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

// The body of a 200 answer to GET Path from 127.0.0.1:Port; nothing when no
// server answers, or not with 200, or not whole (a server stopped while it
// answered).
std::optional<std::string> HttpGet(int Port, const std::string& Path)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const timeval wait{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(uint16_t(Port));
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string request = "GET " + Path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
            char buffer[4096];
            for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
                answer.append(buffer, size_t(n));
        }
    }
    ::close(fd);
    const size_t body = answer.find("\r\n\r\n"), length = answer.find("\r\nContent-Length: ");
    if (answer.rfind("HTTP/1.0 200 ", 0) != 0 || body == std::string::npos || length == std::string::npos ||
        length > body || std::strtoull(answer.c_str() + length + 18, nullptr, 10) != answer.size() - body - 4)
        return std::nullopt;
    return answer.substr(body + 4);
}

std::string Quoted(const std::string& path)
{
    return "'" + path + "'";
}

}  // namespace

// A development server under --restart: it answers as soon as watching has
// begun (no records on its input), and after each change the one that
// answers is a new run with that change's records; the runs never overlap
// (each start follows the last run's end, and a second server would fail
// to take the port, told on stderr).
TEST(ShellJobs, ARestartedServerAnswersFromTheStartAndAfterEachChange)
{
    testutil::TempTree t;
    t.MakeDir("w/src/app");
    t.MakeDir("site");
    const int port = FreePort();
    ASSERT_GT(port, 0);
    const std::string log = Quoted(t.Abs("log")), site = t.Abs("site");
    // The trap runs once the server has ended, before the shell does.
    const std::string command = "trap 'echo end >> " + log + "; exit 0' TERM; echo \"start $SENTREL_EVENTS\" >> " +
                                log + "; cat > " + Quoted(site + "/input") + "; echo $$ > " +
                                Quoted(site + "/pid") + "; python3 -m http.server --bind 127.0.0.1 --directory " +
                                Quoted(site) + " " + std::to_string(port) + " > /dev/null 2>&1";
    WatchProcess w({"--quiet-ms", "100", "--restart", "--exec", Arg(command), Arg(t.Abs("w"))});
    ASSERT_TRUE(w.WaitForErr("sentrel-watch: watching "));
    std::optional<std::string> pid;
    ASSERT_TRUE(WaitUntil([&] { return (pid = HttpGet(port, "/pid")).has_value(); })) << w.Err();
    EXPECT_EQ(HttpGet(port, "/input"), "");
    EXPECT_EQ(ReadAll(t.Abs("log")), "start 0\n");
    size_t records = 0;
    for (const std::string name : {"one", "two"}) {
        SCOPED_TRACE(name);
        t.Write("w/src/app/" + name, "x");
        std::optional<std::string> next;
        ASSERT_TRUE(WaitUntil([&] {
            next = HttpGet(port, "/pid");
            return next && next != pid;
        })) << w.Err();
        pid = next;
        ASSERT_TRUE(w.WaitForLines(++records));
        EXPECT_EQ(HttpGet(port, "/input"), w.Lines().back() + "\n");
        EXPECT_NE(w.Lines().back().find("/src/app/" + name + "|"), std::string::npos);
    }
    ::kill(pid_t(w.Pid()), SIGTERM);
    EXPECT_EQ(w.WaitForExit(), 0);
    EXPECT_EQ(ReadAll(t.Abs("log")), "start 0\nend\nstart 1\nend\nstart 1\nend\n");
    EXPECT_EQ(w.Err().find("--exec"), std::string::npos) << w.Err();
}

// When the command first runs: at once for --restart and --no-postpone,
// with no records (SENTREL_EVENTS=0, an empty input); at the first cycle
// for --exec alone and --postpone.
TEST(ShellJobs, TheFirstRunAtOnceOrAtTheFirstCycle)
{
    const struct {
        QStringList args;
        bool atOnce;
    } cases[] = {
        {{"--restart"}, true},
        {{"--restart", "--postpone"}, false},
        {{}, false},
        {{"--no-postpone"}, true},
        {{"--postpone"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(("--exec " + c.args.join(' ')).toStdString());
        testutil::TempTree t;
        t.MakeDir("w");
        const std::string log = t.Abs("log");
        // Each run adds its count of records and of bytes on its input.
        const std::string command = "n=$(wc -c); echo \"$SENTREL_EVENTS $((n))\" >> " + Quoted(log);
        WatchProcess w(QStringList{"--quiet-ms", "50", "--exec", Arg(command)} + c.args + QStringList{Arg(t.Abs("w"))});
        ASSERT_TRUE(w.WaitForErr("sentrel-watch: watching "));
        if (c.atOnce) {
            ASSERT_TRUE(WaitUntil([&] { return !ReadAll(log).empty(); }));
            EXPECT_EQ(ReadAll(log), "0 0\n");
        }
        t.Write("w/f", "x");
        ASSERT_TRUE(WaitUntil([&] { return ReadAll(log).find("1 ") != std::string::npos; })) << w.Err();
        ASSERT_TRUE(w.WaitForLines(1));
        const std::vector<std::string> runs = LinesOf(ReadAll(log));
        ASSERT_EQ(runs.size(), c.atOnce ? 2u : 1u);
        EXPECT_EQ(runs.back(), "1 " + std::to_string(w.Lines().at(0).size() + 1));
    }
}

// The defaults are those of a shell's edit-and-run: the whole tree, a
// settle of a fraction of a second; --no-subtree and --postpone for the
// rest. --exclude needs no --subtree now.
TEST(ShellJobs, DefaultsForTheShell)
{
    const struct {
        std::vector<std::string> args;
        bool subTree;
        bool postpone;
    } cases[] = {
        {{"x"}, true, true},
        {{"--subtree", "x"}, true, true},
        {{"--no-subtree", "x"}, false, true},
        {{"--exclude", "logs", "x"}, true, true},
        {{"--scan", "x"}, true, true},
        {{"--exec", "c", "x"}, true, true},
        {{"--exec", "c", "--restart", "x"}, true, false},
        {{"--exec", "c", "--restart", "--postpone", "x"}, true, true},
        {{"--exec", "c", "--no-postpone", "x"}, true, false},
    };
    for (const auto& c : cases) {
        std::string error;
        const std::optional<TWatchOptions> o = ParseWatchOptions(c.args, error);
        ASSERT_TRUE(o) << error;
        EXPECT_EQ(o->SubTree, c.subTree);
        EXPECT_EQ(o->Postpone, c.postpone);
        EXPECT_EQ(o->QuietMs, 300);
    }

    // A save of an editor (written beside, renamed over) two directories
    // down, with no option but --once: one cycle, well within a second.
    testutil::TempTree t;
    t.Write("w/src/app/main.c", "old");
    WatchProcess w({"--once", Arg(t.Abs("w"))});
    ASSERT_TRUE(w.WaitForErr("sentrel-watch: watching "));
    EXPECT_EQ(w.Err(), "sentrel-watch: watching " + t.Abs("w") + " (1 file)\n");
    ASSERT_TRUE(w.Pause());
    t.Write("w/src/app/.main.c.tmp", "new text");
    fs::rename(t.Abs("w/src/app/.main.c.tmp"), t.Abs("w/src/app/main.c"));
    w.Resume();
    ASSERT_TRUE(w.WaitForLines(1, std::chrono::seconds(1)));
    EXPECT_EQ(w.WaitForExit(), 0);
    ASSERT_EQ(w.Lines().size(), 1u);
    EXPECT_EQ(w.Lines()[0].rfind("CHG|8|32|" + t.Abs("w/src/app/main.c") + "|", 0), 0u) << w.Lines()[0];
}

// A tree gone is named as the ready line and the records name it: PATH, or
// FILE, as given.
TEST(ShellJobs, AGoneTreeIsNamedAsGiven)
{
    const struct {
        QStringList args;
        std::string said;
    } cases[] = {
        {{"./d/"}, "sentrel-watch: ./d/: gone; its files are reported once it is back\n"},
        {{"d"}, "sentrel-watch: d: gone; its files are reported once it is back\n"},
        {{"--file", "d/f"}, "sentrel-watch: d/f: its directory is gone; the file is watched again once that is back\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        testutil::TempTree t;
        t.Write("d/f", "x");
        const std::string dir = t.Path();
        WatchProcess w(QStringList{"--quiet-ms", "50"} + c.args, '\n', [dir] { (void)::chdir(dir.c_str()); });
        ASSERT_TRUE(w.WaitForErr("sentrel-watch: watching "));
        fs::remove_all(t.Abs("d"));
        ASSERT_TRUE(w.WaitForErr(" gone")) << w.Err();
        ASSERT_TRUE(w.WaitForErr("back\n")) << w.Err();
        EXPECT_NE(w.Err().find(c.said), std::string::npos) << w.Err();
    }
}
