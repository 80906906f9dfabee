#pragma once

#include <QString>

// "Start at login": an XDG autostart entry, sentrel.desktop in
// $XDG_CONFIG_HOME/autostart (~/.config/autostart when the variable is unset,
// empty or relative). The entry's presence is the setting.
QString AutostartFile();
bool AutostartEnabled();
// Writes an entry that runs Program, or removes it. Throws
// std::runtime_error naming the file and the cause.
void SetAutostart(bool On, const QString& Program);
// Program as an Exec value: quoted as the desktop entry format asks, so
// that no character of the path is read as a field code or a separator.
QString DesktopExecQuoted(const QString& Program);
