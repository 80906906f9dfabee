#include "cli/servicepath.h"

#include "cli/formats.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace {

uint64_t Fnv1a(const std::string& Bytes)
{
    uint64_t hash = 1469598103934665603ull;
    for (const unsigned char c : Bytes) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return hash;
}

// The last name of the tree, for a person reading the directory; any byte
// a shell or a terminal could take for something else is '_'.
std::string ReadableTail(const std::string& Canonical)
{
    const size_t slash = Canonical.find_last_of('/');
    std::string tail = slash == std::string::npos ? Canonical : Canonical.substr(slash + 1);
    for (char& c : tail)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-')
            c = '_';
    return tail;
}

}  // namespace

bool OwnDirectory(const std::string& Dir, std::string& Error)
{
    if (::mkdir(Dir.c_str(), 0700) != 0 && errno != EEXIST) {
        Error = Dir + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::lstat(Dir.c_str(), &st) != 0) {
        Error = Dir + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        Error = Dir + ": is not a directory";
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        Error = Dir + ": belongs to another user";
        return false;
    }
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%03o", unsigned(st.st_mode & 0777));
        Error = Dir + ": others may enter it (mode " + mode + "); it must be 0700";
        return false;
    }
    return true;
}

namespace {

bool Address(const std::string& Socket, sockaddr_un& Addr, std::string& Error)
{
    if (Socket.size() > kMostSocketPath) {
        Error = Socket + ": longer than the " + std::to_string(kMostSocketPath) + " bytes a socket's path may have";
        return false;
    }
    Addr = {};
    Addr.sun_family = AF_UNIX;
    std::memcpy(Addr.sun_path, Socket.data(), Socket.size());
    return true;
}

}  // namespace

std::string AutoSocketPath(const std::string& Tree, std::string& Error)
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || runtime[0] != '/') {
        Error = "auto: XDG_RUNTIME_DIR is not set (or not absolute): give a SOCKET path instead";
        return {};
    }
    std::error_code ec;
    const std::string canonical = std::filesystem::canonical(Tree, ec).string();
    if (ec) {
        Error = Tree + ": " + ec.message();
        return {};
    }
    std::string base = runtime;
    while (base.size() > 1 && base.ends_with('/'))
        base.pop_back();
    const std::string dir = base + "/sentrel";
    char hash[17];
    std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(Fnv1a(canonical)));
    const std::string stem = dir + "/" + hash;
    const std::string suffix = ".sock";
    if (stem.size() + suffix.size() > kMostSocketPath) {
        Error = "auto: " + dir + " is too long a directory for a socket (at most " +
                std::to_string(kMostSocketPath) + " bytes in all): give a SOCKET path instead";
        return {};
    }
    std::string tail = ReadableTail(canonical);
    const size_t room = kMostSocketPath - stem.size() - suffix.size();
    if (room <= 1)
        tail.clear();
    else if (tail.size() > room - 1)
        tail.resize(room - 1);
    if (!OwnDirectory(dir, Error))
        return {};
    return stem + (tail.empty() ? "" : "-" + tail) + suffix;
}

int ConnectService(const std::string& Socket, std::string& Error)
{
    sockaddr_un addr;
    if (!Address(Socket, addr, Error))
        return -1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        Error = Socket + ": " + std::strerror(errno);
        return -1;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        const int e = errno;
        ::close(fd);
        Error = Socket + ": " +
                (e == ECONNREFUSED || e == ENOENT ? std::string("no service listens there (") + std::strerror(e) + ")"
                                                  : std::string(std::strerror(e)));
        return -1;
    }
    return fd;
}

bool StaleSocket(const std::string& Socket)
{
    struct stat st {};
    if (::lstat(Socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid())
        return false;
    sockaddr_un addr;
    std::string error;
    if (!Address(Socket, addr, error))
        return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool refused = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 &&
                         errno == ECONNREFUSED;
    ::close(fd);
    return refused;
}

std::string RequestLine(const std::string& Command, const std::string& Token)
{
    std::string request = "{\"version\":1,\"command\":" + JsonString(Command);
    if (Command == "since")
        request += ",\"token\":" + JsonString(Token);
    return request + "}";
}

bool Converse(int Fd, const std::string& Request, const std::function<bool(const std::string&)>& OnAnswer,
              std::string& Error)
{
    const std::string line = Request + "\n";
    for (size_t at = 0; at < line.size();) {
        const ssize_t n = ::send(Fd, line.data() + at, line.size() - at, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            Error = std::strerror(errno);
            return false;
        }
        at += size_t(n);
    }
    std::string in;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::recv(Fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            Error = std::strerror(errno);
            return false;
        }
        if (n == 0)
            return true;
        const size_t from = in.size();
        in.append(buffer, size_t(n));
        size_t start = 0;
        for (size_t end = in.find('\n', from); end != std::string::npos; end = in.find('\n', start)) {
            if (!OnAnswer(in.substr(start, end - start)))
                return true;
            start = end + 1;
        }
        in.erase(0, start);
    }
}
