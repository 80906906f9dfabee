// sentrel-watch as the service manager runs it: readiness and status on
// NOTIFY_SOCKET, records as entries of a real systemd-journald (read back
// with journalctl) or, where none can run, in the journal's native protocol
// on a socket the test binds.

#include "cli/formats.h"
#include "cli/journal.h"
#include "platform/files/filerecord.h"
#include "testutil.h"
#include "watchprocess.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using testutil::WaitUntil;

// A bound unix datagram socket, as the service manager's notify socket or
// journald's native one. A name starting with '@' is abstract.
class DatagramSocket {
public:
    explicit DatagramSocket(const std::string& Name)
    {
        FFd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        EXPECT_GE(FFd, 0) << std::strerror(errno);
        const int on = 1;
        // The sender's pid comes with each datagram, as the manager sees it.
        EXPECT_EQ(::setsockopt(FFd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on), 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        EXPECT_LT(Name.size(), sizeof address.sun_path);
        std::memcpy(address.sun_path, Name.data(), Name.size());
        if (Name.front() == '@')
            address.sun_path[0] = '\0';
        const socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + Name.size() + (Name.front() == '@' ? 0 : 1));
        EXPECT_EQ(::bind(FFd, reinterpret_cast<sockaddr*>(&address), length), 0)
            << Name << ": " << std::strerror(errno);
    }
    ~DatagramSocket() { ::close(FFd); }
    DatagramSocket(const DatagramSocket&) = delete;
    DatagramSocket& operator=(const DatagramSocket&) = delete;

    // Takes the datagrams that came; keeps them all in Received().
    void Take()
    {
        std::vector<char> buffer(1 << 20);
        for (;;) {
            iovec iov{buffer.data(), buffer.size()};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
            msghdr message{};
            message.msg_iov = &iov;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            const ssize_t n = ::recvmsg(FFd, &message, 0);
            if (n < 0)
                return;
            FReceived.emplace_back(buffer.data(), size_t(n));
            for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c))
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
                    ucred credentials;
                    std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
                    FSender = credentials.pid;
                }
        }
    }
    // Waits until a datagram holds `part`.
    bool WaitFor(const std::string& part, const std::function<bool()>& giveUp = [] { return false; })
    {
        WaitUntil([&] {
            Take();
            return Holds(part) || giveUp();
        });
        return Holds(part);
    }
    bool Holds(const std::string& part) const
    {
        for (const std::string& d : FReceived)
            if (d.find(part) != std::string::npos)
                return true;
        return false;
    }
    const std::vector<std::string>& Received() const { return FReceived; }
    pid_t Sender() const { return FSender; }

private:
    int FFd = -1;
    std::vector<std::string> FReceived;
    pid_t FSender = 0;
};

// One entry of the journal's native protocol: FIELD=value lines, or FIELD,
// a line break, the value's length as 64-bit little-endian and the value.
std::multimap<std::string, std::string> ParseNativeEntry(const std::string& d)
{
    std::multimap<std::string, std::string> fields;
    for (size_t i = 0; i < d.size();) {
        const size_t nl = d.find('\n', i);
        const size_t eq = d.find('=', i);
        if (nl == std::string::npos) {
            ADD_FAILURE() << "an unended field in " << d;
            break;
        }
        if (eq != std::string::npos && eq < nl) {
            fields.emplace(d.substr(i, eq - i), d.substr(eq + 1, nl - eq - 1));
            i = nl + 1;
            continue;
        }
        uint64_t length = 0;
        for (int b = 7; b >= 0; --b)
            length = length << 8 | static_cast<unsigned char>(d[nl + 1 + b]);
        fields.emplace(d.substr(i, nl - i), d.substr(nl + 9, length));
        i = nl + 9 + length + 1;
    }
    return fields;
}

std::string Field(const std::multimap<std::string, std::string>& e, const std::string& name)
{
    const auto it = e.find(name);
    return it == e.end() ? "<none>" : it->second;
}

// A value journalctl -o json printed: a string, or an array of bytes for
// one that is not UTF-8 or holds control characters.
std::string JsonField(const QJsonObject& o, const char* name)
{
    const QJsonValue v = o.value(name);
    if (v.isString())
        return v.toString().toStdString();
    if (!v.isArray())
        return "<none>";
    std::string bytes;
    for (const QJsonValue b : v.toArray())
        bytes += char(b.toInt());
    return bytes;
}

std::string MTimeOf(const std::string& path)
{
    platform::FileInfo info;
    EXPECT_TRUE(platform::StatEntry(path, info)) << path;
    return IsoTime(AsTimespec(info.Identity.MTime));
}

const QString kSandbox = SENTREL_JOURNAL_SANDBOX_SCRIPT;
constexpr int kNoSandbox = 125;  // journal-sandbox.sh could not make one

constexpr std::string_view kCannot = "journal-sandbox: ";

// Waits for the sandboxed watcher's READY=1. Empty when it came; otherwise
// what the sandbox said, which begins with kCannot when it could not be made.
std::string WaitForReady(QProcess& p, DatagramSocket& notify)
{
    if (notify.WaitFor("READY=1", [&] { return p.state() == QProcess::NotRunning; }))
        return {};
    p.waitForFinished();
    const std::string err = p.readAllStandardError().toStdString();
    if (const size_t cannot = err.find(kCannot); p.exitCode() == kNoSandbox && cannot != std::string::npos)
        return err.substr(cannot);
    return "no READY=1; status " + std::to_string(p.exitCode()) + ": " + err;
}

// Starts sentrel-watch ARGS in the journal's sandbox (its socket in
// `Journal`), telling the service manager at the abstract socket `Notify`.
void StartSandboxed(QProcess& p, const std::string& Journal, const std::string& Notify, const QStringList& Args)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("NOTIFY_SOCKET", QString::fromStdString(Notify));
    p.setProcessEnvironment(env);
    p.start(kSandbox, QStringList{"socket", Arg(Journal), SENTREL_WATCH_BIN} + Args);
}

// The entries the journal's socket took, by their SENTREL_REASON.
std::map<std::string, std::multimap<std::string, std::string>> EntriesByReason(const DatagramSocket& Socket)
{
    std::map<std::string, std::multimap<std::string, std::string>> byReason;
    for (const std::string& d : Socket.Received()) {
        auto fields = ParseNativeEntry(d);
        byReason[Field(fields, "SENTREL_REASON")] = fields;
    }
    return byReason;
}

// The changes both journal tests make, in one burst: the watcher is held
// still (SIGSTOP to the pid that told READY=1) while they are made.
struct Burst {
    std::string gone, made, changed;
};

Burst MakeBurst(const testutil::TempTree& t, pid_t watcher)
{
    Burst b{t.Abs("gone"), t.Abs("sub/new\xff\nline|x"), t.Abs("same")};
    EXPECT_TRUE(StopProcess(watcher));
    t.Remove("gone");
    t.Write("sub/new\xff\nline|x", "abc");
    t.Write("same", "longer now");
    ::kill(watcher, SIGCONT);
    return b;
}

}  // namespace

// As under the service manager: stderr is a journal stream (JOURNAL_STREAM
// names it, no --format given), NOTIFY_SOCKET is set. Readiness and status
// come on the notify socket, the records as entries in the journal.
TEST(Journal, EntriesAsAServiceWritesThemReadBackWithJournalctl)
{
    if (QStandardPaths::findExecutable("systemd-cat").isEmpty() || QStandardPaths::findExecutable("journalctl").isEmpty())
        GTEST_SKIP() << "no systemd-cat or journalctl";
    testutil::TempTree t, journal, manager;
    t.Write("gone", "1");
    t.Write("same", "1");
    DatagramSocket notify(manager.Abs("notify"));
    // The service manager sets JOURNAL_STREAM to the device and inode of the
    // stream it connects stderr to; systemd-cat makes that stream.
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("NOTIFY_SOCKET", QString::fromStdString(manager.Abs("notify")));
    env.remove("JOURNAL_STREAM");
    p.setProcessEnvironment(env);
    p.start(kSandbox, {"journald", Arg(journal.Path()), "systemd-cat", "-t", "sentrel-watch", "sh", "-c",
                       "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) exec \"$0\" \"$@\"", SENTREL_WATCH_BIN,
                       "--subtree", "--quiet-ms", "100", "--cycles", "1", Arg(t.Path())});
    ASSERT_TRUE(p.waitForStarted());
    const std::string notReady = WaitForReady(p, notify);
    if (notReady.starts_with(kCannot))
        GTEST_SKIP() << notReady;
    ASSERT_EQ(notReady, "");
    EXPECT_EQ(notify.Received().front(), "READY=1\nSTATUS=watching 2 files; no changes reported yet");
    const Burst b = MakeBurst(t, notify.Sender());
    ASSERT_TRUE(notify.WaitFor("STATUS=watching 2 files; last cycle: 1 new, 1 deleted, 1 changed"));
    ASSERT_TRUE(p.waitForFinished(10000));
    ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();

    auto query = [&](const QStringList& match) {
        QProcess q;
        q.start("journalctl", QStringList{"--directory", Arg(journal.Path()), "-o", "json"} + match);
        EXPECT_TRUE(q.waitForFinished(10000));
        EXPECT_EQ(q.exitCode(), 0) << q.readAllStandardError().toStdString();
        std::vector<QJsonObject> entries;
        for (const QByteArray& line : q.readAllStandardOutput().split('\n'))
            if (!line.isEmpty())
                entries.push_back(QJsonDocument::fromJson(line).object());
        return entries;
    };
    const auto deleted = query({"SENTREL_REASON=deleted"});
    ASSERT_EQ(deleted.size(), 1u);
    EXPECT_EQ(JsonField(deleted[0], "MESSAGE"), "deleted: " + b.gone);
    EXPECT_EQ(JsonField(deleted[0], "SENTREL_PATH"), b.gone);
    EXPECT_EQ(JsonField(deleted[0], "SENTREL_SIZE"), "0");
    EXPECT_EQ(JsonField(deleted[0], "SENTREL_MTIME"), "<none>");
    EXPECT_EQ(JsonField(deleted[0], "PRIORITY"), "6");
    EXPECT_EQ(JsonField(deleted[0], "SYSLOG_IDENTIFIER"), "sentrel-watch");
    const auto made = query({"SENTREL_REASON=new"});
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(JsonField(made[0], "SENTREL_PATH"), b.made);  // not UTF-8, a line break: bytes kept
    EXPECT_EQ(JsonField(made[0], "MESSAGE"), "new: " + t.Path() + "/sub/new\\xff\\x0aline|x (3 bytes)");
    EXPECT_EQ(JsonField(made[0], "SENTREL_SIZE"), "3");
    EXPECT_EQ(JsonField(made[0], "SENTREL_MTIME"), MTimeOf(b.made));
    const auto changed = query({"SENTREL_REASON=changed"});
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(JsonField(changed[0], "SENTREL_PATH"), b.changed);
    EXPECT_EQ(JsonField(changed[0], "SENTREL_SIZE"), "10");
    EXPECT_EQ(JsonField(changed[0], "SENTREL_MTIME"), MTimeOf(b.changed));
    // The rest is stderr's text through the stream: no record as a line.
    for (const QJsonObject& e : query({"SYSLOG_IDENTIFIER=sentrel-watch"})) {
        const std::string message = JsonField(e, "MESSAGE");
        if (JsonField(e, "SENTREL_REASON") == "<none>") {
            EXPECT_EQ(message.rfind("sentrel-watch: watching " + t.Path() + " (2 files)", 0), 0u) << message;
        }
    }
}

// Where no journald can run: the entries as they reach the journal's
// socket, here one the test bound, in the journal's native protocol.
TEST(Journal, NativeProtocolOnTheJournalSocket)
{
    testutil::TempTree t, journal, manager;
    t.Write("gone", "1");
    t.Write("same", "1");
    DatagramSocket socket(journal.Abs("socket"));
    const std::string notifyName = "@sentrel-journal-test-" + std::to_string(::getpid());
    DatagramSocket notify(notifyName);
    QProcess p;
    StartSandboxed(p, journal.Path(), notifyName,
                   {"--format", "journal", "--subtree", "--quiet-ms", "100", "--cycles", "1", Arg(t.Path())});
    ASSERT_TRUE(p.waitForStarted());
    const std::string notReady = WaitForReady(p, notify);
    if (notReady.starts_with(kCannot))
        GTEST_SKIP() << notReady;
    ASSERT_EQ(notReady, "");
    const Burst b = MakeBurst(t, notify.Sender());
    ASSERT_TRUE(p.waitForFinished(10000));
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    EXPECT_EQ(p.readAllStandardOutput().toStdString(), "");
    socket.Take();
    auto byReason = EntriesByReason(socket);
    ASSERT_EQ(socket.Received().size(), 3u);
    using Fields = std::multimap<std::string, std::string>;
    EXPECT_EQ(byReason["deleted"], (Fields{{"MESSAGE", "deleted: " + b.gone},
                                           {"PRIORITY", "6"},
                                           {"SENTREL_PATH", b.gone},
                                           {"SENTREL_REASON", "deleted"},
                                           {"SENTREL_SIZE", "0"},
                                           {"SYSLOG_IDENTIFIER", "sentrel-watch"}}));
    EXPECT_EQ(byReason["new"], (Fields{{"MESSAGE", "new: " + t.Path() + "/sub/new\\xff\\x0aline|x (3 bytes)"},
                                       {"PRIORITY", "6"},
                                       {"SENTREL_MTIME", MTimeOf(b.made)},
                                       {"SENTREL_PATH", b.made},
                                       {"SENTREL_REASON", "new"},
                                       {"SENTREL_SIZE", "3"},
                                       {"SYSLOG_IDENTIFIER", "sentrel-watch"}}));
    EXPECT_EQ(Field(byReason["changed"], "SENTREL_PATH"), b.changed);
    EXPECT_EQ(Field(byReason["changed"], "SENTREL_SIZE"), "10");
}

// With --dirs a directory's entry says so: SENTREL_TYPE=directory, no size
// in its message.
TEST(Journal, DirectoriesAreEntriesOfTheirOwnType)
{
    testutil::TempTree t, journal;
    t.MakeDir("gone");
    DatagramSocket socket(journal.Abs("socket"));
    const std::string notifyName = "@sentrel-journal-dirs-" + std::to_string(::getpid());
    DatagramSocket notify(notifyName);
    QProcess p;
    StartSandboxed(p, journal.Path(), notifyName,
                   {"--format", "journal", "--dirs", "--quiet-ms", "100", "--cycles", "1", Arg(t.Path())});
    ASSERT_TRUE(p.waitForStarted());
    const std::string notReady = WaitForReady(p, notify);
    if (notReady.starts_with(kCannot))
        GTEST_SKIP() << notReady;
    ASSERT_EQ(notReady, "");
    ASSERT_TRUE(StopProcess(notify.Sender()));
    t.Remove("gone");
    t.MakeDir("made");
    ::kill(notify.Sender(), SIGCONT);
    ASSERT_TRUE(p.waitForFinished(10000));
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    socket.Take();
    auto byReason = EntriesByReason(socket);
    ASSERT_EQ(socket.Received().size(), 2u);
    using Fields = std::multimap<std::string, std::string>;
    EXPECT_EQ(byReason["deleted"], (Fields{{"MESSAGE", "deleted directory: " + t.Abs("gone")},
                                           {"PRIORITY", "6"},
                                           {"SENTREL_PATH", t.Abs("gone")},
                                           {"SENTREL_REASON", "deleted"},
                                           {"SENTREL_SIZE", "0"},
                                           {"SENTREL_TYPE", "directory"},
                                           {"SYSLOG_IDENTIFIER", "sentrel-watch"}}));
    EXPECT_EQ(byReason["new"], (Fields{{"MESSAGE", "new directory: " + t.Abs("made")},
                                       {"PRIORITY", "6"},
                                       {"SENTREL_MTIME", MTimeOf(t.Abs("made"))},
                                       {"SENTREL_PATH", t.Abs("made")},
                                       {"SENTREL_REASON", "new"},
                                       {"SENTREL_SIZE", "0"},
                                       {"SENTREL_TYPE", "directory"},
                                       {"SYSLOG_IDENTIFIER", "sentrel-watch"}}));
    EXPECT_EQ(JournalMessage(neRenamed, "/n", 0, "/o", true), "renamed directory: /o to /n");
}

// --format journal where nothing takes the entries: said, not lost
// silently. A missing --file is reported deleted at the first cycle.
TEST(Journal, NoJournalIsAnOutputError)
{
    struct Case {
        bool socketLeftBehind;  // bound once, by nobody now
        std::string err;
    } cases[] = {
        {false, "sentrel-watch: cannot send to the journal: /run/systemd/journal/socket: No such file or "
                "directory (is systemd-journald running?)\n"},
        {true, "sentrel-watch: writing the journal entries to /run/systemd/journal/socket: Connection refused\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.socketLeftBehind ? "a socket left behind" : "no socket");
        testutil::TempTree t, journal;
        if (c.socketLeftBehind)
            DatagramSocket gone(journal.Abs("socket"));
        QProcess p;
        p.start(kSandbox, {"socket", Arg(journal.Path()), SENTREL_WATCH_BIN, "--format", "journal", "--quiet-ms",
                           "50", "--file", Arg(t.Abs("missing"))});
        std::string err;
        WaitUntil([&] {
            err += p.readAllStandardError().toStdString();
            return err.find("watching") != std::string::npos || p.state() == QProcess::NotRunning;
        });
        t.Write("neighbour");  // any change in the file's directory starts a cycle
        ASSERT_TRUE(p.state() == QProcess::NotRunning || p.waitForFinished(10000));
        err += p.readAllStandardError().toStdString();
        if (p.exitCode() == kNoSandbox)
            GTEST_SKIP() << err;
        EXPECT_EQ(p.exitCode(), kExitOutput);
        // Refused only once there is a record to send.
        const std::string watching = "sentrel-watch: watching " + t.Abs("missing") + " (missing)\n";
        EXPECT_EQ(err, (c.socketLeftBehind ? watching : "") + c.err);
    }
}

// What a Type=notify unit's manager is told, on an abstract socket: READY=1
// with the file count once watching, the last cycle's counts after each,
// STOPPING=1 at the end. The records still go to stdout.
TEST(ServiceNotify, ReadyStatusAndStopping)
{
    testutil::TempTree t;
    t.Write("a", "1");
    t.Write("b", "1");
    const std::string name = "@sentrel-notify-test-" + std::to_string(::getpid());
    DatagramSocket notify(name);
    // Set in this process only while the child starts: a child modifier may
    // run in memory shared with this process (vfork).
    qputenv("NOTIFY_SOCKET", QByteArray::fromStdString(name));
    WatchProcess w({"--quiet-ms", "50", Arg(t.Path())});
    qunsetenv("NOTIFY_SOCKET");
    ASSERT_TRUE(notify.WaitFor("READY=1"));
    // Ready once watching: the line on stderr was said before.
    ASSERT_TRUE(w.WaitForErr("\n"));
    EXPECT_EQ(notify.Received().front(), "READY=1\nSTATUS=watching 2 files; no changes reported yet");
    EXPECT_EQ(notify.Sender(), pid_t(w.Pid()));
    t.Remove("a");
    ASSERT_TRUE(w.WaitForLines(1));
    ASSERT_TRUE(notify.WaitFor("STATUS=watching 1 file; last cycle: 0 new, 1 deleted, 0 changed"));
    ::kill(pid_t(w.Pid()), SIGTERM);
    EXPECT_EQ(w.WaitForExit(), 0);
    notify.Take();
    EXPECT_EQ(notify.Received().back(), "STOPPING=1");
}

// The --exec command is not the service: it is not given the manager's
// socket, the rest of the environment it is.
TEST(ServiceNotify, TheExecCommandIsNotTheService)
{
    testutil::TempTree t;
    t.MakeDir("w");
    const std::string name = "@sentrel-notify-exec-test-" + std::to_string(::getpid());
    DatagramSocket notify(name);
    qputenv("NOTIFY_SOCKET", QByteArray::fromStdString(name));
    qputenv("SENTREL_TEST_KEPT", "kept");
    WatchProcess w({"--once", "--quiet-ms", "50", "--exec",
                    Arg("echo \"${NOTIFY_SOCKET-none} $SENTREL_TEST_KEPT $SENTREL_EVENTS\" > '" + t.Abs("env") + "'"),
                    Arg(t.Abs("w"))});
    qunsetenv("NOTIFY_SOCKET");
    qunsetenv("SENTREL_TEST_KEPT");
    ASSERT_TRUE(notify.WaitFor("READY=1"));
    t.Write("w/a", "x");
    EXPECT_EQ(w.WaitForExit(), 0) << w.Err();
    std::ifstream in(t.Abs("env"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "none kept 1\n");
}
