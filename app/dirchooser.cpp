#include "app/dirchooser.h"

#include "app/filename.h"
#include "platform/files/filerecord.h"

#include <QKeyEvent>
#include <QMessageBox>
#include <QPushButton>

#include <algorithm>
#include <vector>

#include <sys/stat.h>

namespace {

bool IsDirectory(const std::string& Path)
{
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

}  // namespace

TDirChooser::TDirChooser(QWidget* Parent, const std::string& Start) : QDialog(Parent)
{
    ui.setupUi(this);
    QPushButton* Choose = ui.Buttons->button(QDialogButtonBox::Ok);
    Choose->setText(QStringLiteral("&Choose"));
    Choose->setDefault(true);
    connect(ui.Buttons, &QDialogButtonBox::accepted, this, &TDirChooser::accept);
    connect(ui.Buttons, &QDialogButtonBox::rejected, this, &TDirChooser::reject);
    connect(ui.Up, &QPushButton::clicked, this, [this] { Enter(ParentOf(FDir)); });
    connect(ui.Folders, &QListWidget::itemDoubleClicked, this,
            [this](QListWidgetItem* Item) { Enter(Joined(FDir, Item->data(BytesRole).toByteArray().toStdString())); });
    // Enter in these fields moves through the tree; the dialog's default
    // button would take it for the choice.
    ui.Folder->installEventFilter(this);
    ui.Folders->installEventFilter(this);
    if (!SetDirectory(Start))
        SetDirectory("/");
}

bool TDirChooser::SetDirectory(const std::string& Dir)
{
    if (Dir.empty() || Dir.front() != '/' || !IsDirectory(Dir))
        return false;
    FDir = Dir;
    while (FDir.size() > 1 && FDir.back() == '/')
        FDir.pop_back();
    ui.Folder->setText(ShownName(FDir));
    ui.Folders->clear();
    std::vector<std::string> Names;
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
    ui.Folders->setCurrentRow(-1);
}

bool TDirChooser::TypedDirectory(std::string& Dir)
{
    const QString Typed = ui.Folder->text();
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
    if (Watched == ui.Folders) {
        if (const QListWidgetItem* Item = ui.Folders->currentItem())
            Enter(Joined(FDir, Item->data(BytesRole).toByteArray().toStdString()));
        return true;
    }
    // The folder field: a new path is gone to; the one listed is chosen.
    if (ui.Folder->text() == ShownName(FDir))
        return QDialog::eventFilter(Watched, Event);
    std::string Dir;
    if (TypedDirectory(Dir))
        Enter(Dir);
    return true;
}

void TDirChooser::accept()
{
    std::string Dir = FDir;
    if (ui.Folder->text() != ShownName(FDir) && !TypedDirectory(Dir))
        return;
    // A directory picked in the list, rather than the one listed.
    if (const QListWidgetItem* Item = ui.Folders->currentItem(); Item && Item->isSelected() && Dir == FDir)
        Dir = Joined(FDir, Item->data(BytesRole).toByteArray().toStdString());
    FChosen = Dir;
    QDialog::accept();
}
