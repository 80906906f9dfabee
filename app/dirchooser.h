#pragma once

#include "ui_dirchooser.h"

#include <QDialog>

#include <string>
#include <vector>

// A directory the user goes to often, with its name for the places list.
struct TPlace {
    std::string Label;
    std::string Path;
};

// The home directory, the XDG user directories ($XDG_CONFIG_HOME/
// user-dirs.dirs) and the desktop's bookmarks ($XDG_CONFIG_HOME/gtk-3.0/
// bookmarks), by their bytes, each once; those that are not directories
// now are left out.
std::vector<TPlace> UserPlaces();

// The chooser of the directory to watch. It works on the file system's
// bytes: a directory whose name is not UTF-8 is listed (its odd bytes shown
// as \xHH) and chosen as it is, which Qt's own file dialog cannot do. It
// lists `Start`, or the nearest of its parents that is there; the places
// are one click away, and a path typed in the folder field is chosen with
// Enter.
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
