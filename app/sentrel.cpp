#include "app/sentrel.h"

#include "app/alertbox.h"
#include "app/autostart.h"
#include "app/desktopnotifier.h"
#include "app/dirchooser.h"
#include "app/filename.h"
#include "app/keyguard.h"
#include "app/log.h"
#include "app/resources.h"
#include "app/screenfit.h"
#include "app/windowaccessible.h"
#include "platform/runtime/exceptionreport.h"
#include "settings/registry.h"
#include "settings/vousereg.h"
#include "watcher/paths.h"
#include "watcher/statekeeper.h"
#include "watcher/statenames.h"

#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QDir>
#include <QDeadlineTimer>
#include <QFile>
#include <QGuiApplication>
#include <QIcon>
#include <QMenu>
#include <QPointer>
#include <QMessageBox>
#include <QMoveEvent>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QScrollArea>
#include <QSoundEffect>
#include <QSystemTrayIcon>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

Q_LOGGING_CATEGORY(lcApp, "sentrel.app", QtWarningMsg)

namespace {

const std::string SettingsKey = "\\Brantiq\\Sentrel";

// Handlers run from Qt's signals; nothing may unwind through the event loop,
// so their failures go to the reporter.
template <class F>
void Guarded(QObject* Sender, F&& Fn)
{
    try {
        Fn();
    } catch (...) {
        platform::HandleException(Sender);
    }
}

// $XDG_STATE_HOME/sentrel/watched.state, else under ~/.local/state; a
// relative XDG_STATE_HOME is ignored, as the base directory rules say.
std::string StateFilePath()
{
    QByteArray Base = qgetenv("XDG_STATE_HOME");
    if (!Base.startsWith('/'))
        Base = QFile::encodeName(QDir::homePath()) + "/.local/state";
    return Base.toStdString() + "/sentrel/watched.state";
}

// The directories of `File` that are missing, made private to the user.
bool MakeParents(const std::string& File, int& Error)
{
    for (size_t Slash = File.find('/', 1); Slash != std::string::npos; Slash = File.find('/', Slash + 1)) {
        if (::mkdir(File.substr(0, Slash).c_str(), 0700) != 0 && errno != EEXIST) {
            Error = errno;
            return false;
        }
    }
    return true;
}

// The state file's names in the watched tree are none of the user's
// changes, and each write would start a cycle. Set only when there is a
// filter to set or to clear: each setting reloads.
void LeaveOutState(TVoFilesNotifier* Notifier, const std::string& Dir)
{
    const TStateNames Names(StateFilePath(), Dir);
    if (Names.InTree() || Notifier->FileFilter())
        Notifier->setFileFilter(Names.LeaveOut({}, nullptr));
}

}  // namespace

TSentrel::TSentrel(QWidget* parent) : QWidget(parent)
{
    InitResources();
    ui.setupUi(this);
    // Close and minimise, no maximise; above other windows.
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint);
    // A form's icon holds one file; the taskbar wants the large image too.
    QIcon Icon(WindowIconPath);
    Icon.addFile(ApplicationIconPath);
    setWindowIcon(Icon);
    FSecondsLeft = ui.nbSecs->x();
    FitSeconds();
    // Enter that chose the tray menu's Restore must not press "..." when it
    // is released over the restored window.
    new TKeyGuard(this);
    InstallWindowsAccessibility();
    // A path longer than the field shows whole in its tip.
    connect(ui.Path, &QLineEdit::textChanged, ui.Path, &QWidget::setToolTip);
    ui.Path->setToolTip(ui.Path->text());

    FDesktop = new TDesktopNotifier(this);
    connect(FDesktop, &TDesktopNotifier::Restore, this, [this] { Guarded(this, [this] { TrayIconDblClick(); }); });
    // Nothing is lost when no notification server answers: the tray says it.
    connect(FDesktop, &TDesktopNotifier::Failed, this,
            [this](const QString& Summary, const QString& Body, const QString&) { Tell(Summary, Body); });

    TrayIcon = new QSystemTrayIcon(QIcon(WindowIconPath), this);
    TrayIcon->setObjectName(QStringLiteral("TrayIcon"));
    TrayIcon->setToolTip(QStringLiteral("Sentrel"));
    connect(TrayIcon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason Reason) {
        if (Reason == QSystemTrayIcon::DoubleClick)
            Guarded(this, [this] { TrayIconDblClick(); });
        // Any click on the icon finds an alert that went out of sight.
        else if (AlertBox)
            AlertBox->BringForward();
    });
    auto* TrayMenu = new QMenu(this);
    TrayMenu->setObjectName(QStringLiteral("TrayMenu"));
    connect(TrayMenu->addAction(QStringLiteral("Restore")), &QAction::triggered, this,
            [this] { Guarded(this, [this] { TrayIconDblClick(); }); });
    // Three entries, Quit the last: the choices sit in a menu of their own.
    QMenu* Options = TrayMenu->addMenu(QStringLiteral("Options"));
    Options->setObjectName(QStringLiteral("OptionsMenu"));
    auto* AlertWays = new QActionGroup(Options);
    const char* const WayNames[] = {"Alert by window", "Alert by desktop notification", "Alert by both"};
    for (int Way = awWindow; Way <= awBoth; ++Way) {
        QAction* Action = Options->addAction(QString::fromLatin1(WayNames[Way]));
        Action->setCheckable(true);
        Action->setChecked(Way == FAlertWay);
        AlertWays->addAction(Action);
        connect(Action, &QAction::triggered, this, [this, Way] { SetAlertWay(TAlertWay(Way)); });
        FAlertWayActions[Way] = Action;
    }
    Options->addSeparator();
    FStartAtLogin = Options->addAction(QStringLiteral("Start at login"));
    FStartAtLogin->setObjectName(QStringLiteral("StartAtLogin"));
    FStartAtLogin->setCheckable(true);
    // The entry is the setting: what is on disk when the menu opens.
    connect(Options, &QMenu::aboutToShow, this, [this] { FStartAtLogin->setChecked(AutostartEnabled()); });
    connect(FStartAtLogin, &QAction::triggered, this, [this](bool On) { SetStartAtLogin(On); });
    // The window's own close, so the settings are saved as on any close.
    // Closing a window hidden in the notification area is not closing the
    // last visible one, so the program is told to end as well.
    connect(TrayMenu->addAction(QStringLiteral("Quit")), &QAction::triggered, this, [this] {
        if (close())
            QCoreApplication::quit();
    });
    TrayIcon->setContextMenu(TrayMenu);
    // The same entries from the window: its icon shows in the tray only once
    // the window has gone there.
    FWindowMenu = new QMenu(this);
    FWindowMenu->setObjectName(QStringLiteral("WindowMenu"));
    FWindowMenu->addActions(TrayMenu->actions());
    FWindowMenu->addSeparator();
    FLogLook = ui.Debug->palette();
    const struct {
        const char* Name;
        const char* Text;
        bool On;
        void (TSentrel::*Set)(bool);
        QAction** Action;
    } LogChoices[] = {{"ShowDebugLines", "Show debug lines", FShowDebugLines, &TSentrel::SetShowDebugLines, &FShowDebugAction},
                      {"ReadableColours", "Readable colours", FReadableColours, &TSentrel::SetReadableColours,
                       &FReadableAction},
                      {"OnlyContentChanges", "Only real content changes", FOnlyContentChanges,
                       &TSentrel::SetOnlyContentChanges, &FOnlyContentAction}};
    for (const auto& Choice : LogChoices) {
        auto* Action = new QAction(QString::fromLatin1(Choice.Text), this);
        Action->setObjectName(QString::fromLatin1(Choice.Name));
        Action->setCheckable(true);
        Action->setChecked(Choice.On);
        connect(Action, &QAction::triggered, this, [this, Set = Choice.Set](bool On) { (this->*Set)(On); });
        ui.Debug->addAction(Action);
        FWindowMenu->addAction(Action);
        *Choice.Action = Action;
    }
    // A message was told: its click shows the log that keeps it.
    connect(TrayIcon, &QSystemTrayIcon::messageClicked, this,
            [this] { Guarded(this, [this] { TrayIconDblClick(); }); });

    VoFilesNotifier = new TVoFilesNotifier(this);
    VoFilesNotifier->setObjectName(QStringLiteral("VoFilesNotifier"));
    // The watcher's stored properties, in their stored order: until a
    // directory is applied it scans nothing, but its traces already reach
    // the log.
    VoFilesNotifier->setExcludeSubPaths("logs;temp");
    VoFilesNotifier->setWatchSubTree(false);
    VoFilesNotifier->setRefreshFrequency(20000);
    VoFilesNotifier->setSpyMode(smNone);
    VoFilesNotifier->setShowDebug(true);
    VoFilesNotifier->setCallOnceByGroup(false);
    // A file renamed or moved is one line of the log, not two.
    VoFilesNotifier->setPairRenames(true);
    VoFilesNotifier->setOnNotifyChange(
        [this](TObject* aSender, const std::string& aFileName, int32_t aSize, int32_t anAttr, int32_t aFiletime,
               TVoNotifierExplain aReason) {
            VoFilesNotifierNotifyChange(aSender, aFileName, aSize, anAttr, aFiletime, aReason);
        });
    VoFilesNotifier->setOnHealthChanged([this] { ShowHealth(); });
    // News of the tree: in the log and the tray, as the other messages.
    VoFilesNotifier->setOnNotice([this](QObject*, const TNotice& Notice) {
        qCDebug(lcApp) << "notice:" << Notice.Text.c_str();
        Tell(QStringLiteral("Sentrel"), ShownName(Notice.Text));
    });
    // The kept state follows the snapshot: written once a scan is the
    // baseline, and after each cycle that reported something, once the
    // cycle is over.
    VoFilesNotifier->setOnScanned([this](TObject*, int) {
        KeepWhenThere();
        if (FKeeper) {
            FKeeper->Changed();
            FKeeper->Schedule();
        }
    });
    VoFilesNotifier->setOnCycleEnd([this](TObject*, int Changes) {
        RaiseAlerts();
        KeepWhenThere();
        if (!FKeeper)
            return;
        // Its lines are in the log.
        FKeeper->Told();
        if (Changes > 0)
            FKeeper->Changed();
        QTimer::singleShot(0, FKeeper, [Keeper = FKeeper] { Keeper->Schedule(); });
    });
    ShowHealth();
}

// A directory that was missing may be there now (its files reported as a
// cycle): kept from then on.
void TSentrel::KeepWhenThere()
{
    if (FKeeper || !std::exchange(FKeepWhenThere, false))
        return;
    KeepState(VoFilesNotifier->PathToSpy(), VoFilesNotifier->WatchSubTree(), true);
    if (FKeeper)
        FKeeper->Changed();
}

void TSentrel::KeepState(const std::string& Dir, bool SubTree, bool Afresh)
{
    // Its write under way ends first; then the file is free for the next.
    delete FKeeper;
    FKeeper = nullptr;
    FKeepWhenThere = false;
    if (Dir.empty())
        return;
    // A directory that is not there has nothing to keep until it comes; the
    // watcher tells of it.
    std::error_code Missing;
    const std::string Root = WithTrailingSlash(std::filesystem::canonical(Dir, Missing).string());
    uint64_t FileSystem = 0;
    int Error = 0;
    if (Missing || !platform::FileSystemId(Root, FileSystem, Error)) {
        LeaveOutState(VoFilesNotifier, Dir);
        FKeepWhenThere = true;
        return;
    }
    const std::string Path = StateFilePath();
    const bool Made = MakeParents(Path, Error);
    LeaveOutState(VoFilesNotifier, Dir);
    if (!Made) {
        Tell(QStringLiteral("Sentrel"), ShownName(Path) + ": cannot make its directory: " +
                                            QString::fromLocal8Bit(std::strerror(Error)) +
                                            "; what changes while Sentrel is closed will not be reported");
        return;
    }
    const std::string Settings = "root=" + Root + "\nsubtree=" + (SubTree ? "1" : "0") +
                                 "\nexclude=" + VoFilesNotifier->ExcludeSubPaths() + "\n";
    const auto Told = [this](const std::string& Line) { Tell(QStringLiteral("Sentrel"), ShownName(Line)); };
    FKeeper = new TStateKeeper(Path, Settings, std::chrono::seconds(5), Told, this);
    if (!FKeeper->Open({{VoFilesNotifier, Root, FileSystem}}, Afresh)) {
        delete FKeeper;
        FKeeper = nullptr;
        return;
    }
    if (std::optional<TDirMap> Stored = FKeeper->TakeStored(0))
        VoFilesNotifier->setStoredSnapshot(std::move(*Stored), FKeeper->TakeUnreportedNew(0));
}

void TSentrel::ShowHealth()
{
    const TShellChangeNotifier::THealth Health = VoFilesNotifier->Health();
    const std::string Path = VoFilesNotifier->PathToSpy();
    QString Tip = QStringLiteral("Sentrel");
    if (Health.State != TShellChangeNotifier::THealthState::Idle || !Path.empty())
        Tip += "\n" + (Path.empty() ? QStringLiteral("no directory chosen") : ShownName(Path)) + "\n" +
               QString::fromStdString(TShellChangeNotifier::Describe(Health));
    else
        Tip += QStringLiteral("\nnot watching: no directory chosen");
    TrayIcon->setToolTip(Tip);
}

void TSentrel::SetAlertWay(TAlertWay Value)
{
    FAlertWay = Value;
    for (int Way = awWindow; Way <= awBoth; ++Way)
        FAlertWayActions[Way]->setChecked(Way == Value);
}

void TSentrel::SetStartAtLogin(bool On)
{
    try {
        SetAutostart(On, QCoreApplication::applicationFilePath());
    } catch (const std::exception& E) {
        qCWarning(lcApp) << "start at login:" << E.what();
        Tell(QStringLiteral("Sentrel"), QString::fromStdString(E.what()));
    }
    FStartAtLogin->setChecked(AutostartEnabled());
}

TSentrel::~TSentrel()
{
    // No event of the watcher may reach a half-destroyed window.
    VoFilesNotifier->setOnNotifyChange({});
    VoFilesNotifier->setOnHealthChanged({});
    // Qt's sample cache hangs the process at exit when a sound is still
    // loading (its loader thread and its destructor wait for each other), so
    // a sound still loading gets a bounded moment to finish.
    if (FSound) {
        QDeadlineTimer Deadline(2000);
        while (FSound->status() == QSoundEffect::Loading && !Deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 10);
    }
}

void TSentrel::showEvent(QShowEvent* Event)
{
    // The settings are read once: coming back from the notification area
    // must not undo the changes made since the start.
    if (!FShown) {
        FShown = true;
        if (const QScreen* Screen = QGuiApplication::primaryScreen())
            move(Screen->availableGeometry().center() - rect().center());
        // The window manager's frame is unknown until it has framed the
        // window; checked again once it has (moveEvent).
        FPlacing = true;
        FitOnScreen(AssumedFrame());
        Guarded(this, [this] { FormShow(); });
    }
    QWidget::showEvent(Event);
}

void TSentrel::closeEvent(QCloseEvent* Event)
{
    // A second close (the tray's Quit, say) while the user is being asked.
    if (FAskingToClose) {
        Event->ignore();
        return;
    }
    try {
        FormClose();
        Event->accept();
    } catch (...) {
        if (FEndingBySignal) {
            // No one may be there to answer; the cause stays in the output.
            qCWarning(lcApp) << "ending without saving the settings:"
                             << platform::ExceptionMessage(std::current_exception()).c_str();
            Event->accept();
            return;
        }
        // The values after the failed one are not written. Nothing is lost
        // without the user knowing, and a store that cannot be written does
        // not keep the program open for good: the user chooses.
        FAskingToClose = true;
        const auto Done = qScopeGuard([this] { FAskingToClose = false; });
        Event->setAccepted(CloseWithoutSaving(std::current_exception()));
    }
    // The window's close is the program's end; no other window's is, since
    // the application does not quit on its last window closing. The alert
    // refuses to close, which would stop the quit.
    if (!Event->isAccepted())
        return;
    if (AlertBox)
        AlertBox->hide();
    QCoreApplication::quit();
}

void TSentrel::EndBySignal()
{
    qCDebug(lcApp) << "ending on a signal";
    FEndingBySignal = true;
    close();
    // Not quit(): that asks each window to close, and the alert, a box that
    // asks or a menu would refuse or outlive it. Every loop ends, nested
    // ones (a menu's, the chooser's, a message's) among them.
    for (QWidget* Window : QApplication::topLevelWidgets())
        Window->hide();
    TrayIcon->hide();
    FDesktop->CloseAll();
    QCoreApplication::exit(0);
}

void TSentrel::Tell(const QString& Title, const QString& Text)
{
    qCWarning(lcApp).noquote() << "told:" << Text;
    ui.Debug->AddLine(Text);
    // Routine news, not a failure: the information icon.
    TrayIcon->showMessage(Title, Text, QSystemTrayIcon::Information);
}

bool TSentrel::CloseWithoutSaving(std::exception_ptr Error)
{
    std::string Cause = platform::ExceptionMessage(Error);
    try {
        std::rethrow_exception(Error);
    } catch (const ERegistryException& E) {
        if (!E.Cause().empty())
            Cause += ": " + E.Cause();
    } catch (...) {
    }
    qCWarning(lcApp) << "saving the settings failed:" << Cause.c_str();
    QMessageBox Box(QMessageBox::Warning, QStringLiteral("Sentrel"),
                    QStringLiteral("The settings could not be saved to %1.\n\n%2")
                        .arg(ShownName(RegFileName()), ShownName(Cause)),
                    QMessageBox::NoButton, this);
    QPushButton* Close = Box.addButton(QStringLiteral("Close without saving"), QMessageBox::DestructiveRole);
    QPushButton* Cancel = Box.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    Box.setDefaultButton(Close);
    Box.setEscapeButton(Cancel);
    Box.exec();
    return Box.clickedButton() == Close;
}

void TSentrel::moveEvent(QMoveEvent* Event)
{
    QWidget::moveEvent(Event);
    const QRect Frame = frameGeometry();
    if (!FPlacing || Frame == geometry())
        return;
    FPlacing = false;
    const QRect Inner = geometry();
    FitOnScreen(QMargins(Inner.left() - Frame.left(), Inner.top() - Frame.top(), Frame.right() - Inner.right(),
                         Frame.bottom() - Inner.bottom()));
}

void TSentrel::FitOnScreen(QMargins Frame)
{
    const QScreen* Screen = screen();
    if (!Screen)
        return;
    const QRect Available = Screen->availableGeometry();
    const QSize Room = RoomFor(Available, Frame);
    if (!FScroller && (width() > Room.width() || height() > Room.height())) {
        // The form keeps its size inside a view that fits: every control
        // stays reachable by scrolling, and the focused one is scrolled to.
        const QSize Form = size();
        FScroller = new QScrollArea(this);
        FScroller->setObjectName(QStringLiteral("Scroller"));
        FScroller->setFrameShape(QFrame::NoFrame);
        ui.Layout1->removeWidget(ui.VoPanel1);
        ui.VoPanel1->setFixedSize(Form);
        FScroller->setWidget(ui.VoPanel1);
        ui.Layout1->addWidget(FScroller, 0, 0);
        setMinimumSize(0, 0);
        connect(qApp, &QApplication::focusChanged, FScroller, [this](QWidget*, QWidget* Now) {
            if (Now && ui.VoPanel1->isAncestorOf(Now))
                FScroller->ensureWidgetVisible(Now);
        });
    }
    if (FScroller) {
        const QSize Form = ui.VoPanel1->size();
        setMaximumSize(Form.boundedTo(Room));
        resize(Form.boundedTo(Room));
    }
    const QRect Wanted = QRect(pos(), size()).marginsAdded(Frame);
    const QPoint TopLeft = FitFrameOn(Wanted, Available);
    if (TopLeft != Wanted.topLeft())
        move(TopLeft);
}

void TSentrel::changeEvent(QEvent* Event)
{
    QWidget::changeEvent(Event);
    if (Event->type() != QEvent::WindowStateChange || !isMinimized())
        return;
    // Without a notification area the window just stays minimised.
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        return;
    // Hiding from inside the state change itself leaves some window managers
    // with a stale taskbar entry, so it waits for the event loop.
    QTimer::singleShot(0, this, [this] {
        if (!isMinimized())
            return;
        hide();
        // Un-minimising a native window maps it at once, before its
        // stay-on-top state is set, so the window manager would take it
        // back as an ordinary window. A window made afresh at the restore
        // is mapped with that state, as at the start.
        destroy();
        overrideWindowState(windowState() & ~Qt::WindowMinimized);
        TrayIcon->show();
    });
}

void TSentrel::FormShow()
{
    FAlertLock = true;
    // A file that cannot be read would be written over at the close with
    // the first-run settings shown now.
    if (const std::string Problem = RegFileProblem(); !Problem.empty()) {
        FSettingsUnreadable = true;
        Tell(QStringLiteral("Sentrel"),
             QStringLiteral("The settings cannot be read: %1. Sentrel starts with its first-run settings and "
                            "leaves that file as it is: what is set now is not saved.")
                 .arg(ShownName(Problem)));
    }
    try {
        RegKeyPath = SettingsKey;
        // Before the directory, whose first traces it decides.
        const struct {
            const char* Name;
            bool& Stored;
            void (TSentrel::*Set)(bool);
        } Choices[] = {{"ShowDebugLines", FShowDebugStored, &TSentrel::SetShowDebugLines},
                       {"ReadableColours", FReadableStored, &TSentrel::SetReadableColours},
                       {"OnlyContentChanges", FOnlyContentStored, &TSentrel::SetOnlyContentChanges}};
        for (const auto& Choice : Choices) {
            // A missing value reads as 0, which is not the default of both.
            if (!RegValueExists(Choice.Name))
                continue;
            const int32_t On = ReadRegInteger(Choice.Name);
            if (!RegReadFailed && (On == 0 || On == 1)) {
                Choice.Stored = true;
                (this->*Choice.Set)(On == 1);
            }
        }
        const std::string Dir = ReadRegString("Dir2Spy");
        const bool HaveDir = !RegReadFailed;
        // The sub-tree choice before the path, so that one scan serves both
        // and a kept state is compared with a tree of the same extent.
        const bool On = ReadRegInteger("WatchSubDirs") == 1;
        if (!RegReadFailed) {
            ui.WatchSub->setChecked(On);
            VoFilesNotifier->setWatchSubTree(On);
        }
        if (HaveDir) {
            KeepState(Dir, VoFilesNotifier->WatchSubTree(), false);
            // The mode first, so that the path loads the snapshot.
            VoFilesNotifier->setSpyMode(smPath);
            VoFilesNotifier->setPathToSpy(Dir);
            ui.Path->setText(ShownName(Dir));
        }
        const struct {
            const char* Name;
            QCheckBox* Box;
        } Flags[] = {{"ckNewFile", ui.cb1}, {"ckFileDeleted", ui.cb2}, {"ckFileChanged", ui.cb3}};
        for (const auto& Flag : Flags) {
            const bool Ticked = ReadRegInteger(Flag.Name) == 1;
            if (!RegReadFailed)
                Flag.Box->setChecked(Ticked);
        }
        const struct {
            const char* Name;
            QLineEdit* Edit;
        } Texts[] = {{"Text1", ui.text1}, {"Text2", ui.text2}, {"Text3", ui.text3}};
        for (const auto& Text : Texts) {
            const std::string Value = ReadRegString(Text.Name);
            if (!RegReadFailed)
                Text.Edit->setText(QString::fromStdString(Value));
        }
        const int32_t Way = ReadRegInteger("AlertWay");
        if (!RegReadFailed && Way >= awWindow && Way <= awBoth) {
            FAlertWayStored = RegValueExists("AlertWay");
            SetAlertWay(TAlertWay(Way));
        }
    } catch (...) {
        // What could not be loaded keeps its design-time state.
        qCWarning(lcApp) << "loading the settings stopped:" << platform::ExceptionMessage(std::current_exception()).c_str();
    }
    FAlertLock = false;
    VoFilesNotifier->setShowDebug(FShowDebugLines);
    ui.changePath->setFocus();
}

void TSentrel::FormClose()
{
    // Before the settings, whose store may fail: what was reported is kept
    // either way, and not reported again at the next start.
    if (FKeeper)
        FKeeper->Finish();
    if (FSettingsUnreadable) {
        qCWarning(lcApp).noquote() << "the settings are not saved:" << ShownName(RegFileName())
                                   << "could not be read at the start";
        return;
    }
    RegKeyPath = SettingsKey;
    WriteRegString("Dir2Spy", VoFilesNotifier->PathToSpy());
    WriteRegBool("WatchSubDirs", VoFilesNotifier->WatchSubTree());
    WriteRegBool("ckNewFile", ui.cb1->isChecked());
    WriteRegBool("ckFileDeleted", ui.cb2->isChecked());
    WriteRegBool("ckFileChanged", ui.cb3->isChecked());
    WriteRegString("Text1", ui.text1->text().toStdString());
    WriteRegString("Text2", ui.text2->text().toStdString());
    WriteRegString("Text3", ui.text3->text().toStdString());
    // Written once they differ from the default, so that a hive of a run
    // that never chose keeps its values as they were.
    const struct {
        const char* Name;
        int32_t Value;
        bool AtDefault;
        bool Stored;
    } Choices[] = {{"AlertWay", FAlertWay, FAlertWay == awWindow, FAlertWayStored},
                   {"ShowDebugLines", FShowDebugLines, FShowDebugLines, FShowDebugStored},
                   {"ReadableColours", FReadableColours, !FReadableColours, FReadableStored},
                   {"OnlyContentChanges", FOnlyContentChanges, !FOnlyContentChanges, FOnlyContentStored}};
    for (const auto& Choice : Choices)
        if (!Choice.AtDefault || Choice.Stored)
            WriteRegInteger(Choice.Name, Choice.Value);
}

void TSentrel::SetShowDebugLines(bool On)
{
    FShowDebugLines = On;
    FShowDebugAction->setChecked(On);
    // The watcher makes no traces at all then; the directory's messages and
    // the files still come.
    VoFilesNotifier->setShowDebug(On);
}

void TSentrel::SetOnlyContentChanges(bool On)
{
    FOnlyContentChanges = On;
    FOnlyContentAction->setChecked(On);
    TContentCheck Check;
    if (On) {
        Check.Mode = TVerifyMode::Changed;
        // From the engine's thread: into the log through the application's
        // event loop, which outlives the window.
        Check.Progress = [Self = QPointer<TSentrel>(this)](const THashProgress& P) {
            const QString Line = QStringLiteral("Reading the files to know their content: %1 of %2 (%3 of %4 MiB)")
                                     .arg(P.Files)
                                     .arg(P.FilesAll)
                                     .arg(P.Bytes >> 20)
                                     .arg(P.BytesAll >> 20);
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [Self, Line] {
                    if (Self)
                        Self->ui.Debug->AddLine(Line);
                },
                Qt::QueuedConnection);
        };
    }
    VoFilesNotifier->setContentCheck(std::move(Check));
}

void TSentrel::SetReadableColours(bool On)
{
    FReadableColours = On;
    FReadableAction->setChecked(On);
    if (!On) {
        ui.Debug->setPalette(FLogLook);
        ui.Debug->setTraceColor(QColor());
        return;
    }
    // On the log's own background: white, 10:1, and light grey for the
    // traces, 7.5:1; the selection a black band under the same texts.
    QPalette Readable = FLogLook;
    Readable.setColor(QPalette::Text, Qt::white);
    Readable.setColor(QPalette::Highlight, Qt::black);
    Readable.setColor(QPalette::HighlightedText, Qt::white);
    ui.Debug->setPalette(Readable);
    ui.Debug->setTraceColor(QColor(0xDC, 0xDC, 0xDC));
}

void TSentrel::contextMenuEvent(QContextMenuEvent* Event)
{
    // Whatever control under the mouse or with the focus has no menu of its
    // own: the panels, the labels, the buttons.
    FWindowMenu->popup(Event->globalPos());
}

void TSentrel::VoFilesNotifierNotifyChange(TObject*, const std::string& aFileName, int32_t, int32_t, int32_t,
                                           TVoNotifierExplain aReason)
{
    struct TKind {
        const char* Prefix;
        QCheckBox* Box;
        QLineEdit* Text;
    };
    const TKind Kinds[] = {
        {"Nouveau fichier : ", ui.cb1, ui.text1},
        {"Fichier effacé : ", ui.cb2, ui.text2},
        {"Fichier modifié : ", ui.cb3, ui.text3},
    };
    const TKind* Kind = aReason <= neChanged ? &Kinds[aReason] : nullptr;
    const bool Trace = !Kind && aReason != neRenamed;
    if (Trace && !FShowDebugLines)
        return;
    const QString Prefix = QString::fromUtf8(Kind ? Kind->Prefix : "..........debug : ");
    QString Line = Prefix + ShownName(aFileName);
    if (aReason == neRenamed) {
        const TChangeRecord* Record = VoFilesNotifier->Dispatching();
        Line = QString::fromUtf8("Fichier renommé : ") + ShownName(Record ? Record->From : std::string()) +
               QStringLiteral(" -> ") + ShownName(aFileName);
    }
    if (!Trace && VoFilesNotifier->Offline())
        Line += QStringLiteral(" (made while Sentrel was not watching)");
    qCDebug(lcApp).noquote() << "log:" << Line;
    // Selected and in view, as the newest line.
    ui.Debug->AddLine(Line, Trace);

    // While the settings load or an alert is up, events are only logged: a
    // second alert never opens over the first. Every file of a cycle is
    // logged and goes to the desktop notification of its kind, but each
    // kind rings and alerts once a cycle, after the cycle's last line. A
    // rename stands for the deletion and the new file it was before.
    std::vector<TVoNotifierExplain> Alerting;
    if (aReason == neRenamed)
        Alerting = {neDeleted, neNew};
    else if (Kind)
        Alerting = {aReason};
    for (const TVoNotifierExplain Reason : Alerting) {
        const TKind& Ticked = Kinds[Reason];
        if (!Ticked.Box->isChecked())
            continue;
        if (FAlertWay != awWindow) {
            const TChangeRecord* Record = VoFilesNotifier->Dispatching();
            const bool Old = aReason == neRenamed && Reason == neDeleted && Record;
            FDesktop->Notify(Reason, Ticked.Text->text(), ShownName(Old ? Record->From : aFileName));
        }
        const unsigned Bit = 1u << Reason;
        if (FAlertLock || (FKindsAlerted & Bit))
            continue;
        FKindsAlerted |= Bit;
        FKindsToAlert.push_back(Reason);
    }
    // A file's event that no cycle dispatches has no end to wait for.
    if (!Trace && !VoFilesNotifier->Dispatching())
        RaiseAlerts();
}

void TSentrel::SetAlertBox(TAlertBox* Value)
{
    AlertBox = Value;
    if (AlertBox)
        connect(AlertBox, &QDialog::finished, this, [this] { Guarded(this, [this] { NextAlert(); }); });
}

void TSentrel::RaiseAlerts()
{
    FKindsAlerted = 0;
    std::vector<TVoNotifierExplain> Kinds = std::exchange(FKindsToAlert, {});
    if (FAlertLock)
        return;
    FAlertsWaiting = std::move(Kinds);
    NextAlert();
}

void TSentrel::NextAlert()
{
    QLineEdit* const Texts[] = {ui.text1, ui.text2, ui.text3};
    while (!FAlertsWaiting.empty()) {
        const TVoNotifierExplain Reason = FAlertsWaiting.front();
        FAlertsWaiting.erase(FAlertsWaiting.begin());
        PlayAlertSound();
        if (!AlertBox || FAlertWay == awNotification)
            continue;
        // Read now, so that an edit made while the program runs counts.
        AlertBox->Texte()->setText(Texts[Reason]->text());
        FAlertLock = true;
        AlertBox->Open();
        return;
    }
    FAlertLock = false;
}

void TSentrel::PlayAlertSound()
{
    ++FSoundsPlayed;
    // Loaded at the first alert only: a run that never rings never starts
    // Qt's sample loader (see the destructor).
    if (!FSound) {
        FSound = new QSoundEffect(this);
        FSound->setSource(QUrl(AlertSoundUrl));
    }
    // A sound still playing starts again; without an audio device this is
    // silence, never an error.
    FSound->stop();
    FSound->play();
    qCDebug(lcApp) << "alert sound, status" << FSound->status();
}

void TSentrel::changePathClick()
{
    // At the watched directory, or the nearest of its parents that is there.
    std::string Start = VoFilesNotifier->PathToSpy();
    if (Start.empty() || Start.front() != '/')
        Start = QFile::encodeName(QDir::homePath()).toStdString();
    TDirChooser Chooser(this, Start);
    qCDebug(lcApp).noquote() << "chooser at:" << ShownName(Chooser.Directory());
    // A cancelled choice leaves the watched directory as it was.
    if (Chooser.exec() != QDialog::Accepted || Chooser.Chosen().empty())
        return;
    const std::string Dir = Chooser.Chosen();
    const bool Same = Dir == VoFilesNotifier->PathToSpy() && VoFilesNotifier->SpyMode() == smPath;
    ui.Path->setText(ShownName(Dir));
    VoFilesNotifier->setPathToSpy(Dir);
    VoFilesNotifier->setSpyMode(smPath);
    VoFilesNotifier->setShowDebug(FShowDebugLines);
    if (!Same)
        KeepState(Dir, VoFilesNotifier->WatchSubTree(), true);
}

void TSentrel::WatchSubClick()
{
    VoFilesNotifier->setWatchSubTree(ui.WatchSub->isChecked());
    if (VoFilesNotifier->SpyMode() == smPath)
        KeepState(VoFilesNotifier->PathToSpy(), VoFilesNotifier->WatchSubTree(), true);
}

void TSentrel::UpDownChangingEx(bool& AllowChange, int16_t NewValue, TUpDownDirection)
{
    AllowChange = true;
    // 0 would leave the watcher without a quiet period at all.
    const int Seconds = std::max(std::min(int(NewValue), ui.UpDown->Max()), ui.UpDown->Min());
    ui.nbSecs->setText(QString::asprintf("%2.2d", Seconds));
    FitSeconds();
    VoFilesNotifier->setRefreshFrequency(Seconds * 1000);
    qCDebug(lcApp) << "quiet period:" << Seconds << "s";
}

void TSentrel::FitSeconds()
{
    // As wide as its caption. It grows to the right, from where the form
    // puts it, but no further than the up-down control beside it: a wider
    // caption ("120") moves it to the left instead.
    const int Width = ui.nbSecs->sizeHint().width();
    const int Left = std::min(FSecondsLeft, ui.UpDown->x() - Width);
    ui.nbSecs->setGeometry(Left, ui.nbSecs->y(), Width, ui.nbSecs->height());
}

void TSentrel::TrayIconDblClick()
{
    // Hidden in the notification area, it is no longer minimised (see
    // changeEvent); without one, it is.
    setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
    // An alert up stays in front of it.
    if (AlertBox)
        AlertBox->BringForward();
}
