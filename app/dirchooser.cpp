/*
 * Lets the user walk the directory tree and pick one directory, with paths kept as raw bytes. FDir
 * is the directory listed, and SetDirectory() changes it together with the folder field and the
 * list; clicks on places, double clicks on folders, Up and Enter in a list reach it through
 * Enter(). List items show readable text but carry their bytes in BytesRole, from which paths are
 * built. accept() settles between the typed path, the selected row and the listed directory, and
 * stores the result in FChosen.
 */
#include "app/dirchooser.h"

#include "app/filename.h"
#include "platform/files/filerecord.h"

#include <QKeyEvent>
#include <QMessageBox>
#include <QPushButton>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <fstream>
#include <set>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool IsDirectory(const std::string& Path)
{
    // stat() follows links, so a link to a directory counts and a dangling one does not.
    struct stat St;
    return ::stat(Path.c_str(), &St) == 0 && S_ISDIR(St.st_mode);
}

std::string Joined(const std::string& Dir, std::string_view Name)
{
    std::string Path = Dir;
    if (Path.empty() || Path.back() != '/')
        Path += '/';
    return Path.append(Name);
}

std::string ParentOf(const std::string& Dir)
{
    const size_t Slash = Dir.find_last_of('/');
    // /a/b gives /a, /a gives /, and / gives itself, so climbing ends at the root.
    return Slash == 0 || Slash == std::string::npos ? "/" : Dir.substr(0, Slash);
}

bool IsEnter(QEvent* Event)
{
    if (Event->type() != QEvent::KeyPress)
        return false;
    const int Key = static_cast<QKeyEvent*>(Event)->key();
    return Key == Qt::Key_Return || Key == Qt::Key_Enter;
}

constexpr int BytesRole = Qt::UserRole;

std::string LastName(const std::string& Path)
{
    const size_t Slash = Path.find_last_of('/');
    // The root has nothing after its slash and is returned whole.
    return Slash == std::string::npos || Slash + 1 == Path.size() ? Path : Path.substr(Slash + 1);
}

std::string HomeDirectory()
{
    if (const char* Home = std::getenv("HOME"); Home && *Home == '/')
        return Home;
    if (const passwd* User = ::getpwuid(::getuid()); User && User->pw_dir)
        return User->pw_dir;
    return "/";
}

std::string ConfigHome()
{
    if (const char* Config = std::getenv("XDG_CONFIG_HOME"); Config && *Config == '/')
        return Config;
    return Joined(HomeDirectory(), ".config");
}

// A bookmark's file: URI, %XX being that byte; nothing for another scheme.
std::optional<std::string> FileUriPath(const std::string& Uri)
{
    const std::string Scheme = "file://";
    if (Uri.compare(0, Scheme.size(), Scheme) != 0)
        return std::nullopt;
    std::string Path;
    for (size_t I = Scheme.size(); I < Uri.size(); ++I) {
        const auto Hex = [&](size_t At) { return At < Uri.size() && std::isxdigit(static_cast<unsigned char>(Uri[At])); };
        if (Uri[I] == '%' && Hex(I + 1) && Hex(I + 2)) {
            Path += char(std::stoi(Uri.substr(I + 1, 2), nullptr, 16));
            I += 2;
        } else {
            Path += Uri[I];
        }
    }
    // A URI that names a host leaves text that starts with the host instead of a slash, and is
    // refused.
    if (Path.empty() || Path.front() != '/')
        return std::nullopt;
    return Path;
}

// XDG_xxx_DIR="$HOME/yyy" or "/yyy", the shell's quoting undone.
std::optional<std::string> UserDirPath(const std::string& Line, const std::string& Home)
{
    const size_t Equals = Line.find('=');
    // The order of the tests matters: once the line is known to begin with XDG_, the '=' stands at
    // 4 or later, so Equals - 4 cannot wrap below zero.
    if (Line.compare(0, 4, "XDG_") != 0 || Equals == std::string::npos || Line.compare(Equals - 4, 4, "_DIR") != 0)
        return std::nullopt;
    std::string Value = Line.substr(Equals + 1);
    if (Value.size() < 2 || Value.front() != '"' || Value.back() != '"')
        return std::nullopt;
    Value = Value.substr(1, Value.size() - 2);
    std::string Path;
    size_t I = 0;
    // With Home as /home/u, $HOME/Music becomes /home/u/Music: the rest is copied from index 5 on.
    if (Value.compare(0, 5, "$HOME") == 0) {
        Path = Home;
        I = 5;
    }
    for (; I < Value.size(); ++I) {
        if (Value[I] == '\\' && I + 1 < Value.size())
            ++I;
        Path += Value[I];
    }
    if (Path.empty() || Path.front() != '/')
        return std::nullopt;
    return Path;
}

}  // namespace

std::vector<TPlace> UserPlaces()
{
    std::vector<TPlace> Places;
    std::set<std::string> Seen;
    const auto Add = [&](const std::string& Label, std::string Path) {
        // Trailing slashes go first, as Seen compares strings: /home/u/ and /home/u would
        // otherwise both be listed. The first label given to a path wins.
        while (Path.size() > 1 && Path.back() == '/')
            Path.pop_back();
        if (IsDirectory(Path) && Seen.insert(Path).second)
            Places.push_back({Label.empty() ? LastName(Path) : Label, Path});
    };
    const std::string Home = HomeDirectory();
    Add("Home", Home);
    std::string Line;
    // Those the desktop disabled are the home directory itself: listed once.
    for (std::ifstream Dirs(Joined(ConfigHome(), "user-dirs.dirs")); std::getline(Dirs, Line);)
        if (const std::optional<std::string> Path = UserDirPath(Line, Home))
            Add({}, *Path);
    // A file that is not there fails the first getline() and adds nothing.
    for (std::ifstream Marks(Joined(ConfigHome(), "gtk-3.0/bookmarks")); std::getline(Marks, Line);) {
        const size_t Space = Line.find(' ');
        if (const std::optional<std::string> Path = FileUriPath(Line.substr(0, Space)))
            Add(Space == std::string::npos ? std::string() : Line.substr(Space + 1), *Path);
    }
    Add("File system", "/");
    return Places;
}

TDirChooser::TDirChooser(QWidget* Parent, const std::string& Start) : QDialog(Parent)
{
    ui.setupUi(this);
    QPushButton* Choose = ui.Buttons->button(QDialogButtonBox::Ok);
    Choose->setText(QStringLiteral("&Choose"));
    Choose->setDefault(true);
    connect(ui.Buttons, &QDialogButtonBox::accepted, this, &TDirChooser::accept);
    connect(ui.Buttons, &QDialogButtonBox::rejected, this, &TDirChooser::reject);
    connect(ui.Up, &QPushButton::clicked, this, [this] { Enter(ParentOf(FDir)); });
    // Joined() copies the name before Enter() clears the list, which deletes Item.
    connect(ui.Folders, &QListWidget::itemDoubleClicked, this,
            [this](QListWidgetItem* Item) { Enter(Joined(FDir, Item->data(BytesRole).toByteArray().toStdString())); });
    for (const TPlace& Place : UserPlaces()) {
        auto* Item = new QListWidgetItem(ShownName(Place.Label), ui.Places);
        Item->setData(BytesRole, QByteArray::fromStdString(Place.Path));
        Item->setToolTip(ShownName(Place.Path));
    }
    // One click goes there, as Enter does.
    connect(ui.Places, &QListWidget::itemClicked, this,
            [this](QListWidgetItem* Item) { Enter(Item->data(BytesRole).toByteArray().toStdString()); });
    // Enter in the lists moves through the tree; the dialog's default button
    // would take it for the choice. In the folder field it is the choice.
    ui.Places->installEventFilter(this);
    ui.Folders->installEventFilter(this);
    // A watched directory that has gone: where it was.
    std::string Dir = Start;
    // For /mnt/usb/x with usb gone this tries /mnt/usb, then /mnt. An empty Start ends the loop at
    // once and leaves FDir empty, for the root below.
    while (!SetDirectory(Dir) && Dir.size() > 1)
        Dir = ParentOf(Dir);
    if (FDir.empty())
        SetDirectory("/");
}

bool TDirChooser::SetDirectory(const std::string& Dir)
{
    // A refusal comes before anything is touched, so the former listing stays.
    if (Dir.empty() || Dir.front() != '/' || !IsDirectory(Dir))
        return false;
    FDir = Dir;
    while (FDir.size() > 1 && FDir.back() == '/')
        FDir.pop_back();
    ui.Folder->setText(ShownName(FDir));
    ui.Folders->clear();
    std::vector<std::string> Names;
    // A directory that cannot be opened still becomes the current one, with an empty list.
    if (const auto Reader = platform::DirectoryReader::Open(nullptr, FDir)) {
        std::string_view Name;
        bool IsDir = false;
        while (Reader->NextName(Name, IsDir) == platform::ListStep::Entry)
            // A link to a directory is one to choose as well.
            if (IsDir || IsDirectory(Joined(FDir, Name)))
                Names.emplace_back(Name);
    }
    std::sort(Names.begin(), Names.end());
    for (const std::string& Name : Names) {
        auto* Item = new QListWidgetItem(ShownName(Name), ui.Folders);
        Item->setData(BytesRole, QByteArray::fromStdString(Name));
    }
    return true;
}

void TDirChooser::Enter(const std::string& Dir)
{
    SetDirectory(Dir);
    // With no row current after a move, accepting right away takes the directory just entered and
    // not one of its children.
    ui.Folders->setCurrentRow(-1);
}

bool TDirChooser::TypedDirectory(std::string& Dir)
{
    const QString Typed = ui.Folder->text();
    // Undoes the escapes ShownName() wrote for display, so an odd name left in an edited path
    // still leads to its bytes.
    const std::optional<std::string> Bytes = ShownPathBytes(Typed);
    if (Bytes && IsDirectory(*Bytes)) {
        Dir = *Bytes;
        return true;
    }
    QMessageBox::warning(this, windowTitle(), QStringLiteral("%1\nis not a directory.").arg(Typed));
    return false;
}

bool TDirChooser::eventFilter(QObject* Watched, QEvent* Event)
{
    if (!IsEnter(Event))
        return QDialog::eventFilter(Watched, Event);
    const auto* List = qobject_cast<QListWidget*>(Watched);
    if (const QListWidgetItem* Item = List ? List->currentItem() : nullptr) {
        const std::string Bytes = Item->data(BytesRole).toByteArray().toStdString();
        // Places hold whole paths, folders only names below FDir.
        Enter(List == ui.Places ? Bytes : Joined(FDir, Bytes));
    }
    // Eaten even with no row current, or the key would go on to the default button.
    return true;
}

void TDirChooser::accept()
{
    // A typed path beats the selected row: with /srv listed and data selected the result is
    // /srv/data, but /tmp if that was typed.
    std::string Dir = FDir;
    // An unedited field is not read back, as FDir already has the exact bytes. A typed path that
    // is no directory keeps the dialog open.
    if (ui.Folder->text() != ShownName(FDir) && !TypedDirectory(Dir))
        return;
    // A directory picked in the list, rather than the one listed.
    if (const QListWidgetItem* Item = ui.Folders->currentItem(); Item && Item->isSelected() && Dir == FDir)
        Dir = Joined(FDir, Item->data(BytesRole).toByteArray().toStdString());
    // Stored before the base class closes the dialog and signals it, so Chosen() is ready for
    // whoever listens.
    FChosen = Dir;
    QDialog::accept();
}
