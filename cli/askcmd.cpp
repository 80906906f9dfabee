#include "cli/askcmd.h"

#include "cli/formats.h"
#include "cli/servicepath.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

bool IsError(const std::string& Line)
{
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(Line));
    return !doc.isObject() || doc.object().contains("error");
}

}  // namespace

int RunAsk(const TWatchOptions& Options, std::FILE* out, std::FILE* err)
{
    std::string error;
    const std::string socket = Options.Ask == "auto" ? AutoSocketPath(Options.AskTree, error) : Options.Ask;
    if (socket.empty()) {
        std::fprintf(err, "sentrel-watch: --ask %s\n", error.c_str());
        return kExitSocket;
    }
    const int fd = ConnectService(socket, error);
    if (fd < 0) {
        std::fprintf(err, "sentrel-watch: --ask %s\n", error.c_str());
        return kExitSocket;
    }
    std::string request = "{\"version\":1,\"command\":" + JsonString(Options.AskCommand);
    if (Options.AskCommand == "since")
        request += ",\"token\":" + JsonString(Options.AskToken);
    request += "}\n";
    for (size_t at = 0; at < request.size();) {
        const ssize_t n = ::send(fd, request.data() + at, request.size() - at, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            std::fprintf(err, "sentrel-watch: --ask %s: %s\n", socket.c_str(), std::strerror(errno));
            ::close(fd);
            return kExitSocket;
        }
        at += size_t(n);
    }
    const bool once = Options.AskCommand != "subscribe";
    int status = 0;
    bool answered = false;
    std::string in;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        in.append(buffer, size_t(n));
        size_t start = 0;
        for (size_t end; (end = in.find('\n', start)) != std::string::npos; start = end + 1) {
            const std::string line = in.substr(start, end - start);
            answered = true;
            if (std::fwrite(line.data(), 1, line.size(), out) != line.size() || std::fputc('\n', out) == EOF ||
                std::fflush(out) != 0) {
                ::close(fd);
                return OutputFailed(err, "the answers", errno);
            }
            if (IsError(line))
                status = kExitAnswer;
            if (once) {
                ::close(fd);
                return status;
            }
        }
        in.erase(0, start);
    }
    ::close(fd);
    if (!answered) {
        std::fprintf(err, "sentrel-watch: --ask %s: the service ended without an answer\n", socket.c_str());
        return kExitSocket;
    }
    return status;
}
