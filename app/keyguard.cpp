#include "app/keyguard.h"

#include "app/log.h"

#include <QApplication>
#include <QKeyEvent>
#include <QWidget>
#include <QWindow>

namespace {

// The physical key where the window system tells it: a release may carry
// another Qt key than its press (Shift let go in between).
quint64 KeyOf(const QKeyEvent& Event)
{
    if (Event.nativeScanCode() != 0)
        return quint64(Event.nativeScanCode()) << 32;
    return quint32(Event.key());
}

}  // namespace

TKeyGuard::TKeyGuard(QWidget* Window) : QObject(Window), FWindow(Window)
{
    // The window's native window sees each key event once, before it is
    // handed to the focused control and on to its parents; it is made
    // afresh at each trip through the tray, so it is found at each event.
    qApp->installEventFilter(this);
}

bool TKeyGuard::eventFilter(QObject* Watched, QEvent* Event)
{
    switch (Event->type()) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
        if (Watched->isWindowType() && Watched == FWindow->windowHandle())
            return !Counts(*static_cast<QKeyEvent*>(Event));
        break;
    // A key held while the window goes is released somewhere else.
    case QEvent::WindowDeactivate:
    case QEvent::Hide:
        if (Watched == FWindow)
            FDown.clear();
        break;
    default:
        break;
    }
    return false;
}

bool TKeyGuard::Counts(const QKeyEvent& Event)
{
    const quint64 Key = KeyOf(Event);
    const bool Press = Event.type() == QEvent::KeyPress;
    if (Press && !Event.isAutoRepeat()) {
        FDown.insert(Key);
        return true;
    }
    const bool Seen = FDown.contains(Key);
    if (!Press && !Event.isAutoRepeat())
        FDown.remove(Key);
    if (!Seen)
        qCDebug(lcApp).noquote() << (Press ? "key repeat" : "key release") << "without its press ignored by"
                                 << FWindow->objectName() << "- key" << Event.key();
    return Seen;
}
