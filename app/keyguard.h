#pragma once

// A key counts in a window only when both its press and its release reached
// that window: the release of a key pressed elsewhere (Enter that chose an
// item of the tray menu, or was held when an alert came up) and the
// auto-repeat of such a key are dropped, so that they press nothing.

#include <QObject>
#include <QSet>

class QKeyEvent;
class QWidget;

class TKeyGuard : public QObject {
    Q_OBJECT

public:
    // Guards the top-level `Window` for as long as it lives.
    explicit TKeyGuard(QWidget* Window);

protected:
    bool eventFilter(QObject* Watched, QEvent* Event) override;

private:
    bool Counts(const QKeyEvent& Event);

    QWidget* FWindow;
    QSet<quint64> FDown;  // keys whose press reached the window
};
