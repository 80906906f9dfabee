#pragma once

#include "ui_alertbox.h"

#include <QDialog>

// The borderless stay-on-top window that shows one alert text and waits for
// OK. One instance serves every alert; the caller sets the text of Texte()
// and runs ShowModal(). It never takes the keyboard by itself, and counts a
// key only when both its press and its release reached it.
class TAlertBox : public QDialog {
    Q_OBJECT

public:
    enum : int { mrOk = 1 };

    explicit TAlertBox(QWidget* parent = nullptr);

    QLabel* Texte() const { return ui.Texte; }
    // Shows the window and returns once OK has been pressed, or the program
    // ends. Not modal: the other windows and the tray icon answer meanwhile.
    int ShowModal();

public slots:
    void VoColorButton1Click();
    // Only OK ends an alert: Escape and a close request do nothing.
    void reject() override {}

protected:
    void showEvent(QShowEvent* Event) override;

private:
    Ui::TAlertBox ui;
    bool FPlaced = false;
};
