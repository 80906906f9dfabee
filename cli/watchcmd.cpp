#include "cli/watchcmd.h"

#include "platform/files/filerecord.h"
#include "platform/runtime/exceptionreport.h"
#include "platform/runtime/quitsignals.h"
#include "platform/runtime/utf8.h"
#include "watcher/records.h"

#include <QCoreApplication>

#include <cstring>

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

std::string FormatWatchEvent(bool Json, const std::string& Name, int32_t Size, int32_t Attr, int32_t Time,
                             TVoNotifierExplain Reason)
{
    static const char* reasons[] = {"new", "deleted", "changed"};
    if (Reason == neDebug)
        return Json ? "{\"reason\":\"debug\",\"text\":" + JsonString(Name) + "}" : "DEBUG|" + Name;
    if (!Json)
        return FormatChangeRecord(ChangeKind(Reason), Name, TRecordValues{Size, Attr, Time});
    return std::string("{\"reason\":\"") + reasons[Reason] + "\",\"path\":" + JsonString(Name) +
           ",\"size\":" + std::to_string(Size) + ",\"attributes\":" + std::to_string(Attr) +
           ",\"time\":" + std::to_string(Time) + "}";
}

int RunWatch(const TWatchOptions& Options, std::FILE* out, std::FILE* err)
{
    const bool fileMode = !Options.File.empty();
    if (!fileMode) {
        int error = 0;
        if (!platform::DirectoryReader::Open(nullptr, Options.Path, &error)) {
            std::fprintf(err, "sentrel-watch: %s: %s\n", Options.Path.c_str(), std::strerror(error));
            return 2;
        }
    }
    platform::SetExceptionReporter([err](QObject*, std::exception_ptr e) {
        std::fprintf(err, "sentrel-watch: %s\n", platform::ExceptionMessage(e).c_str());
        std::fflush(err);
    });

    QObject owner;
    platform::QuitOnSignals(&owner);
    auto* watcher = new TVoFilesNotifier(&owner);
    int cycles = 0;
    watcher->setExcludeSubPaths(Options.Exclude);
    watcher->setWatchSubTree(Options.SubTree);
    watcher->setRefreshFrequency(Options.QuietMs);
    watcher->setCallOnceByGroup(Options.OnceByKind);
    watcher->setShowDebug(Options.Debug);
    watcher->setOnNotifyChange([&](TObject*, const std::string& name, int32_t size, int32_t attr, int32_t time,
                                   TVoNotifierExplain reason) {
        const std::string line = FormatWatchEvent(Options.Json, name, size, attr, time, reason) + "\n";
        std::fwrite(line.data(), 1, line.size(), out);
        std::fflush(out);
    });
    watcher->setOnCycleEnd([&](TObject*, int) {
        if (Options.Cycles > 0 && ++cycles >= Options.Cycles)
            QCoreApplication::quit();
    });
    if (fileMode) {
        watcher->setFileToSpy(Options.File);
        watcher->setSpyMode(smFile);
    } else {
        watcher->setSpyMode(smPath);
        watcher->setPathToSpy(Options.Path);
    }
    std::fprintf(err, "sentrel-watch: watching %s (%d files)\n", fileMode ? Options.File.c_str() : Options.Path.c_str(),
                 fileMode ? 1 : watcher->Snapshot().Count());
    std::fflush(err);
    const int status = QCoreApplication::exec();
    platform::SetExceptionReporter({});
    return status;
}
