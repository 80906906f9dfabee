#include "app/alertbox.h"

#include "app/log.h"
#include "app/resources.h"

#include <QGuiApplication>
#include <QScreen>
#include <QTimer>

TAlertBox::TAlertBox(QWidget* parent) : QDialog(parent)
{
    InitResources();
    ui.setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    // Hiding the alert while the main window sits in the notification area
    // must not count as the program's last window closing.
    setAttribute(Qt::WA_QuitOnClose, false);
    // OK is the only control that takes the focus; it keeps it for every
    // showing, so Enter or Space answers at once.
    ui.VoColorButton1->setFocus();
}

int TAlertBox::ShowModal()
{
    qCDebug(lcApp).noquote() << "alert:" << ui.Texte->text();
    // Asked for once the window is up: the user answers with the keyboard
    // without clicking it first.
    QTimer::singleShot(0, this, [this] { activateWindow(); });
    const int Result = exec();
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
