#pragma once

#include <QChar>
#include <QString>

// True when Char equals, ignoring case, Caption's hot key: the character
// after the last '&' that is not one of a pair "&&".
bool IsAccel(QChar Char, const QString& Caption);

// Makes every window offer typed characters to its painted controls, one
// after another until one takes it: Alt+character (not Alt+Space) before the
// focused widget sees it, a plain character when no widget took it as text.
// Installing it more than once changes nothing.
void InstallDialogCharDispatch();
