/*
 * Turns a reported record into one line of output: a bare path, a text change record or a JSON
 * object. RecordLine and AppendRecordLine share the work and call each other: the path form is
 * built in AppendRecordLine, the other two in RecordLine by way of FormatWatchEvent, so neither
 * may hand its own form back. JSON is put together from ready fragments, with JsonString escaping
 * names and IsoTime writing times. The functions keep no state between calls.
 */
#include "cli/formats.h"

#include "platform/runtime/utf8.h"

#include <cstdio>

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

timespec AsTimespec(const platform::FileTime& Time)
{
    return timespec{static_cast<time_t>(Time.Sec), static_cast<long>(Time.Nsec)};
}

std::string IsoTime(const timespec& Time)
{
    struct tm local {};
    localtime_r(&Time.tv_sec, &local);
    char text[80];
    size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    const long offset = local.tm_gmtoff;
    // The sign is taken from offset, not from the hours: -1800 gives 30 minutes, printed as
    // -00:30, where the hours alone would lose the minus.
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    // Writes on from the terminating null of strftime. The nine padded digits matter: 5 ns must
    // read .000000005.
    std::snprintf(text + n, sizeof text - n, ".%09ld%c%02ld:%02ld", Time.tv_nsec, offset < 0 ? '-' : '+',
                  minutes / 60, minutes % 60);
    return text;
}

const char* ReasonName(TVoNotifierExplain Reason)
{
    switch (Reason) {
    case neNew: return "new";
    case neDeleted: return "deleted";
    case neChanged: return "changed";
    case neRenamed: return "renamed";
    case neDebug: break;
    }
    return "debug";
}

std::optional<TFileFacts> FactsOf(const platform::FileIdentity& Identity, std::optional<uint64_t> Content)
{
    // A real st_mode carries file type bits and so is not 0; 0 stands for unknown, and the hash is
    // then dropped too.
    if (Identity.Mode == 0)
        return std::nullopt;
    return TFileFacts{Identity.Mode, Identity.Uid, Identity.Gid, Content};
}

std::string FormatWatchEvent(bool Json, const std::string& Name, uint64_t Size, int32_t Attr, int32_t Time,
                             TVoNotifierExplain Reason, std::optional<timespec> MTime, const std::string& From,
                             const std::optional<TFileFacts>& Facts)
{
    // Comes first because Name is free text here, with no file fields to show.
    if (Reason == neDebug)
        return Json ? "{\"reason\":\"debug\",\"text\":" + JsonString(Name) + "}" : "DEBUG|" + Name;
    if (!Json)
        return FormatChangeRecord(TChangeRecord{Reason, Name, TRecordValues{0, Attr, Time}, Size, {}, From}, Size);
    // From is passed on for a rename only, and a deletion shows no facts even when the caller
    // gives them.
    return std::string("{\"reason\":\"") + ReasonName(Reason) + "\"," +
           (platform::IsDirectoryAttr(Attr) ? "\"type\":\"directory\"," : "") +
           JsonFileFields(Name, Size, Attr, Time, MTime, Reason == neRenamed ? &From : nullptr,
                          Reason == neDeleted || !Facts ? nullptr : &*Facts) +
           "}";
}

std::string JsonFileFields(const std::string& Name, uint64_t Size, int32_t Attr, int32_t Time,
                           std::optional<timespec> MTime, const std::string* From, const TFileFacts* Facts)
{
    std::string out = "\"path\":" + JsonString(Name) + (From ? ",\"from\":" + JsonString(*From) : std::string()) +
                      ",\"size\":" + std::to_string(Size) + ",\"attributes\":" + std::to_string(Attr) +
                      ",\"time\":" + std::to_string(Time) +
                      ",\"mtime\":" + (MTime ? "\"" + IsoTime(*MTime) + "\"" : std::string("null"));
    if (Facts) {
        char text[96];
        // Mode 33188 prints as "100644".
        std::snprintf(text, sizeof text, ",\"mode\":\"%o\",\"uid\":%u,\"gid\":%u", Facts->Mode, Facts->Uid,
                      Facts->Gid);
        out += text;
        if (Facts->Content) {
            // A padded string, not a number: many JSON readers hold numbers as doubles, which are
            // exact only to 53 bits.
            std::snprintf(text, sizeof text, ",\"xxh3\":\"%016llx\"",
                          static_cast<unsigned long long>(*Facts->Content));
            out += text;
        }
    }
    return out;
}

void AppendRecordLine(std::string& Out, TOutputFormat Format, const TCycleRecord& Record, char End)
{
    // A path alone tells no directory from a file but by its trailing '/',
    // which rsync's --files-from and rmdir take as well.
    if (Format == TOutputFormat::Path) {
        Out.append(Record.Path);
        if (platform::IsDirectoryAttr(Record.Attr) && Record.Reason != neDebug)
            Out += '/';
    } else
        Out.append(RecordLine(Format, Record));
    Out += End;
}

std::string RecordLine(TOutputFormat Format, const TCycleRecord& Record)
{
    if (Format == TOutputFormat::Path) {
        std::string line;
        AppendRecordLine(line, Format, Record, '\n');
        // Takes off the end just added; there is one even for an empty path.
        line.pop_back();
        return line;
    }
    std::string line = FormatWatchEvent(Format == TOutputFormat::Json, Record.Path, Record.Size, Record.Attr,
                                        Record.Time, Record.Reason, Record.MTime, Record.From, Record.Facts);
    // Goes in before the closing brace, which is the last character of either JSON form.
    if (Format == TOutputFormat::Json && Record.Offline)
        line.insert(line.size() - 1, ",\"offline\":true");
    return line;
}
