/*
 * Turns watch records into entries of the systemd journal. OnRecord hands a record to
 * SendJournalRecord, which builds the fields, takes the readable MESSAGE from JournalMessage and
 * passes them to libsystemd in one call. The first error is latched in FFailed and ends the Qt
 * event loop with the status OutputFailed chooses. The two probes, for a stream and for the
 * socket, share nothing with the sink and send nothing.
 */
#include "cli/journal.h"

#include "cli/formats.h"
#include "cli/options.h"
#include "platform/runtime/utf8.h"

// The fields a caller's source location would add say nothing to a reader.
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>

#include <QCoreApplication>

#include <sys/stat.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

bool IsJournalStream(int Fd)
{
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (!stream)
        return false;
    uintmax_t device = 0, inode = 0;
    int used = 0;
    // %n is not counted in sscanf's result, so 2 means both numbers were read. The byte at used
    // must then be the end: "8:1234" passes with used 6, "8:1234x" does not.
    if (std::sscanf(stream, "%ju:%ju%n", &device, &inode, &used) != 2 || stream[used] != '\0')
        return false;
    struct stat st {};
    // The variable is inherited even by a process whose stream was redirected since; comparing
    // device and inode tells such a stream apart.
    return ::fstat(Fd, &st) == 0 && uintmax_t(st.st_dev) == device && uintmax_t(st.st_ino) == inode;
}

std::string JournalUnavailable()
{
    struct stat st {};
    if (::stat(kJournalSocket, &st) != 0)
        return std::string(kJournalSocket) + ": " + std::strerror(errno) + " (is systemd-journald running?)";
    if (!S_ISSOCK(st.st_mode))
        return std::string(kJournalSocket) + ": not a socket";
    return {};
}

namespace {

// A path's bytes readable: those that are not UTF-8, control characters and
// '\\' as \xNN.
std::string Readable(const std::string& Path)
{
    std::string shown;
    char hex[8];
    for (size_t i = 0; i < Path.size();) {
        const unsigned char c = static_cast<unsigned char>(Path[i]);
        const size_t n = platform::Utf8SequenceAt(Path, i);
        // The backslash is escaped too (as \x5c), so a name that really contains the text \x41
        // cannot be taken for an escaped byte.
        if (n == 0 || (n == 1 && (c < 0x20 || c == 0x7f || c == '\\'))) {
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            shown += hex;
            ++i;
            continue;
        }
        shown.append(Path, i, n);
        i += n;
    }
    return shown;
}

}  // namespace

std::string JournalMessage(TVoNotifierExplain Reason, const std::string& Path, uint64_t Size, const std::string& From,
                           bool Directory)
{
    std::string text = std::string(ReasonName(Reason)) + (Directory ? " directory: " : ": ");
    if (Reason == neRenamed)
        text += Readable(From) + " to ";
    text += Readable(Path);
    if (Reason == neDeleted || Directory)
        return text;
    return text + " (" + std::to_string(Size) + " bytes)";
}

int SendJournalRecord(TVoNotifierExplain Reason, const std::string& Path, uint64_t Size,
                      std::optional<timespec> MTime, const std::string& From, bool Directory)
{
    std::vector<std::string> fields{"SYSLOG_IDENTIFIER=sentrel-watch"};
    if (Reason == neDebug) {
        fields.push_back("MESSAGE=DEBUG|" + Path);
        fields.push_back("PRIORITY=7");
    } else {
        fields.push_back("MESSAGE=" + JournalMessage(Reason, Path, Size, From, Directory));
        fields.push_back("PRIORITY=6");
        fields.push_back(std::string("SENTREL_REASON=") + ReasonName(Reason));
        // Any byte but NUL may stand in a name; libsystemd sends a value
        // holding a line break in the protocol's length-prefixed form.
        fields.push_back("SENTREL_PATH=" + Path);
        fields.push_back("SENTREL_SIZE=" + std::to_string(Size));
        if (Reason == neRenamed)
            fields.push_back("SENTREL_FROM=" + From);
        if (MTime)
            fields.push_back("SENTREL_MTIME=" + IsoTime(*MTime));
        if (Directory)
            fields.push_back("SENTREL_TYPE=directory");
    }
    // The iovecs point into the strings, so they are taken only once fields is complete: a later
    // push_back could move the strings.
    std::vector<iovec> iov;
    for (std::string& f : fields)
        iov.push_back(iovec{f.data(), f.size()});
    const int r = sd_journal_sendv(iov.data(), static_cast<int>(iov.size()));
    return r < 0 ? -r : 0;
}

void TJournalSink::OnRecord(const TCycleRecord& Record)
{
    if (FFailed)
        return;
    if (const int error = SendJournalRecord(Record.Reason, Record.Path, Record.Size, Record.MTime, Record.From,
                                            platform::IsDirectoryAttr(Record.Attr));
        error != 0) {
        FFailed = true;
        const std::string what = std::string("the journal entries to ") + kJournalSocket;
        // exit() only asks the event loop to end and returns, so more records may still arrive;
        // FFailed drops them and keeps the message to one.
        QCoreApplication::exit(OutputFailed(FErr, what.c_str(), error));
    }
}
