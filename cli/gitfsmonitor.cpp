#include "cli/gitfsmonitor.h"

#include "cli/formats.h"
#include "cli/servicepath.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace {

using TClock = std::chrono::steady_clock;

// What git is given when there is no token of a service to give: never a
// clock, so the next call is answered "/" again, from a real clock then.
constexpr const char* kNoToken = "sentrel-none";

int MsLeft(TClock::time_point Deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - TClock::now()).count();
    return left <= 0 ? 0 : left > INT_MAX ? INT_MAX : int(left);
}

void Pause(int Ms)
{
    ::poll(nullptr, 0, Ms);
}

// A token worth a since: one a service may have given. Empty is git's
// first call, digits alone the time git keeps after a failed hook.
bool AskableToken(const std::string& Token)
{
    return !Token.empty() && Token != kNoToken && Token.find_first_not_of("0123456789") != std::string::npos;
}

// A path of the service's JSON as its bytes again: the lone surrogates
// \udc80..\udcff are the bytes that were not UTF-8.
std::string PathBytes(const QString& Text)
{
    std::string bytes;
    auto utf8 = [&](char32_t c) {
        if (c < 0x80) {
            bytes += char(c);
        } else if (c < 0x800) {
            bytes += char(0xC0 | (c >> 6));
            bytes += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            bytes += char(0xE0 | (c >> 12));
            bytes += char(0x80 | ((c >> 6) & 0x3F));
            bytes += char(0x80 | (c & 0x3F));
        } else {
            bytes += char(0xF0 | (c >> 18));
            bytes += char(0x80 | ((c >> 12) & 0x3F));
            bytes += char(0x80 | ((c >> 6) & 0x3F));
            bytes += char(0x80 | (c & 0x3F));
        }
    };
    for (qsizetype i = 0; i < Text.size(); ++i) {
        const char16_t u = Text[i].unicode();
        if (QChar::isHighSurrogate(u) && i + 1 < Text.size() && QChar::isLowSurrogate(Text[i + 1].unicode())) {
            utf8(QChar::surrogateToUcs4(u, Text[++i].unicode()));
        } else if (u >= 0xDC80 && u <= 0xDCFF) {
            bytes += char(u - 0xDC00);
        } else {
            utf8(u);
        }
    }
    return bytes;
}

bool InGitDir(const std::string& Path)
{
    return Path == ".git" || Path.starts_with(".git/");
}

// $XDG_STATE_HOME/sentrel/git (~/.local/state without it): where the
// services this hook starts keep their state and their log.
std::string StateDirectory(std::string& Error)
{
    std::string base;
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && state[0] == '/') {
        base = state;
    } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
        base = std::string(home) + "/.local/state";
    } else {
        Error = "neither XDG_STATE_HOME nor HOME is set (as an absolute path): no place for the service's state";
        return {};
    }
    std::error_code ec;
    fs::create_directories(base, ec);
    if (ec) {
        Error = base + ": " + ec.message();
        return {};
    }
    const std::string sentrel = base + "/sentrel", git = sentrel + "/git";
    if (!OwnDirectory(sentrel, Error) || !OwnDirectory(git, Error))
        return {};
    return git;
}

struct TAnswer {
    bool Got = false;
    std::string Error;  // the service's error, or why no answer came
    QJsonObject Object;  // without "records" when Fresh
    bool Fresh = false;
};

// One request, one answer line, by Deadline. A fresh since's answer is read
// only up to its records: the whole tree is of no use to git.
TAnswer Exchange(int Fd, const std::string& Request, TClock::time_point Deadline)
{
    TAnswer answer;
    for (size_t at = 0; at < Request.size();) {
        pollfd p {Fd, POLLOUT, 0};
        if (::poll(&p, 1, MsLeft(Deadline)) <= 0) {
            answer.Error = "the service took the request too slowly";
            return answer;
        }
        const ssize_t n = ::send(Fd, Request.data() + at, Request.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0) {
            answer.Error = std::string("sending the request: ") + std::strerror(errno);
            return answer;
        }
        at += size_t(n);
    }
    std::string in;
    size_t headerChecked = 0;
    char buffer[1 << 16];
    for (;;) {
        pollfd p {Fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, MsLeft(Deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            answer.Error = "no answer in time";
            return answer;
        }
        const ssize_t n = ::recv(Fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0) {
            answer.Error = n == 0 ? "the service ended without an answer" : std::strerror(errno);
            return answer;
        }
        in.append(buffer, size_t(n));
        if (headerChecked == 0) {
            // The records come last: what is before them tells whether the
            // answer is fresh.
            if (const size_t records = in.find(",\"records\":"); records != std::string::npos) {
                headerChecked = records;
                const QJsonDocument head = QJsonDocument::fromJson(QByteArray::fromStdString(in.substr(0, records) + "}"));
                if (head.isObject() && head.object().value("fresh").toBool()) {
                    answer.Got = true;
                    answer.Fresh = true;
                    answer.Object = head.object();
                    return answer;
                }
            }
        }
        if (const size_t end = in.find('\n'); end != std::string::npos) {
            const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(in.substr(0, end)));
            if (!doc.isObject()) {
                answer.Error = "an answer that is not a JSON object";
                return answer;
            }
            answer.Object = doc.object();
            if (answer.Object.contains("error")) {
                answer.Error = answer.Object.value("error").toString().toStdString();
                return answer;
            }
            answer.Got = true;
            return answer;
        }
    }
}

class THook {
public:
    THook(const TWatchOptions& Options, std::FILE* err) : FOptions(Options), FErr(err) {}

    // The lines git reads: the token, then the paths or "/".
    std::string Answer();

private:
    std::string Trivial(const std::string& Token) const;
    int Connect(bool& Started);
    int Start(const std::string& Dir);
    void Say(const std::string& Text) const;

    const TWatchOptions& FOptions;
    std::FILE* FErr;
    std::string FTree, FSocket;
};

void THook::Say(const std::string& Text) const
{
    std::fprintf(FErr, "sentrel-watch: --git-fsmonitor: %s\n", Text.c_str());
    std::fflush(FErr);
}

// Everything may have changed. The token git gave is given back when it
// may be a clock: the next call asks from it, which misses nothing.
std::string THook::Trivial(const std::string& Token) const
{
    const std::string token = !Token.empty() ? Token : AskableToken(FOptions.GitToken) ? FOptions.GitToken : kNoToken;
    return token + '\0' + "/" + '\0';
}

std::string THook::Answer()
{
    std::error_code ec;
    FTree = fs::current_path(ec).string();
    if (ec) {
        Say("the work tree (the working directory git gives): " + ec.message());
        return Trivial({});
    }
    // Never a service for a directory git did not name: run by hand
    // elsewhere (in $HOME, say), the hook starts nothing.
    const char* gitDir = std::getenv("GIT_DIR");
    if (!fs::exists(FTree + "/.git", ec) && !(gitDir && *gitDir)) {
        Say(FTree + ": not the top of a git work tree (git runs the hook there)");
        return Trivial({});
    }
    std::string error;
    FSocket = AutoSocketPath(FTree, error);
    if (FSocket.empty()) {
        Say(error);
        return Trivial({});
    }
    bool started = false;
    const int fd = Connect(started);
    if (fd < 0)
        return Trivial({});
    const bool since = AskableToken(FOptions.GitToken);
    const std::string request = since ? "{\"version\":1,\"command\":\"since\",\"token\":" + JsonString(FOptions.GitToken) + "}\n"
                                      : std::string("{\"version\":1,\"command\":\"clock\"}\n");
    const TAnswer answer =
        Exchange(fd, request, TClock::now() + std::chrono::milliseconds(started ? kGitStartAnswerMs : kGitAnswerMs));
    ::close(fd);
    if (!answer.Got) {
        // A service still taking its first scan is no fault.
        if (!started)
            Say(FSocket + ": " + answer.Error);
        return Trivial({});
    }
    const std::string clock = answer.Object.value("clock").toString().toStdString();
    if (clock.empty()) {
        Say(FSocket + ": an answer without a clock");
        return Trivial({});
    }
    if (!since || answer.Fresh)
        return Trivial(clock);
    std::string out = clock + '\0';
    for (const QJsonValue& value : answer.Object.value("records").toArray()) {
        const QJsonObject record = value.toObject();
        for (const char* key : {"path", "from"}) {
            if (!record.contains(key))
                continue;
            const std::string path = PathBytes(record.value(key).toString());
            if (!path.empty() && !InGitDir(path))
                out += path + '\0';
        }
    }
    return out;
}

// The work tree's service, started when none answers. Several hooks at
// once start one: the first takes the lock, the others wait for it and
// find the service it started.
int THook::Connect(bool& Started)
{
    std::string error;
    if (const int fd = ConnectService(FSocket, error); fd >= 0)
        return fd;
    Started = true;
    const std::string dir = StateDirectory(error);
    if (dir.empty()) {
        Say(error);
        return -1;
    }
    return Start(dir);
}

int THook::Start(const std::string& Dir)
{
    const std::string socketName = FSocket.substr(FSocket.rfind('/') + 1);
    const std::string name = Dir + "/" + socketName.substr(0, socketName.size() - std::strlen(".sock"));
    const TClock::time_point deadline = TClock::now() + std::chrono::milliseconds(kGitStartMs);
    const int lock = ::open((name + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock < 0) {
        Say(name + ".lock: " + std::strerror(errno));
        return -1;
    }
    std::string error;
    while (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        if (MsLeft(deadline) == 0) {
            ::close(lock);
            Say("another hook has been starting the service of " + FTree + " for too long");
            return -1;
        }
        Pause(5);
    }
    // Started by the hook that held the lock?
    if (const int fd = ConnectService(FSocket, error); fd >= 0) {
        ::close(lock);
        return fd;
    }
    std::string exe(PATH_MAX, '\0');
    const ssize_t length = ::readlink("/proc/self/exe", exe.data(), exe.size());
    if (length <= 0) {
        ::close(lock);
        Say(std::string("/proc/self/exe: ") + std::strerror(errno));
        return -1;
    }
    exe.resize(size_t(length));
    const std::string state = name + ".state", log = name + ".log";
    const std::string idle = std::to_string(FOptions.IdleExitSeconds > 0 ? FOptions.IdleExitSeconds : kGitIdleExitSeconds);
    std::vector<std::string> args = {"sentrel-watch", "--listen", FSocket, "--subtree", "--exclude", ".git",
                                     "--state", state, "--idle-exit", idle, "--", FTree};
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // Its own session, nothing of git's: git reads the hook's output to its
    // end, and a service holding that pipe would keep git waiting.
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    posix_spawn_file_actions_addclosefrom_np(&files, 3);
    // Every path it is given is absolute: it holds no directory of git's.
    posix_spawn_file_actions_addchdir_np(&files, "/");
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigfillset(&defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, exe.c_str(), &files, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
    if (spawned != 0) {
        ::close(lock);
        Say("cannot start " + exe + ": " + std::strerror(spawned));
        return -1;
    }
    // The socket is made before the first scan: a short wait.
    int fd = -1;
    bool ended = false;
    while ((fd = ConnectService(FSocket, error)) < 0 && !ended && MsLeft(deadline) > 0) {
        ended = ::waitpid(pid, nullptr, WNOHANG) == pid;
        if (!ended)
            Pause(5);
    }
    ::close(lock);
    if (fd < 0 && ended)
        fd = ConnectService(FSocket, error);
    if (fd < 0)
        Say("the service of " + FTree + " did not start (" + error + "); see " + log);
    return fd;
}

}  // namespace

int RunGitFsmonitor(const TWatchOptions& Options, std::FILE* out, std::FILE* err)
{
    // Whatever blocks (a connect to a service whose queue is full), git is
    // not held longer: ended by the signal, the hook failed and git rescans.
    ::alarm(kGitWatchdogSeconds);
    std::string answer;
    if (Options.GitVersion == "1") {
        // Protocol 1 asks since a time, which no clock answers exactly.
        answer = std::string("/") + '\0';
    } else if (Options.GitVersion == "2") {
        answer = THook(Options, err).Answer();
    } else {
        std::fprintf(err, "sentrel-watch: --git-fsmonitor: protocol %s is not known (1 and 2 are)\n",
                     Options.GitVersion.c_str());
        return kExitUsage;
    }
    if (std::fwrite(answer.data(), 1, answer.size(), out) != answer.size() || std::fflush(out) != 0)
        return OutputFailed(err, "the answer to git", errno);
    return 0;
}
