#pragma once

#include <QString>

// The program's compiled-in resources. The library that carries them is
// static, so they must be registered by a call before first use.
void InitResources();

inline const QString AlertSoundUrl = QStringLiteral("qrc:/sentrel/alert.wav");
inline const QString WindowIconPath = QStringLiteral(":/sentrel/sentrel16.ico");
inline const QString ApplicationIconPath = QStringLiteral(":/sentrel/sentrel32.ico");
