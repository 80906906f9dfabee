/*
 * Converts file names between the system's bytes and text for display, in both directions.
 * ShownName() writes each byte that is not part of well-formed UTF-8 as an escape, and
 * ShownPathBytes() turns such text back into bytes. Text holding the replacement character no
 * longer tells its bytes, so ExistingPathBytes() looks for them in the directories on disk.
 */
#include "app/filename.h"

#include "platform/files/filerecord.h"
#include "platform/runtime/utf8.h"

#include <QFile>

#include <cctype>

#include <sys/stat.h>

std::optional<std::string> ExistingPathBytes(const QString& Shown)
{
    // Such text is encoded without a look at the disk, so the path need not exist.
    if (!Shown.contains(QChar::ReplacementCharacter))
        return QFile::encodeName(Shown).toStdString();
    std::string Path = Shown.startsWith(u'/') ? "/" : "";
    for (const QString& Part : Shown.split(u'/', Qt::SkipEmptyParts)) {
        std::string Name;
        if (!Part.contains(QChar::ReplacementCharacter)) {
            Name = QFile::encodeName(Part).toStdString();
        } else {
            const auto Reader = platform::DirectoryReader::Open(nullptr, Path.empty() ? "." : Path);
            if (!Reader)
                return std::nullopt;
            int Found = 0;
            std::string_view Entry;
            bool IsDir;
            // Read to the end even after a match: names that differ only in a last byte of FE or
            // FF decode to the same text, Found is then 2, and neither is picked.
            while (Reader->NextName(Entry, IsDir) == platform::ListStep::Entry) {
                if (QFile::decodeName(QByteArray(Entry.data(), qsizetype(Entry.size()))) == Part) {
                    Name = Entry;
                    ++Found;
                }
            }
            if (Found != 1)
                return std::nullopt;
        }
        if (!Path.empty() && Path.back() != '/')
            Path += '/';
        Path += Name;
    }
    return Path;
}

QString ShownName(std::string_view Bytes)
{
    QString Shown;
    Shown.reserve(qsizetype(Bytes.size()));
    size_t Run = 0;  // where the well-formed text not yet added begins
    for (size_t I = 0; I < Bytes.size();) {
        if (const size_t Length = platform::Utf8SequenceAt(Bytes, I)) {
            I += Length;
            continue;
        }
        Shown += QString::fromUtf8(Bytes.data() + Run, qsizetype(I - Run));
        Shown += QString::asprintf("\\x%02X", unsigned(static_cast<unsigned char>(Bytes[I])));
        // For a, the byte FF and b: a is added, then \xFF, and Run moves past the byte so that b
        // begins the next run.
        Run = ++I;
    }
    Shown += QString::fromUtf8(Bytes.data() + Run, qsizetype(Bytes.size() - Run));
    return Shown;
}

std::optional<std::string> ShownPathBytes(const QString& Shown)
{
    if (Shown.contains(QChar::ReplacementCharacter))
        return ExistingPathBytes(Shown);
    const std::string Text = Shown.toStdString();
    std::string Bytes;
    bool Escaped = false;
    const auto Hex = [&](size_t At) { return At < Text.size() && std::isxdigit(static_cast<unsigned char>(Text[At])); };
    for (size_t I = 0; I < Text.size(); ++I) {
        if (Text.compare(I, 2, "\\x") == 0 && Hex(I + 2) && Hex(I + 3)) {
            Bytes += char(std::stoi(Text.substr(I + 2, 2), nullptr, 16));
            I += 3;
            Escaped = true;
        } else {
            Bytes += Text[I];
        }
    }
    struct stat St;
    // A name may really contain a backslash, an x and two digits: if the decoded path is not there
    // but the text as typed is, the text is taken.
    if (Escaped && ::stat(Bytes.c_str(), &St) != 0 && ::stat(Text.c_str(), &St) == 0)
        return Text;
    return Bytes;
}
