/*
 * Keeps the start-at-login setting as one desktop entry whose mere presence means on. The path is
 * worked out afresh on each call, so the query and the change look at the same file as long as the
 * environment stays the same. Turning it on builds the entry's text around the quoted program path
 * and replaces the file in one step.
 */
#include "app/autostart.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cerrno>
#include <cstring>
#include <stdexcept>

QString AutostartFile()
{
    QString Config = qEnvironmentVariable("XDG_CONFIG_HOME");
    // A relative value would make the entry's place depend on the working directory.
    if (Config.isEmpty() || !QDir::isAbsolutePath(Config))
        Config = QDir::homePath() + QStringLiteral("/.config");
    return Config + QStringLiteral("/autostart/sentrel.desktop");
}

bool AutostartEnabled()
{
    return QFileInfo::exists(AutostartFile());
}

QString DesktopExecQuoted(const QString& Program)
{
    // Inside double quotes, '"', '`', '$' and '\' take a backslash; the
    // string value then doubles every backslash, and '%' is written '%%'.
    QString Quoted;
    for (const QChar C : Program) {
        if (C == u'"' || C == u'`' || C == u'$' || C == u'\\')
            Quoted += u'\\';
        Quoted += C;
    }
    // This must follow the loop, whose own backslashes are doubled too: a$b becomes a\$b, then
    // a\\$b, and a single backslash in the path ends as four.
    Quoted.replace(u'\\', QStringLiteral("\\\\"));
    Quoted.replace(u'%', QStringLiteral("%%"));
    return u'"' + Quoted + u'"';
}

namespace {

[[noreturn]] void Fail(const QString& What, const QString& Path, const QString& Cause)
{
    throw std::runtime_error((What + u' ' + Path + QStringLiteral(": ") + Cause).toStdString());
}

}  // namespace

void SetAutostart(bool On, const QString& Program)
{
    const QString Path = AutostartFile();
    if (!On) {
        QFile Entry(Path);
        // No entry is already the wanted state, so switching off twice is no error.
        if (Entry.exists() && !Entry.remove())
            Fail(QStringLiteral("cannot remove"), Path, Entry.errorString());
        return;
    }
    const QString Dir = QFileInfo(Path).absolutePath();
    if (!QDir().mkpath(Dir))
        Fail(QStringLiteral("cannot create the directory"), Dir, QString::fromLocal8Bit(std::strerror(errno)));
    // A line break in the path would end the Exec line and start another key.
    if (Program.contains(u'\n') || Program.contains(u'\r'))
        Fail(QStringLiteral("cannot write"), Path, QStringLiteral("the program's path holds a line break"));
    QSaveFile Entry(Path);
    if (!Entry.open(QIODevice::WriteOnly | QIODevice::Text))
        Fail(QStringLiteral("cannot write"), Path, Entry.errorString());
    const QString Text = QStringLiteral("[Desktop Entry]\n"
                                        "Type=Application\n"
                                        "Name=Sentrel\n"
                                        "Comment=Watches a directory and tells what appeared, went or changed\n"
                                        "Exec=%1\n"
                                        "Icon=sentrel\n"
                                        "Terminal=false\n"
                                        "X-GNOME-Autostart-enabled=true\n")
                             .arg(DesktopExecQuoted(Program));
    // The result needs no check here: QSaveFile remembers a failed write, commit() then returns
    // false and the old entry stays.
    Entry.write(Text.toUtf8());
    if (!Entry.commit())
        Fail(QStringLiteral("cannot write"), Path, Entry.errorString());
}
