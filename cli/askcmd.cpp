/*
 * Sends one request to a running service over its socket and copies the answer lines to `out`. The
 * socket is named in the options or worked out from the tree, then connected and handed to a
 * line-by-line exchange. The exit status tells apart a failed connection or exchange, an answer
 * that reports an error, and output that could not be written.
 */
#include "cli/askcmd.h"

#include "cli/servicepath.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

bool IsError(const std::string& Line)
{
    // A line that is not a JSON object counts as an error too.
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
    const bool once = Options.AskCommand != "subscribe";
    int status = 0;
    bool answered = false;
    int failed = 0;
    const bool talked = Converse(fd, RequestLine(Options.AskCommand, Options.AskToken), [&](const std::string& line) {
        answered = true;
        // Flushed line by line, so a subscriber's reader gets each one at once.
        if (std::fwrite(line.data(), 1, line.size(), out) != line.size() || std::fputc('\n', out) == EOF ||
            std::fflush(out) != 0) {
            failed = errno;
            return false;
        }
        if (IsError(line))
            status = kExitAnswer;
        return !once;
    }, error);
    ::close(fd);
    // Checked before `talked`, so a failed write is reported as such whatever the exchange
    // returned.
    if (failed != 0)
        return OutputFailed(err, "the answers", failed);
    if (!talked) {
        std::fprintf(err, "sentrel-watch: --ask %s: %s\n", socket.c_str(), error.c_str());
        return kExitSocket;
    }
    if (!answered) {
        std::fprintf(err, "sentrel-watch: --ask %s: the service ended without an answer\n", socket.c_str());
        return kExitSocket;
    }
    return status;
}
