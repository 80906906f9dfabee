#include "app/alertbox.h"

#include "app/keyguard.h"
#include "app/log.h"
#include "app/resources.h"

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QWindow>

TAlertBox::TAlertBox(QWidget* parent) : QDialog(parent)
{
    InitResources();
    ui.setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    // Hiding the alert while the main window sits in the notification area
    // must not count as the program's last window closing.
    setAttribute(Qt::WA_QuitOnClose, false);
    // It comes up over everything but leaves the keyboard where the user
    // types; a click or the window manager's switching gives it the keys.
    setAttribute(Qt::WA_ShowWithoutActivating);
    // The rest of the program, the tray icon among it, answers meanwhile.
    setModal(false);
    new TKeyGuard(this);
    // OK is the only control that takes the focus; it keeps it for every
    // showing, so Enter or Space answers once the alert has the keyboard.
    ui.VoColorButton1->setFocus();
    // Which way it ended, for the end-to-end test: only OK (mrOk) may end it.
    connect(this, &QDialog::finished, this, [](int Result) { qCDebug(lcApp) << "alert answered:" << Result; });
}

void TAlertBox::Open()
{
    qCDebug(lcApp).noquote() << "alert:" << ui.Texte->text();
    // Not exec(), nor a loop of its own: nothing the program does waits for
    // the answer, and exec() would make the alert application-modal.
    setResult(0);
    show();
    BringForward();
}

void TAlertBox::BringForward()
{
    if (isVisible())
        raise();
}

void TAlertBox::VoColorButton1Click()
{
    done(mrOk);
}

void TAlertBox::showEvent(QShowEvent* Event)
{
    // Centred on the screen the first time; later showings keep the place.
    if (!FPlaced) {
        FPlaced = true;
        if (const QScreen* Screen = QGuiApplication::primaryScreen())
            move(Screen->geometry().center() - rect().center());
    }
    // Both kept on top, the window manager stacks the main window over the
    // alert when it is clicked or activated: the alert then goes back above.
    qApp->installEventFilter(this);
    QDialog::showEvent(Event);
}

void TAlertBox::hideEvent(QHideEvent* Event)
{
    qApp->removeEventFilter(this);
    QDialog::hideEvent(Event);
}

bool TAlertBox::eventFilter(QObject* Watched, QEvent* Event)
{
    switch (Event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::FocusIn:
        if (const auto* Other = qobject_cast<QWindow*>(Watched))
            Covered(Other);
        break;
    default: break;
    }
    return QDialog::eventFilter(Watched, Event);
}

void TAlertBox::Covered(const QWindow* Other)
{
    if (Other == windowHandle() || !Other->isTopLevel())
        return;
    // Menus, tips and the tray icon's message close by themselves.
    const Qt::WindowType Type = Other->type();
    if (Type == Qt::Popup || Type == Qt::ToolTip || Type == Qt::SplashScreen)
        return;
    // After the window manager's own raise, which came with the event.
    QTimer::singleShot(0, this, &TAlertBox::BringForward);
}
