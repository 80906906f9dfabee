// sentrel-watch --listen and --ask end to end: real processes, real sockets.
// What a since answers is checked against what was done and against a find
// diff, also across a restart and a kill -9 with --state; subscribers
// against the output; the protocol's faults against a connection that
// lives on.

#include "testutil.h"
#include "watchprocess.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using testutil::WaitUntil;

namespace {

// One connection to the service; its waits pump the event loop, so that
// the watcher's output is read meanwhile and never holds it up.
class Client {
public:
    // The address is zeroed and one byte less than its size is copied, so the path stays
    // terminated. A failed connect is only noted in FConnected, since a constructor has no result
    // to return.
    explicit Client(const std::string& socket)
    {
        FFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
        FConnected = ::connect(FFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~Client() { Close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    bool Connected() const { return FConnected; }
    // Setting FFd to -1 lets the destructor run after an explicit Close without closing a
    // descriptor number that may by then belong to something else.
    void Close()
    {
        if (FFd >= 0)
            ::close(FFd);
        FFd = -1;
    }
    // Ends only this side's sending: the service reads an end of input, while its answers can
    // still be received here.
    void ShutWrite() { ::shutdown(FFd, SHUT_WR); }
    bool Send(const std::string& text)
    {
        // A stream socket may take only part of the text, so the loop goes on from where the last
        // send stopped. MSG_NOSIGNAL turns a closed peer into a false result instead of a SIGPIPE
        // that would end the test program.
        for (size_t at = 0; at < text.size();) {
            const ssize_t n = ::send(FFd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            at += size_t(n);
        }
        return true;
    }
    // The next line, without its break; nothing at the end or after `timeout`.
    std::optional<std::string> Line(std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        std::optional<std::string> line;
        // Lines already in FIn are handed out before the socket is looked at, so those that came
        // together with the end of the connection are not lost. The wait also stops, with `line`
        // still empty, once the end was seen and no whole line is left, or once a receive failed.
        WaitUntil([&] {
            if (const size_t nl = FIn.find('\n'); nl != std::string::npos) {
                line = FIn.substr(0, nl);
                FIn.erase(0, nl + 1);
                return true;
            }
            return FEnded || !Take();
        }, timeout);
        return line;
    }
    // The peer closed the connection (within `timeout`).
    bool Ended(std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        // Whatever still arrives is kept in FIn, so Line can hand it out afterwards. Only an
        // orderly end counts: a receive that fails leaves FEnded false and the wait runs to its
        // timeout.
        return WaitUntil([&] {
            Take();
            return FEnded;
        }, timeout);
    }
    // Takes the next line as the answer, whatever it is. On a subscribed connection a cycle that
    // came earlier would be returned instead. Without an answer the result is an empty object,
    // whose values read as empty or false.
    QJsonObject Ask(const std::string& request)
    {
        EXPECT_TRUE(Send(request + "\n"));
        const std::optional<std::string> line = Line();
        EXPECT_TRUE(line) << "no answer to " << request;
        return line ? QJsonDocument::fromJson(QByteArray::fromStdString(*line)).object() : QJsonObject();
    }

private:
    // What has come, without waiting; false once the connection failed.
    bool Take()
    {
        // Reads until the socket has nothing more, so one call can gather many lines or just part
        // of one. FIn keeps the unfinished rest for the next call.
        char buffer[1 << 16];
        for (;;) {
            const ssize_t n = ::recv(FFd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                FIn.append(buffer, size_t(n));
                continue;
            }
            // The end of the connection still returns true: Line then makes one more pass and
            // finds a line received just before the end.
            if (n == 0)
                FEnded = true;
            return n == 0 || errno == EAGAIN || errno == EWOULDBLOCK;
        }
    }
    int FFd = -1;
    bool FConnected = false;
    bool FEnded = false;
    std::string FIn;
};

// Asks over a connection of its own, so the answer cannot mix with what a subscribed client
// receives. Returns an empty string if no clock came.
std::string Clock(const std::string& socket)
{
    Client c(socket);
    return c.Ask(R"({"version":1,"command":"clock"})").value("clock").toString().toStdString();
}

// The token is pasted into the request as it is, so it must hold no quote or backslash. The clocks
// and the faulty tokens used here are sent this way.
QJsonObject Since(const std::string& socket, const std::string& token)
{
    Client c(socket);
    return c.Ask(R"({"version":1,"command":"since","token":")" + token + "\"}");
}

// "reason path" and "renamed path<-from".
std::set<std::string> Net(const QJsonArray& records)
{
    // A set, because the order of the records is not compared. A record with reason "renamed",
    // path "s" and from "r" becomes "renamed s<-r".
    std::set<std::string> out;
    for (const QJsonValue& v : records) {
        const QJsonObject r = v.toObject();
        std::string line = r.value("reason").toString().toStdString() + " " + r.value("path").toString().toStdString();
        if (r.contains("from"))
            line += "<-" + r.value("from").toString().toStdString();
        out.insert(line);
    }
    return out;
}

// What a fresh answer must hold: each path of the listing as new, whatever its version.
std::set<std::string> AllNew(const std::map<std::string, std::string>& listing)
{
    std::set<std::string> out;
    for (const auto& [path, version] : listing)
        out.insert("new " + path);
    return out;
}

// A service of `tree` on `socket`, ready once it said it watches.
struct Service {
    // The tree goes last, after the extra options, as PATH. Waiting for the message keeps a test
    // from connecting before the service listens or changing files before it watches. It is an
    // EXPECT because gtest's ASSERT macros cannot be used in a constructor.
    Service(const std::string& tree, const std::string& socket, QStringList more = {})
        : Process(QStringList{"--listen", Arg(socket), "--format", "json"} + more + QStringList{Arg(tree)})
    {
        EXPECT_TRUE(Process.WaitForErr("sentrel-watch: watching ")) << Process.Err();
    }
    // SIGTERM, as a user ends it: it cleans up after itself.
    void Stop()
    {
        ::kill(pid_t(Process.Pid()), SIGTERM);
        // Waits for the exit, so a caller can check right afterwards that the socket is gone or
        // start another service at the same path.
        EXPECT_EQ(Process.WaitForExit(), 0);
    }
    WatchProcess Process;
};

void Append(const std::string& file, const std::string& text)
{
    // The temporary stream is closed at the end of the statement, so the text has reached the file
    // before the caller asks the service about it.
    std::ofstream(file, std::ios::app) << text;
}

}  // namespace

TEST(ServiceCli, SinceNetsEachChangeAsDone)
{
    struct Case {
        const char* Name;
        // Names here and in Net are relative to the watched directory w; the steps name the same
        // files from the root of the temporary tree, as "w/a".
        std::vector<std::string> Before;  // files there at the start
        // Each step's changes; a since after each makes it a cycle of its own.
        std::vector<std::function<void(const testutil::TempTree&)>> Steps;
        // Runs the service with --renames. A move is then one "renamed" record instead of a
        // deletion and a new file.
        bool Renames;
        std::set<std::string> Net;
    };
    using T = const testutil::TempTree&;
    const std::vector<Case> cases = {
        {"a file modified", {"a"}, {[](T t) { Append(t.Abs("w/a"), "more"); }}, false, {"changed a"}},
        {"a file made", {}, {[](T t) { t.Write("w/n", "x"); }}, false, {"new n"}},
        {"a file deleted", {"d"}, {[](T t) { t.Remove("w/d"); }}, false, {"deleted d"}},
        {"a file renamed", {"r"}, {[](T t) { fs::rename(t.Abs("w/r"), t.Abs("w/s")); }}, false, {"deleted r", "new s"}},
        {"a file renamed, with --renames", {"r"}, {[](T t) { fs::rename(t.Abs("w/r"), t.Abs("w/s")); }}, true,
         {"renamed s<-r"}},
        {"renamed twice, with --renames", {"r"},
         {[](T t) { fs::rename(t.Abs("w/r"), t.Abs("w/s")); }, [](T t) { fs::rename(t.Abs("w/s"), t.Abs("w/sub/u")); }},
         true, {"renamed sub/u<-r"}},
        {"a new directory with a file", {}, {[](T t) { t.Write("w/nd/deeper/f", "x"); }}, false, {"new nd/deeper/f"}},
        {"made then deleted nets nothing", {}, {[](T t) { t.Write("w/t", "x"); }, [](T t) { t.Remove("w/t"); }}, false,
         {}},
        {"changed then deleted is a deletion", {"c"},
         {[](T t) { Append(t.Abs("w/c"), "x"); }, [](T t) { t.Remove("w/c"); }}, false, {"deleted c"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        testutil::TempTree t;
        t.MakeDir("w/sub");
        for (const std::string& f : c.Before)
            t.Write("w/" + f, "1");
        // The socket lies beside w, not in it, so making it is no change in the watched tree.
        const std::string socket = t.Abs("s");
        // A quiet period no answer could wait for: each since runs its cycle at once.
        Service service(t.Abs("w"), socket,
                        QStringList{"--quiet-ms", "1000000"} + (c.Renames ? QStringList{"--renames"} : QStringList{}));
        // The clock is taken before the listing and nothing changes between them, so both describe
        // the same starting point.
        const std::string token = Clock(socket);
        ASSERT_FALSE(token.empty());
        const auto before = FindListing(t.Abs("w"), true);
        // Each since repeats the first token, so its answer covers everything from the start. The
        // records are compared only after the last step; here it matters that the token is still
        // known, which "fresh" being false shows.
        for (const auto& step : c.Steps) {
            step(t);
            // Synced: the step is a cycle of its own before the next is made.
            EXPECT_FALSE(Since(socket, token).value("fresh").toBool());
        }
        // This answer has to net all the cycles since the token. For "renamed twice" the cycles
        // saw r to s and then s to sub/u, and one record remains: "renamed sub/u<-r". A file made
        // in one cycle and deleted in the next leaves none.
        const QJsonObject answer = Since(socket, token);
        EXPECT_EQ(answer.value("version").toInt(), 1);
        EXPECT_FALSE(answer.value("fresh").toBool());
        EXPECT_EQ(Net(answer.value("records").toArray()), c.Net);
        // Two listings know only paths that went and paths that came, so a rename looks like
        // "deleted r" and "new s" there. The comparison therefore holds only without --renames.
        if (!c.Renames) {
            EXPECT_EQ(Net(answer.value("records").toArray()), Differences(before, FindListing(t.Abs("w"), true)));
        }
        // Nothing since the new clock.
        const QJsonObject again = Since(socket, answer.value("clock").toString().toStdString());
        EXPECT_TRUE(again.value("records").toArray().isEmpty());
    }
}

TEST(ServiceCli, SinceAcrossARestartOrAKillEqualsAFindDiff)
{
    for (const bool kill : {false, true}) {
        SCOPED_TRACE(kill ? "killed with -9" : "ended cleanly");
        testutil::TempTree t;
        // Twenty files go round four directories by i % 4: f1 and f5 are in d1, f2 and f6 in d2,
        // f4 in d0. The changes below rely on this.
        for (int i = 0; i < 20; ++i)
            t.Write("w/d" + std::to_string(i % 4) + "/f" + std::to_string(i), "1");
        const std::string socket = t.Abs("s"), state = t.Abs("state");
        const QStringList more{"--state", Arg(state)};
        // The token and the listing outlive the first service: the second one must answer from the
        // clock the first one gave.
        std::string token;
        std::map<std::string, std::string> before;
        {
            Service service(t.Abs("w"), socket, more);
            token = Clock(socket);
            before = FindListing(t.Abs("w"), true);
            // Told while it ran...
            t.Write("w/d0/told", "x");
            Append(t.Abs("w/d1/f1"), "x");
            ASSERT_FALSE(Since(socket, token).value("fresh").toBool());
            // ...and made while it still ran, its cycle perhaps not over.
            t.Remove("w/d2/f2");
            // A kill lets the service tidy nothing: what it had not yet saved is lost, and its
            // socket file stays behind for the next service to replace.
            if (kill) {
                ::kill(pid_t(service.Process.Pid()), SIGKILL);
            } else {
                service.Stop();
            }
        }
        // While nothing ran.
        t.Write("w/d3/offline", "x");
        t.Remove("w/d0/f4");
        Append(t.Abs("w/d1/f5"), "x");
        fs::rename(t.Abs("w/d2/f6"), t.Abs("w/d3/f6moved"));
        {
            Service service(t.Abs("w"), socket, more);
            // The answer must join three stretches: changes already told, the deletion of d2/f2
            // that may have had no cycle, and those made while nothing ran. Together that is eight
            // records: new d0/told, d3/offline and d3/f6moved; changed d1/f1 and d1/f5; deleted
            // d2/f2, d0/f4 and d2/f6.
            const QJsonObject answer = Since(socket, token);
            EXPECT_FALSE(answer.value("fresh").toBool());
            EXPECT_EQ(Net(answer.value("records").toArray()), Differences(before, FindListing(t.Abs("w"), true)));
            EXPECT_TRUE(fs::exists(state + ".since"));
            service.Stop();
        }
        // A state made with other settings is not taken up: nor are its clocks.
        Service other(t.Abs("w"), socket, more + QStringList{"--ignore", "*.x"});
        const QJsonObject fresh = Since(socket, token);
        EXPECT_TRUE(fresh.value("fresh").toBool());
        EXPECT_EQ(Net(fresh.value("records").toArray()), AllNew(FindListing(t.Abs("w"), true)));
    }
}

TEST(ServiceCli, ATokenItCannotAnswerGetsTheWholeListFresh)
{
    testutil::TempTree t;
    for (int i = 0; i < 30; ++i)
        t.Write("w/sub" + std::to_string(i % 3) + "/f" + std::to_string(i), "1");
    t.Write("other/x", "1");
    const std::string socket = t.Abs("s");
    std::string otherRun;
    {
        // The block ends this service before the one under test starts at the same socket path.
        // Its clock is well formed and for the same tree, yet belongs to a run that kept no state.
        Service earlier(t.Abs("w"), socket);
        otherRun = Clock(socket);  // without --state: this run's alone
    }
    std::string otherTree;
    {
        Service other(t.Abs("other"), t.Abs("s2"));
        otherTree = Clock(t.Abs("s2"));
    }
    Service service(t.Abs("w"), socket);
    const std::string mine = Clock(socket);
    // Keeps the current clock up to and including its last ":" and puts 99 after it: the right run
    // and tree, but a number this service has not reached.
    const std::string future = mine.substr(0, mine.rfind(':') + 1) + "99";
    for (const std::string& token : {otherRun, otherTree, std::string("garbage"), future, std::string()}) {
        SCOPED_TRACE(token);
        const QJsonObject answer = Since(socket, token);
        EXPECT_TRUE(answer.value("fresh").toBool());
        EXPECT_EQ(Net(answer.value("records").toArray()), AllNew(FindListing(t.Abs("w"), true)));
        // The clock that comes with a fresh list is a usable token: a client that starts over once
        // gets only changes from then on.
        EXPECT_FALSE(Since(socket, answer.value("clock").toString().toStdString()).value("fresh").toBool());
    }
}

TEST(ServiceCli, SubscribersGetWhatTheOutputPrintsAndAStalledOneFallsBehind)
{
    testutil::TempTree t;
    t.MakeDir("w");
    const std::string socket = t.Abs("s");
    Service service(t.Abs("w"), socket);
    // Held by pointer because a Client can be neither copied nor moved. The ack is read here, so
    // each later line a reader gets must belong to a cycle.
    std::vector<std::unique_ptr<Client>> readers;
    for (int i = 0; i < 3; ++i) {
        readers.push_back(std::make_unique<Client>(socket));
        const QJsonObject ack = readers.back()->Ask(R"({"version":1,"command":"subscribe"})");
        EXPECT_TRUE(ack.value("subscribed").toBool());
    }
    Client stalled(socket);
    // Its ack is left unread too; it is the first line taken when this client finally reads.
    ASSERT_TRUE(stalled.Send("{\"version\":1,\"command\":\"subscribe\"}\n"));
    // Each burst a cycle of its own, forced by a since; the stalled client
    // never reads meanwhile. Long names make the queue pass its bound in a
    // few bursts.
    const std::string token = Clock(socket);
    // With at most four digits added a name has 244 bytes, within the usual limit of 255 for one
    // file name. A burst of 4000 then carries close to 1 MB in its names alone.
    const std::string longName(240, 'n');
    std::set<std::string> made;
    constexpr int kBursts = 3, kFiles = 4000;
    for (int b = 0; b < kBursts; ++b) {
        for (int i = 0; i < kFiles; ++i) {
            const std::string name = "b" + std::to_string(b) + "/" + longName + std::to_string(i);
            t.Write("w/" + name, "x");
            made.insert("new " + name);
        }
        // The answer is not used. The request only makes the service run its cycle now, and it
        // goes over a separate connection, so no subscriber sees that answer.
        Since(socket, token);
        // The readers have this burst's cycle while the stalled one holds back.
        for (auto& reader : readers) {
            // Counts distinct records until all 4000 of the burst are there, however many cycles
            // bring them. If some never come, Line runs into its timeout and the ASSERT ends the
            // test.
            std::set<std::string> got;
            while (got.size() < size_t(kFiles)) {
                const std::optional<std::string> line = reader->Line();
                ASSERT_TRUE(line);
                const QJsonObject message = QJsonDocument::fromJson(QByteArray::fromStdString(*line)).object();
                ASSERT_EQ(message.value("subscription").toString(), "cycle") << line->substr(0, 200);
                const std::set<std::string> records = Net(message.value("records").toArray());
                got.insert(records.begin(), records.end());
            }
        }
    }
    // The output printed the same records, with PATH before each.
    const std::string prefix = t.Abs("w") + "/";
    // The names differ by burst and by number, so made holds 3 * 4000 = 12000 entries, one for
    // each line expected.
    ASSERT_TRUE(service.Process.WaitForLines(made.size()));
    std::set<std::string> printed;
    for (const std::string& line : service.Process.Lines()) {
        const QJsonObject r = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
        const std::string path = r.value("path").toString().toStdString();
        ASSERT_TRUE(path.starts_with(prefix)) << path;
        // Cutting PATH off gives the same "reason path" form that made holds. The output prints
        // full paths, the subscription relative ones.
        printed.insert(r.value("reason").toString().toStdString() + " " + path.substr(prefix.size()));
    }
    EXPECT_EQ(printed, made);
    // The stalled one: its ack, the cycles that fitted, then told once it
    // fell behind, and nothing more of the subscription after that.
    std::optional<std::string> line = stalled.Line();
    ASSERT_TRUE(line);
    EXPECT_NE(line->find("\"subscribed\":true"), std::string::npos);
    bool fell = false;
    // Ends at the "fell behind" message, or when no line comes any more; the ASSERT after the loop
    // tells the two apart.
    while (!fell && (line = stalled.Line())) {
        const QJsonObject message = QJsonDocument::fromJson(QByteArray::fromStdString(*line)).object();
        fell = message.value("subscription").toString() == "fell behind";
        if (!fell) {
            ASSERT_EQ(message.value("subscription").toString(), "cycle");
        }
    }
    ASSERT_TRUE(fell);
    t.Write("w/after", "x");
    Since(socket, token);
    // Ask returns the next line whatever it is, so a cycle still sent for w/after would be taken
    // here first. A clock in it shows that the connection still answers requests although its
    // subscription is over.
    const QJsonObject next = stalled.Ask(R"({"version":1,"command":"clock"})");
    EXPECT_TRUE(next.contains("clock")) << QJsonDocument(next).toJson().toStdString();
}

TEST(ServiceCli, AFaultyRequestIsAnsweredAndTheConnectionLivesOn)
{
    testutil::TempTree t;
    t.Write("w/a", "1");
    // With w/a this makes 3001 files, so a fresh answer is long enough for a client to leave while
    // it is still being sent.
    for (int i = 0; i < 3000; ++i)
        t.Write("w/many/f" + std::to_string(i), "1");
    const std::string socket = t.Abs("s");
    Service service(t.Abs("w"), socket);
    Client c(socket);
    // Each request with a part of the error it must get. Only the part is compared, so the rest of
    // the wording may change.
    const std::vector<std::pair<std::string, std::string>> faults = {
        {"garbage", "not JSON"},
        {"[1,2]", "not a JSON object"},
        {R"({"command":"clock"})", "\"version\":1"},
        {R"({"version":2,"command":"clock"})", "\"version\":1"},
        {R"({"version":1})", "no \"command\""},
        {R"({"version":1,"command":"rewind"})", "unknown command"},
        {R"({"version":1,"command":"since"})", "needs a \"token\""},
        {R"({"version":1,"command":"since","token":5})", "needs a \"token\""},
        {std::string(70000, 'x'), "longer than 65536 bytes"},
    };
    for (const auto& [request, error] : faults) {
        SCOPED_TRACE(request.substr(0, 60));
        const QJsonObject answer = c.Ask(request);
        EXPECT_EQ(answer.value("version").toInt(), 1);
        EXPECT_NE(answer.value("error").toString().toStdString().find(error), std::string::npos)
            << answer.value("error").toString().toStdString();
        // A good request after each fault, on the same connection, shows that the service found
        // the start of the next line again. After the 70000 bytes it must have dropped everything
        // up to the line break.
        EXPECT_TRUE(c.Ask(R"({"version":1,"command":"clock"})").contains("clock"));
    }
    // An oversized line sent in pieces, its end with the next request.
    ASSERT_TRUE(c.Send(std::string(40000, 'y')));
    // The limit of 65536 bytes is passed within this second piece, before any line break has come.
    ASSERT_TRUE(c.Send(std::string(40000, 'y')));
    // The text finishes the long line and brings a whole request behind it. The rest of the long
    // line must not count as a request of its own: exactly one error is due, and the clock is the
    // line after it.
    EXPECT_TRUE(c.Ask(R"(y", "z"}
{"version":1,"command":"clock"})").contains("error"));
    EXPECT_TRUE(QJsonDocument::fromJson(QByteArray::fromStdString(c.Line().value_or(""))).object().contains("clock"));
    // Half-closed: a request cut off is told; a whole one is answered; then
    // the service ends the connection.
    {
        Client half(socket);
        // No line break follows, so the request is unfinished when the service reads the end of
        // input. It must say so instead of running what looks like a complete command.
        ASSERT_TRUE(half.Send(R"({"version":1,"command":"clock"})"));
        half.ShutWrite();
        EXPECT_NE(half.Line().value_or("").find("cut off"), std::string::npos);
        EXPECT_TRUE(half.Ended());
    }
    {
        Client half(socket);
        // The same request with its line break is complete and must be answered, although the
        // client has already stopped sending.
        ASSERT_TRUE(half.Send("{\"version\":1,\"command\":\"clock\"}\n"));
        half.ShutWrite();
        EXPECT_NE(half.Line().value_or("").find("\"clock\""), std::string::npos);
        EXPECT_TRUE(half.Ended());
    }
    // Clients gone in the middle of a long answer, or subscribed, harm
    // nothing and leave nothing open.
    const auto descriptors = [&] {
        // Lists the service's open descriptors in /proc. The directory is opened by the test
        // program, so the listing adds nothing to the number it returns.
        const std::string dir = "/proc/" + std::to_string(service.Process.Pid()) + "/fd";
        return std::distance(fs::directory_iterator(dir), fs::directory_iterator());
    };
    // The baseline includes the connection of c, which stays open to the end. Both half-closed
    // clients are gone from it, since Ended has seen the service close them.
    const auto open = descriptors();
    // The client is destroyed at the end of each round, so the service loses a subscriber that
    // never said it would leave.
    for (int i = 0; i < 3; ++i) {
        Client subscribed(socket);
        EXPECT_TRUE(subscribed.Ask(R"({"version":1,"command":"subscribe"})").value("subscribed").toBool());
    }
    for (int i = 0; i < 5; ++i) {
        Client gone(socket);
        // Two requests, each due a list of 3001 records, and neither answer is read: the client
        // closes while the service still has much to send.
        ASSERT_TRUE(gone.Send("{\"version\":1,\"command\":\"since\",\"token\":\"garbage\"}\n"));
        ASSERT_TRUE(gone.Send("{\"version\":1,\"command\":\"since\",\"token\":\"garbage\"}\n"));
    }
    const QJsonObject whole = Since(socket, "garbage");
    EXPECT_EQ(whole.value("records").toArray().size(), 3001);
    // The service lets go of a descriptor only when it notices that the client has left, so the
    // count is waited for, not read once. One left open would keep it above the baseline until the
    // timeout.
    EXPECT_TRUE(WaitUntil([&] { return descriptors() == open; })) << descriptors() << " open, " << open << " before";
    EXPECT_TRUE(c.Ask(R"({"version":1,"command":"clock"})").contains("clock"));
}

TEST(ServiceCli, ASecondServiceIsRefusedAndAStaleSocketReplaced)
{
    testutil::TempTree t;
    t.Write("w/a", "1");
    const std::string socket = t.Abs("s");
    {
        Service first(t.Abs("w"), socket);
        // Runs to its end within the call: the second service must give up by itself, and with
        // status 6, while the first is still running.
        const WatchRun second = RunWatch({"--listen", Arg(socket), Arg(t.Abs("w"))});
        EXPECT_EQ(second.Status, 6);
        EXPECT_NE(second.Err.find("sentrel-watch: --listen " + socket + ": another service listens there"),
                  std::string::npos)
            << second.Err;
        // The first still serves.
        EXPECT_FALSE(Clock(socket).empty());
        first.Stop();
    }
    // A clean end removes the socket file, which is also what lets the next block bind at the same
    // path.
    EXPECT_FALSE(fs::exists(socket));
    // A socket nobody listens at, as a killed service leaves it.
    {
        // Closing a bound socket does not remove its file. It is never listened at, so a connect
        // to it is refused, which is how a dead socket differs from one in use.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    ASSERT_TRUE(fs::is_socket(socket));
    {
        Service again(t.Abs("w"), socket);
        EXPECT_FALSE(Clock(socket).empty());
        again.Stop();
    }
    // Something else in its place is left alone.
    t.Write("s", "mine");
    // The plain file just written has the very path that `socket` names. It must be neither
    // removed nor replaced, as the check after the run confirms.
    const WatchRun refused = RunWatch({"--listen", Arg(socket), Arg(t.Abs("w"))});
    EXPECT_EQ(refused.Status, 6);
    EXPECT_NE(refused.Err.find("something else is there"), std::string::npos) << refused.Err;
    EXPECT_TRUE(fs::is_regular_file(socket));
    // Asking where there is no socket at all ends with the same status 6, but with a message of
    // its own.
    const WatchRun noService = RunWatch({"--ask", Arg(t.Abs("none")), "clock"});
    EXPECT_EQ(noService.Status, 6);
    EXPECT_NE(noService.Err.find("no service listens there"), std::string::npos) << noService.Err;
}

TEST(ServiceCli, AutoMakesAPrivateSocketPerTreeAndAskFindsIt)
{
    testutil::TempTree t;
    t.Write("w/a", "1");
    t.MakeDir("run");
    ::chmod(t.Abs("run").c_str(), 0700);
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    // Copied, because the setenv calls below may make the string that getenv returned invalid.
    // Afterwards `saved` only tells whether the variable was set at all.
    const std::string keep = saved ? saved : "";
    ::setenv("XDG_RUNTIME_DIR", t.Abs("run").c_str(), 1);
    {
        Service service(t.Abs("w"), "auto");
        struct stat dir {}, sock {};
        ASSERT_EQ(::stat(t.Abs("run/sentrel").c_str(), &dir), 0);
        // The mask takes in the setuid, setgid and sticky bits, so the mode must be exactly 0700.
        EXPECT_EQ(dir.st_mode & 07777, 0700u);
        std::vector<fs::path> sockets;
        for (const auto& e : fs::directory_iterator(t.Abs("run/sentrel")))
            sockets.push_back(e.path());
        ASSERT_EQ(sockets.size(), 1u);
        EXPECT_TRUE(sockets[0].filename().string().ends_with("-w.sock")) << sockets[0];
        // lstat does not follow a link, so a symbolic link to a socket would fail the check below.
        ASSERT_EQ(::lstat(sockets[0].c_str(), &sock), 0);
        EXPECT_TRUE(S_ISSOCK(sock.st_mode));
        EXPECT_EQ(sock.st_mode & 0777, 0600u);
        // Given the tree instead of a socket path, --ask must work out the same name that --listen
        // made for it.
        const WatchRun asked = RunWatch({"--ask", "auto", Arg(t.Abs("w")), "clock"});
        EXPECT_EQ(asked.Status, 0) << asked.Err;
        const QJsonObject clock = QJsonDocument::fromJson(QByteArray::fromStdString(asked.Out)).object();
        ASSERT_TRUE(clock.contains("clock")) << asked.Out;
        const WatchRun since =
            RunWatch({"--ask", "auto", Arg(t.Abs("w")), "since", clock.value("clock").toString()});
        EXPECT_EQ(since.Status, 0) << since.Err;
        EXPECT_NE(since.Out.find("\"fresh\":false"), std::string::npos) << since.Out;
        // With a socket path no tree is named. A token the service does not know is not an error
        // for --ask: it exits with 0 and prints the whole list.
        const WatchRun bad = RunWatch({"--ask", Arg(sockets[0].string()), "since", "garbage"});
        EXPECT_EQ(bad.Status, 0);
        EXPECT_NE(bad.Out.find("\"fresh\":true"), std::string::npos);
        // The same tree leads to the same socket, so a second automatic service meets the first
        // and is refused.
        EXPECT_EQ(RunWatch({"--listen", "auto", Arg(t.Abs("w"))}).Status, 6);
        // Subscribed, it prints each cycle as it comes, until the service ends.
        WatchProcess subscriber({"--ask", "auto", Arg(t.Abs("w")), "subscribe"});
        // The ack must be seen before w/b is written, or its cycle could run before the
        // subscription began and never reach this process.
        ASSERT_TRUE(subscriber.WaitForLine([](const std::string& l) { return l.find("\"subscribed\":true") != l.npos; }));
        t.Write("w/b", "1");
        Since(sockets[0].string(), "garbage");
        ASSERT_TRUE(subscriber.WaitForLine([](const std::string& l) {
            return l.find("\"subscription\":\"cycle\"") != l.npos && l.find("\"path\":\"b\"") != l.npos;
        }));
        // The service has to end first: a subscriber runs until its connection closes, and then
        // counts that as a normal end with status 0.
        service.Stop();
        EXPECT_EQ(subscriber.WaitForExit(), 0);
    }
    // A sentrel directory others may enter is refused, not used.
    ::chmod(t.Abs("run/sentrel").c_str(), 0755);
    WatchRun open = RunWatch({"--listen", "auto", Arg(t.Abs("w"))});
    EXPECT_EQ(open.Status, 6);
    EXPECT_NE(open.Err.find("others may enter it"), std::string::npos) << open.Err;
    ::chmod(t.Abs("run/sentrel").c_str(), 0700);
    // A long runtime directory still fits the socket, its name cut; one too
    // long for any is said.
    ASSERT_LT(t.Path().size(), 70u);
    // 76 bytes: the socket path's 107 leave no room for the tree's name.
    const std::string longer = t.Abs(std::string(76 - t.Path().size() - 1, 'l'));
    fs::create_directories(longer);
    ::setenv("XDG_RUNTIME_DIR", longer.c_str(), 1);
    {
        Service fits(t.Abs("w"), "auto");
        size_t found = 0;
        for (const auto& e : fs::directory_iterator(longer + "/sentrel")) {
            // "/sentrel/" takes 9 bytes and ".sock" 5, with 16 for the name between them, 106 in
            // all. Adding "-w" would make 108, one more than the 107 that fit, so the tree's name
            // is left out.
            EXPECT_EQ(e.path().string().size(), 76u + 9 + 16 + 5) << e.path();
            ++found;
        }
        EXPECT_EQ(found, 1u);
    }
    // 76 + 1 + 100 = 177 bytes, already past 107 before a socket name is added, so cutting the
    // name cannot help.
    const std::string tooLong = longer + "/" + std::string(100, 'x');
    fs::create_directories(tooLong);
    ::setenv("XDG_RUNTIME_DIR", tooLong.c_str(), 1);
    WatchRun far = RunWatch({"--listen", "auto", Arg(t.Abs("w"))});
    EXPECT_EQ(far.Status, 6);
    EXPECT_NE(far.Err.find("too long"), std::string::npos) << far.Err;
    ::unsetenv("XDG_RUNTIME_DIR");
    WatchRun none = RunWatch({"--listen", "auto", Arg(t.Abs("w"))});
    EXPECT_EQ(none.Status, 6);
    EXPECT_NE(none.Err.find("XDG_RUNTIME_DIR is not set"), std::string::npos) << none.Err;
    // If the variable was not set at the start, the unsetenv above has already put things back.
    if (saved)
        ::setenv("XDG_RUNTIME_DIR", keep.c_str(), 1);
}

TEST(ServiceCli, AnotherUsersProcessIsRefused)
{
    // Only root may switch to another user id, which the child below has to do, so the test is
    // skipped for everyone else.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as another user";
    testutil::TempTree t;
    t.Write("w/a", "1");
    ::chmod(t.Path().c_str(), 0755);
    // The root of the temporary tree was opened to others first: without the right to pass through
    // it, the child could not reach the socket and its connect would fail before the service saw
    // it.
    const std::string socket = t.Abs("s");
    Service service(t.Abs("w"), socket);
    // Open to all on purpose: the peer's user is still checked.
    ::chmod(socket.c_str(), 0666);
    // The child cannot report through gtest, so it sends what it heard back through this pipe and
    // tells its own failures by its exit status.
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe[0]);
        // The group goes first, since after setuid the process is no longer root and may not
        // change it. Leaving by _exit skips the destructors and exit handlers copied from the
        // parent, which still owns the service.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            ::_exit(3);
        const char request[] = "{\"version\":1,\"command\":\"clock\"}\n";
        [[maybe_unused]] ssize_t sent = ::send(fd, request, sizeof request - 1, MSG_NOSIGNAL);
        char buffer[512];
        ssize_t n, all = 0;
        // Reads until the service closes the connection. At 511 bytes the room left is 0, read
        // returns 0 and the loop ends as well.
        while ((n = ::read(fd, buffer + all, sizeof buffer - 1 - all)) > 0)
            all += n;
        [[maybe_unused]] ssize_t w = ::write(pipe[1], buffer, size_t(all));
        ::_exit(0);
    }
    ::close(pipe[1]);
    std::string heard;
    char buffer[512];
    // Ends when the child has exited. The parent closed its own writing end first; with that still
    // open, read would wait here forever.
    for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;)
        heard.append(buffer, size_t(n));
    ::close(pipe[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    // Status 2 means the child could not change its user, 3 that it could not connect. With 0 it
    // did connect, so the refusal must have come from the service as a message.
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(heard.find("refused"), std::string::npos) << heard;
    EXPECT_EQ(heard.find("\"clock\""), std::string::npos) << heard;
    // Refusing the other user must not disturb the service for its own.
    EXPECT_FALSE(Clock(socket).empty());
}

TEST(ServiceCli, TheCycleASinceRunsIsABurstForEveryOtherSinkToo)
{
    testutil::TempTree t;
    t.MakeDir("w");
    // The file the command writes to lies outside w, so writing it is not a change that would
    // start another cycle.
    const std::string socket = t.Abs("s"), ran = t.Abs("ran");
    // The quiet period is 1000 seconds, far longer than the waits here, so only the since can end
    // the burst. The command appends the number of its events to the file.
    Service service(t.Abs("w"), socket,
                    {"--quiet-ms", "1000000", "--exec", Arg("echo \"$SENTREL_EVENTS\" >> '" + ran + "'")});
    const std::string token = Clock(socket);
    t.Write("w/a", "1");
    t.Write("w/b", "1");
    // Both files must be in this one answer: the since may not reply before its cycle has taken in
    // what was written before it.
    EXPECT_EQ(Net(Since(socket, token).value("records").toArray()), (std::set<std::string>{"new a", "new b"}));
    // The command ran for it, as for any burst; the output has it too.
    EXPECT_TRUE(WaitUntil([&] {
        // The command runs beside the service, so its file may not exist or be complete at once
        // and is opened anew on each try. The first line must be "2": one run for both files. Two
        // runs of one event each would start it with "1".
        std::ifstream in(ran);
        std::string line;
        return std::getline(in, line) && line == "2";
    }));
    ASSERT_TRUE(service.Process.WaitForLines(2));
}
