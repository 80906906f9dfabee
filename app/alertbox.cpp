#include "app/alertbox.h"

#include "app/keyguard.h"
#include "app/log.h"
#include "app/resources.h"

#include <QEventLoop>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>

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
}

int TAlertBox::ShowModal()
{
    qCDebug(lcApp).noquote() << "alert:" << ui.Texte->text();
    // Not exec(): that would make the alert application-modal, deaf to the
    // tray icon and the main window until answered.
    QEventLoop Loop;
    connect(this, &QDialog::finished, &Loop, &QEventLoop::exit);
    setResult(0);
    show();
    const QPointer<TAlertBox> Self(this);
    Loop.exec(QEventLoop::DialogExec);
    // The program ending (a signal, the tray's Quit) ends the loop too.
    if (!Self)
        return 0;
    hide();
    const int Result = result();
    // Which way it ended, for the end-to-end test: only OK (mrOk) may end it.
    qCDebug(lcApp) << "alert answered:" << Result;
    return Result;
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
    QDialog::showEvent(Event);
}
