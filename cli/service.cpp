#include "cli/service.h"

#include "cli/formats.h"
#include "cli/options.h"
#include "cli/servicepath.h"
#include "watcher/treestore.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QSocketNotifier>
#include <QTimer>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

struct TServiceSink::TClient {
    uint64_t Id = 0;
    int Fd = -1;
    QSocketNotifier* Read = nullptr;
    QSocketNotifier* Write = nullptr;
    std::string In;
    std::string Out;
    size_t OutAt = 0;  // what of Out was sent
    bool Skipping = false;  // the rest of an oversized line is dropped
    bool Subscribed = false;
    bool ReadClosed = false;  // the client shut its side: answers still go out
    bool Busy = false;  // a since is under way: the next request waits
    bool Dead = false;
    size_t Pending() const { return Out.size() - OutAt; }
};

namespace {

std::string Error(const std::string& Text)
{
    return "{\"version\":1,\"error\":" + JsonString(Text) + "}";
}

std::string Records(const std::vector<TCycleRecord>& Records)
{
    std::string list = "[";
    for (const TCycleRecord& r : Records) {
        if (list.size() > 1)
            list += ',';
        list += RecordLine(TOutputFormat::Json, r);
    }
    return list + "]";
}

// What a read takes at once: a client that writes fast still lets the
// others be served.
constexpr size_t kReadChunk = 1 << 16;

}  // namespace

TServiceSink::TServiceSink(TServiceTree Tree, std::FILE* err) : FTree(std::move(Tree)), FErr(err), FLog(FTree.Root)
{
}

TServiceSink::~TServiceSink()
{
    // Each notifier goes before its descriptor; a dropped client's are on
    // their way already.
    for (auto& [id, client] : FClients) {
        if (!client->Dead) {
            delete client->Read;
            delete client->Write;
        }
        ::close(client->Fd);
    }
    FClients.clear();
    RemoveSocket();
    if (FListen >= 0)
        ::close(FListen);
}

bool TServiceSink::Listen(const std::string& Socket)
{
    auto fail = [&](const std::string& why) {
        std::fprintf(FErr, "sentrel-watch: --listen %s: %s\n", Socket.c_str(), why.c_str());
        std::fflush(FErr);
        return false;
    };
    if (Socket.size() > kMostSocketPath)
        return fail("longer than the " + std::to_string(kMostSocketPath) + " bytes a socket's path may have");
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, Socket.data(), Socket.size());
    FListen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (FListen < 0)
        return fail(std::strerror(errno));
    for (int attempt = 0;; ++attempt) {
        // Made 0600 from the start: nobody else may connect meanwhile.
        const mode_t mask = ::umask(0177);
        const int bound = ::bind(FListen, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        const int error = errno;
        ::umask(mask);
        if (bound == 0)
            break;
        if (error != EADDRINUSE)
            return fail(std::strerror(error));
        if (attempt == 0 && StaleSocket(Socket)) {
            // A service that ended without removing it.
            ::unlink(Socket.c_str());
            continue;
        }
        struct stat st {};
        if (::lstat(Socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
            return fail("another service listens there (is the tree watched already?)");
        return fail("something else is there; it is not replaced");
    }
    struct stat st {};
    if (::listen(FListen, SOMAXCONN) != 0 || ::lstat(Socket.c_str(), &st) != 0)
        return fail(std::strerror(errno));
    FSocket = Socket;
    FSocketDevice = st.st_dev;
    FSocketInode = st.st_ino;
    FAccept = new QSocketNotifier(FListen, QSocketNotifier::Read, &FOwner);
    QObject::connect(FAccept, &QSocketNotifier::activated, &FOwner, [this] { Accept(); });
    return true;
}

// Only the socket this service made: another's that took its place stays.
void TServiceSink::RemoveSocket()
{
    struct stat st {};
    if (!FSocket.empty() && ::lstat(FSocket.c_str(), &st) == 0 && st.st_dev == FSocketDevice &&
        st.st_ino == FSocketInode)
        ::unlink(FSocket.c_str());
    FSocket.clear();
}

void TServiceSink::Accept()
{
    for (;;) {
        const int fd = ::accept4(FListen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors: the connection waits in the backlog, and
            // the notifier, which would fire at once again, rests a while.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                FAccept->setEnabled(false);
                QTimer::singleShot(100, &FOwner, [this] { FAccept->setEnabled(true); });
            }
            return;  // EAGAIN, or a client gone before it was taken
        }
        ucred peer {};
        socklen_t length = sizeof peer;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::geteuid()) {
            const std::string refused = Error("refused: the service answers its own user's programs alone") + "\n";
            [[maybe_unused]] const ssize_t n = ::send(fd, refused.data(), refused.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            ::close(fd);
            continue;
        }
        auto client = std::make_unique<TClient>();
        const uint64_t id = ++FNextId;
        client->Id = id;
        client->Fd = fd;
        client->Read = new QSocketNotifier(fd, QSocketNotifier::Read, &FOwner);
        client->Write = new QSocketNotifier(fd, QSocketNotifier::Write, &FOwner);
        client->Write->setEnabled(false);
        QObject::connect(client->Read, &QSocketNotifier::activated, &FOwner, [this, id] { Readable(id); });
        QObject::connect(client->Write, &QSocketNotifier::activated, &FOwner, [this, id] { Writable(id); });
        TClient& c = *client;
        FClients.emplace(id, std::move(client));
        Settle(c);
    }
}

void TServiceSink::Readable(uint64_t Id)
{
    const auto it = FClients.find(Id);
    if (it == FClients.end() || it->second->Dead)
        return;
    TClient& c = *it->second;
    char buffer[kReadChunk];
    const ssize_t n = ::recv(c.Fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
        c.In.append(buffer, size_t(n));
    } else if (n == 0) {
        // Shut for writing alone, a client still reads; gone, it hangs up.
        pollfd hung{c.Fd, 0, 0};
        if (::poll(&hung, 1, 0) == 1 && (hung.revents & POLLHUP) != 0) {
            Drop(Id);
            return;
        }
        c.ReadClosed = true;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        Drop(Id);
        return;
    }
    Serve(Id);
}

void TServiceSink::Writable(uint64_t Id)
{
    const auto it = FClients.find(Id);
    if (it == FClients.end() || it->second->Dead)
        return;
    Flush(*it->second);
    Settle(*it->second);
}

// The requests read, one after the other: a since under way holds the next
// back, so that answers come in the order they were asked.
void TServiceSink::Serve(uint64_t Id)
{
    const auto it = FClients.find(Id);
    if (it == FClients.end())
        return;
    TClient& c = *it->second;
    while (FReady && !c.Busy && !c.Dead) {
        const size_t end = c.In.find('\n');
        if (c.Skipping) {
            if (end == std::string::npos) {
                c.In.clear();
                break;
            }
            c.In.erase(0, end + 1);
            c.Skipping = false;
            continue;
        }
        if (end == std::string::npos) {
            if (c.In.size() > kMostRequest) {
                Send(c, Error("request longer than " + std::to_string(kMostRequest) + " bytes; it is dropped"));
                c.In.clear();
                c.Skipping = true;
            } else if (c.ReadClosed && !c.In.empty()) {
                Send(c, Error("request cut off: the connection was shut before its line break"));
                c.In.clear();
            }
            break;
        }
        std::string line = c.In.substr(0, end);
        c.In.erase(0, end + 1);
        if (line.ends_with('\r'))
            line.pop_back();
        if (line.size() > kMostRequest) {
            Send(c, Error("request longer than " + std::to_string(kMostRequest) + " bytes; it is dropped"));
            continue;
        }
        if (line.find_first_not_of(" \t") == std::string::npos)
            continue;
        Handle(c, line);
    }
    Settle(c);
}

// Reads while the client may send more; ends the connection once the
// client shut its side and all it asked for went out.
void TServiceSink::Settle(TClient& c)
{
    if (c.Dead)
        return;
    c.Read->setEnabled(FReady && !c.ReadClosed && !c.Busy && c.Pending() < kMostQueued &&
                       c.In.size() <= kMostRequest);
    c.Write->setEnabled(c.Pending() > 0);
    if (FReady && c.ReadClosed && !c.Busy && !c.Subscribed && c.Pending() == 0 && c.In.empty())
        Drop(c.Id);
}

void TServiceSink::Handle(TClient& c, const std::string& Line)
{
    if (FTree.Asked)
        FTree.Asked();
    QJsonParseError parse {};
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(Line), &parse);
    if (parse.error != QJsonParseError::NoError || !doc.isObject()) {
        Send(c, Error(parse.error != QJsonParseError::NoError
                          ? "not JSON: " + parse.errorString().toStdString() + " at byte " + std::to_string(parse.offset)
                          : std::string("not a JSON object")));
        return;
    }
    const QJsonObject request = doc.object();
    const QJsonValue version = request.value("version");
    if (!version.isDouble() || version.toDouble() != 1) {
        Send(c, Error("\"version\":1 is the version this service speaks; the request has none or another"));
        return;
    }
    const QString command = request.value("command").toString();
    if (command == "clock") {
        Send(c, "{\"version\":1,\"clock\":" + JsonString(FLog.Token()) + "}");
    } else if (command == "since") {
        const QJsonValue token = request.value("token");
        if (!token.isString()) {
            Send(c, Error("since needs a \"token\": a clock this service gave"));
            return;
        }
        c.Busy = true;
        FTree.CycleNow([this, id = c.Id, t = token.toString().toStdString()] { AnswerSince(id, t, 0); });
    } else if (command == "subscribe") {
        c.Subscribed = true;
        Send(c, "{\"version\":1,\"subscribed\":true,\"clock\":" + JsonString(FLog.Token()) + "}");
    } else {
        Send(c, Error(request.contains("command")
                          ? "unknown command " + JsonString(command.toStdString()) + ": clock, since or subscribe"
                          : std::string("no \"command\": clock, since or subscribe")));
    }
}

void TServiceSink::AnswerSince(uint64_t Id, std::string Token, int Tries)
{
    const auto it = FClients.find(Id);
    if (it == FClients.end() || it->second->Dead)
        return;
    TClient& c = *it->second;
    const std::string clock = FLog.Token();
    if (const auto changes = FLog.Since(Token, FTree.Renames)) {
        Send(c, "{\"version\":1,\"clock\":" + JsonString(clock) + ",\"fresh\":false,\"records\":" + Records(*changes) +
                    "}");
        c.Busy = false;
        Serve(Id);
        return;
    }
    // Not answered exactly: every file, as new. The snapshot is at least as
    // new as the clock, so a since from it misses nothing.
    auto list = std::make_shared<std::string>();
    FTree.Visit(
        [list](const TTreeStore& Store) {
            ForEachFile(Store.Dirs(), [&](std::string_view Key, const TDirFiles& Dir, int i) {
                const platform::FileIdentity id = Dir.Identity(i);
                if (!list->empty())
                    *list += ',';
                std::string path(Key);
                path += Dir.Name(i);
                *list += FormatWatchEvent(true, path, id.Size, Dir.Values(i).Attr, Dir.Values(i).Time, neNew,
                                          AsTimespec(id.MTime));
            });
        },
        [this, Id, list, clock, Token, Tries](bool Ran) {
            const auto it = FClients.find(Id);
            if (it == FClients.end() || it->second->Dead)
                return;
            TClient& c = *it->second;
            if (!Ran && Tries < 3) {
                // A new scan of the tree overtook the visit: once more on it.
                FTree.CycleNow([this, Id, Token, Tries] { AnswerSince(Id, Token, Tries + 1); });
                return;
            }
            if (Ran) {
                std::string answer = "{\"version\":1,\"clock\":" + JsonString(clock) + ",\"fresh\":true,\"records\":[";
                answer.reserve(answer.size() + list->size() + 2);
                answer += *list;
                list->clear();
                list->shrink_to_fit();
                answer += "]}";
                Send(c, std::move(answer));
            } else {
                Send(c, Error("the tree is being scanned anew again and again; ask later"));
            }
            c.Busy = false;
            Serve(Id);
        });
}

void TServiceSink::Send(TClient& c, std::string Line)
{
    if (c.Dead)
        return;
    Line += '\n';
    // A whole tree's list is not copied when nothing else waits.
    if (c.Pending() == 0) {
        c.Out = std::move(Line);
        c.OutAt = 0;
    } else {
        c.Out += Line;
    }
    Flush(c);
}

void TServiceSink::Flush(TClient& c)
{
    while (!c.Dead && c.Pending() > 0) {
        const ssize_t n = ::send(c.Fd, c.Out.data() + c.OutAt, c.Pending(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            c.OutAt += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        // Gone mid-answer: nothing else is touched.
        Drop(c.Id);
        return;
    }
    if (c.OutAt == c.Out.size()) {
        c.Out.clear();
        c.OutAt = 0;
    } else if (c.OutAt > (1u << 20) && c.OutAt > c.Out.size() / 2) {
        c.Out.erase(0, c.OutAt);
        c.OutAt = 0;
    }
    if (!c.Dead)
        c.Write->setEnabled(c.Pending() > 0);
}

// The client is erased from the event loop: the call that found it gone
// may still hold it.
void TServiceSink::Drop(uint64_t Id)
{
    const auto it = FClients.find(Id);
    if (it == FClients.end() || it->second->Dead)
        return;
    TClient& c = *it->second;
    c.Dead = true;
    c.Read->setEnabled(false);
    c.Write->setEnabled(false);
    c.Read->deleteLater();
    c.Write->deleteLater();
    QTimer::singleShot(0, &FOwner, [this, Id] {
        const auto it = FClients.find(Id);
        if (it == FClients.end())
            return;
        ::close(it->second->Fd);
        FClients.erase(it);
    });
}

std::string TServiceSink::Relative(const std::string& Path) const
{
    const std::string root = TrimmedPath(FTree.Shown);
    const std::string prefix = root == "/" ? root : root + "/";
    return Path.starts_with(prefix) ? Path.substr(prefix.size()) : Path;
}

void TServiceSink::OnReady(long long)
{
    if (!FTree.SinceLog.empty()) {
        std::string error;
        if (!FLog.Open(FTree.SinceLog, FTree.Resumed && FTree.Resumed(), error)) {
            std::fprintf(FErr, "sentrel-watch: --listen: cannot keep the changes' log %s; tokens will not outlive this run\n",
                         error.c_str());
            std::fflush(FErr);
        }
    }
    FReady = true;
    // From the event loop: the watcher is inside its step.
    QTimer::singleShot(0, &FOwner, [this] {
        std::vector<uint64_t> ids;
        for (const auto& [id, client] : FClients)
            ids.push_back(id);
        for (const uint64_t id : ids)
            Serve(id);
    });
}

void TServiceSink::OnCycleComing(const std::string&, const std::vector<TChangeRecord>& Changes)
{
    std::vector<TCycleRecord> records;
    records.reserve(Changes.size());
    for (const TChangeRecord& change : Changes) {
        TCycleRecord r;
        r.Reason = change.Reason;
        r.Path = Relative(change.Path);
        r.Size = change.WholeSize;
        r.Attr = change.Values.Attr;
        r.Time = change.Values.Time;
        if (change.Reason != neDeleted)
            r.MTime = AsTimespec(change.MTime);
        if (change.Reason == neRenamed)
            r.From = Relative(change.From);
        records.push_back(std::move(r));
    }
    std::string error;
    if (!FLog.Add(records, error) && !std::exchange(FLogSaid, true)) {
        std::fprintf(FErr, "sentrel-watch: --listen: cannot keep the changes' log %s; tokens will not outlive this run\n",
                     error.c_str());
        std::fflush(FErr);
    }
}

void TServiceSink::OnCycleEnd(const TCycle& Cycle)
{
    if (Cycle.Records.empty())
        return;
    std::string message;
    for (auto& [id, client] : FClients) {
        TClient& c = *client;
        if (!c.Subscribed || c.Dead)
            continue;
        if (message.empty()) {
            std::vector<TCycleRecord> records = Cycle.Records;
            for (TCycleRecord& r : records) {
                r.Path = Relative(r.Path);
                if (!r.From.empty())
                    r.From = Relative(r.From);
            }
            message = "{\"version\":1,\"subscription\":\"cycle\",\"clock\":" + JsonString(FLog.Token()) +
                      ",\"records\":" + Records(records) + "}";
        }
        if (c.Pending() > kMostQueued) {
            // Told once, then left out: the watcher and the others never wait.
            c.Subscribed = false;
            Send(c, "{\"version\":1,\"subscription\":\"fell behind\",\"error\":" +
                        JsonString("fell behind: more than " + std::to_string(kMostQueued) +
                                   " bytes waited unread; the subscription is over, ask since from the last clock") +
                        "}");
            continue;
        }
        Send(c, message);
    }
}

void TServiceSink::OnStop(int)
{
    RemoveSocket();
}
