#pragma once

#include "ui_alertbox.h"

#include <QDialog>

class QWindow;

// The borderless stay-on-top window that shows one alert text until OK is
// pressed. One instance serves every alert; the caller sets the text of
// Texte() and runs Open(), which returns at once: the answer comes as
// finished(mrOk). It never takes the keyboard by itself, and counts a key
// only when both its press and its release reached it. While it is up it
// stays above every other window of the program: a click on one of them,
// or one of them made active, brings the alert forward again.
class TAlertBox : public QDialog {
    Q_OBJECT

public:
    enum : int { mrOk = 1 };

    explicit TAlertBox(QWidget* parent = nullptr);

    QLabel* Texte() const { return ui.Texte; }
    // Shows the window and returns. Not modal: the other windows and the
    // tray icon answer meanwhile.
    void Open();
    // Above the program's other windows, the keyboard left where it is.
    void BringForward();

public slots:
    void VoColorButton1Click();
    // Only OK ends an alert: Escape and a close request do nothing.
    void reject() override {}

protected:
    void showEvent(QShowEvent* Event) override;
    void hideEvent(QHideEvent* Event) override;
    bool eventFilter(QObject* Watched, QEvent* Event) override;

private:
    // Another window of the program came over it, or may have.
    void Covered(const QWindow* Other);

    Ui::TAlertBox ui;
    bool FPlaced = false;
};
