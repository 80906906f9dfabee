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
    const long minutes = (offset < 0 ? -offset : offset) / 60;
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

std::string FormatWatchEvent(bool Json, const std::string& Name, uint64_t Size, int32_t Attr, int32_t Time,
                             TVoNotifierExplain Reason, std::optional<timespec> MTime, const std::string& From)
{
    if (Reason == neDebug)
        return Json ? "{\"reason\":\"debug\",\"text\":" + JsonString(Name) + "}" : "DEBUG|" + Name;
    if (!Json)
        return FormatChangeRecord(TChangeRecord{Reason, Name, TRecordValues{0, Attr, Time}, Size, {}, From}, Size);
    return std::string("{\"reason\":\"") + ReasonName(Reason) + "\"," +
           JsonFileFields(Name, Size, Attr, Time, MTime, Reason == neRenamed ? &From : nullptr) + "}";
}

std::string JsonFileFields(const std::string& Name, uint64_t Size, int32_t Attr, int32_t Time,
                           std::optional<timespec> MTime, const std::string* From)
{
    return "\"path\":" + JsonString(Name) + (From ? ",\"from\":" + JsonString(*From) : std::string()) +
           ",\"size\":" + std::to_string(Size) + ",\"attributes\":" + std::to_string(Attr) +
           ",\"time\":" + std::to_string(Time) +
           ",\"mtime\":" + (MTime ? "\"" + IsoTime(*MTime) + "\"" : std::string("null"));
}

void AppendRecordLine(std::string& Out, TOutputFormat Format, const TCycleRecord& Record, char End)
{
    if (Format == TOutputFormat::Path)
        Out.append(Record.Path);
    else
        Out.append(RecordLine(Format, Record));
    Out += End;
}

std::string RecordLine(TOutputFormat Format, const TCycleRecord& Record)
{
    if (Format == TOutputFormat::Path)
        return Record.Path;
    std::string line = FormatWatchEvent(Format == TOutputFormat::Json, Record.Path, Record.Size, Record.Attr,
                                        Record.Time, Record.Reason, Record.MTime, Record.From);
    if (Format == TOutputFormat::Json && Record.Offline)
        line.insert(line.size() - 1, ",\"offline\":true");
    return line;
}
