/*
 * Rebuilds a path one component at a time, growing Path in the file system's bytes so that a
 * listing can be opened even below a component that was itself looked up.
 */
#include "app/filename.h"

#include "platform/files/filerecord.h"

#include <QFile>

std::optional<std::string> ExistingPathBytes(const QString& Shown)
{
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
            while (Reader->NextName(Entry, IsDir) == platform::ListStep::Entry) {
                if (QFile::decodeName(QByteArray(Entry.data(), qsizetype(Entry.size()))) == Part) {
                    Name = Entry;
                    ++Found;
                }
            }
            // Names ending in the bytes FE and FF can both decode to Part; Found is then 2 and
            // neither is picked.
            if (Found != 1)
                return std::nullopt;
        }
        // Parts "a" and "b" after "/" give "/a", then "/a/b": the root's slash is not doubled.
        if (!Path.empty() && Path.back() != '/')
            Path += '/';
        Path += Name;
    }
    return Path;
}
