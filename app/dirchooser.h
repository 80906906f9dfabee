#pragma once

#include "ui_dirchooser.h"

#include <QDialog>

#include <string>

// The chooser of the directory to watch. It works on the file system's
// bytes: a directory whose name is not UTF-8 is listed (its odd bytes shown
// as \xHH) and chosen as it is, which Qt's own file dialog cannot do.
class TDirChooser : public QDialog {
    Q_OBJECT

public:
    explicit TDirChooser(QWidget* Parent = nullptr, const std::string& Start = "/");

    // The directory listed now.
    const std::string& Directory() const { return FDir; }
    // Lists `Dir` when it is a directory; false otherwise.
    bool SetDirectory(const std::string& Dir);
    // The chosen directory's bytes, once the dialog was accepted.
    const std::string& Chosen() const { return FChosen; }

public slots:
    void accept() override;

protected:
    bool eventFilter(QObject* Watched, QEvent* Event) override;

private:
    void Enter(const std::string& Dir);
    // The directory the folder field names, or nothing when it names none
    // (told in a message).
    bool TypedDirectory(std::string& Dir);

    Ui::TDirChooser ui;
    std::string FDir;
    std::string FChosen;
};
