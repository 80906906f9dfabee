#include "cli/watchcmd.h"

#include "platform/files/filerecord.h"
#include "platform/runtime/exceptionreport.h"
#include "platform/runtime/quitsignals.h"
#include "platform/runtime/utf8.h"
#include "watcher/records.h"

#include <QCoreApplication>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>

std::string JsonString(const std::string& Bytes)
{
    std::string out = "\"";
    char hex[8];
    for (size_t i = 0; i < Bytes.size();) {
        const unsigned char c = static_cast<unsigned char>(Bytes[i]);
        const size_t n = platform::Utf8SequenceAt(Bytes, i);
        if (n == 0) {
            std::snprintf(hex, sizeof hex, "\\udc%02x", c);
            out += hex;
            ++i;
            continue;
        }
        if (n == 1) {
            switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    std::snprintf(hex, sizeof hex, "\\u%04x", c);
                    out += hex;
                } else {
                    out += char(c);
                }
            }
        } else {
            out.append(Bytes, i, n);
        }
        i += n;
    }
    return out + "\"";
}

std::string FormatWatchEvent(bool Json, const std::string& Name, uint64_t Size, int32_t Attr, int32_t Time,
                             TVoNotifierExplain Reason)
{
    static const char* reasons[] = {"new", "deleted", "changed"};
    if (Reason == neDebug)
        return Json ? "{\"reason\":\"debug\",\"text\":" + JsonString(Name) + "}" : "DEBUG|" + Name;
    if (!Json)
        return FormatChangeRecord(ChangeKind(Reason), Name, TRecordValues{0, Attr, Time}, Size);
    return std::string("{\"reason\":\"") + reasons[Reason] + "\",\"path\":" + JsonString(Name) +
           ",\"size\":" + std::to_string(Size) + ",\"attributes\":" + std::to_string(Attr) +
           ",\"time\":" + std::to_string(Time) + "}";
}

namespace {

// A file given by a relative or bare name is the one in the working
// directory: its directory part must not come out empty.
std::string Absolute(const std::string& Path)
{
    if (Path.empty() || Path.front() == '/')
        return Path;
    std::error_code ec;
    const std::string cwd = std::filesystem::current_path(ec).string();
    return ec ? Path : cwd + (cwd.ends_with('/') ? "" : "/") + Path;
}

bool IsDirectory(const std::string& Path)
{
    std::error_code ec;
    return std::filesystem::is_directory(Path, ec);
}

}  // namespace

int RunWatch(const TWatchOptions& Options, std::FILE* out, std::FILE* err)
{
    const bool fileMode = !Options.File.empty();
    const std::string file = Absolute(Options.File);
    if (fileMode && IsDirectory(file)) {
        std::fprintf(err, "sentrel-watch: --file %s: is a directory; a directory is watched as PATH\n%s",
                     Options.File.c_str(), kTryHelp);
        return kExitUsage;
    }
    if (!fileMode) {
        int error = 0;
        if (!platform::DirectoryReader::Open(nullptr, Options.Path, &error)) {
            std::fprintf(err, "sentrel-watch: %s: %s\n", Options.Path.c_str(), std::strerror(error));
            return kExitPath;
        }
    }
    platform::SetExceptionReporter([err](QObject*, std::exception_ptr e) {
        std::fprintf(err, "sentrel-watch: %s\n", platform::ExceptionMessage(e).c_str());
        std::fflush(err);
    });

    QObject owner;
    auto* watcher = new TVoFilesNotifier(&owner);
    bool looping = false;
    // A signal must end the program at once, also while the first scan or a
    // cycle runs and the event loop cannot return: what it would still
    // report is lost either way.
    platform::QuitOnSignals(&owner, [&] {
        if (looping && !watcher->Busy()) {
            QCoreApplication::quit();
            return;
        }
        std::fflush(out);
        std::fflush(err);
        std::_Exit(0);
    });
    int cycles = 0;
    bool outputFailed = false;
    watcher->setExcludeSubPaths(Options.Exclude);
    watcher->setWatchSubTree(Options.SubTree);
    watcher->setRefreshFrequency(Options.QuietMs);
    watcher->setCallOnceByGroup(Options.OnceByKind);
    watcher->setPollInterval(Options.PollMs);
    watcher->setFullRescanInterval(Options.FullRescanMs);
    watcher->setPollWholeTree(Options.Poll);
    watcher->setShowDebug(Options.Debug);
    watcher->setOnNotifyChange([&](TObject*, const std::string& name, int32_t size, int32_t attr, int32_t time,
                                   TVoNotifierExplain reason) {
        if (outputFailed)
            return;
        // The event's size is the low 32 bits; the record being reported has
        // the whole of it.
        const TChangeRecord* record = watcher->Dispatching();
        const uint64_t wholeSize = record ? record->WholeSize : static_cast<uint32_t>(size);
        const std::string line = FormatWatchEvent(Options.Json, name, wholeSize, attr, time, reason) + "\n";
        if (std::fwrite(line.data(), 1, line.size(), out) == line.size() && std::fflush(out) == 0)
            return;
        outputFailed = true;
        // A reader that went away ends the watch quietly; a full or broken
        // device is worth saying.
        if (errno == EPIPE) {
            QCoreApplication::exit(0);
            return;
        }
        std::fprintf(err, "sentrel-watch: writing the events: %s\n", std::strerror(errno));
        std::fflush(err);
        QCoreApplication::exit(kExitOutput);
    });
    watcher->setOnCycleEnd([&](TObject*, int) {
        if (Options.Cycles > 0 && ++cycles >= Options.Cycles)
            QCoreApplication::quit();
    });
    if (fileMode) {
        watcher->setFileToSpy(file);
        watcher->setSpyMode(smFile);
        platform::FileInfo info;
        std::fprintf(err, "sentrel-watch: watching %s (%s)\n", file.c_str(),
                     platform::StatEntry(file, info) ? "1 files" : "missing");
    } else {
        watcher->setSpyMode(smPath);
        watcher->setPathToSpy(Options.Path);
        std::fprintf(err, "sentrel-watch: watching %s (%d files)\n", Options.Path.c_str(), watcher->Snapshot().Count());
    }
    std::fflush(err);
    QTimer::singleShot(0, &owner, [&] { looping = true; });
    const int status = QCoreApplication::exec();
    platform::SetExceptionReporter({});
    return status;
}
