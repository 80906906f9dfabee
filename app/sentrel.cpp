#include "app/sentrel.h"

#include "app/alertbox.h"
#include "app/autostart.h"
#include "app/desktopnotifier.h"
#include "app/filename.h"
#include "app/log.h"
#include "app/resources.h"
#include "app/screenfit.h"
#include "app/windowaccessible.h"
#include "platform/runtime/exceptionreport.h"
#include "settings/registry.h"
#include "settings/vousereg.h"

#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileDialog>
#include <QGuiApplication>
#include <QIcon>
#include <QMenu>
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
#include <optional>

#include <sys/stat.h>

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

QString Decoded(const std::string& Bytes)
{
    return QFile::decodeName(QByteArray::fromStdString(Bytes));
}

// Qt's folder chooser: a directory whose name is not UTF-8 reaches it with
// U+FFFD in place of its bytes, a name Qt then finds nowhere. The choice is
// taken back to the file system's bytes before Qt looks for it.
class TDirectoryChooser : public QFileDialog {
public:
    explicit TDirectoryChooser(QWidget* Parent)
        : QFileDialog(Parent, QStringLiteral("Select a directory to spy"), QStringLiteral("/"))
    {
        setFileMode(QFileDialog::Directory);
        setOption(QFileDialog::ShowDirsOnly);
    }

    // The chosen directory's bytes, once the dialog was accepted.
    std::string Chosen() const { return FChosen; }

protected:
    void accept() override
    {
        const QString Shown = selectedFiles().value(0);
        const std::optional<std::string> Bytes = ExistingPathBytes(Shown);
        struct stat St;
        if (Bytes && ::stat(Bytes->c_str(), &St) == 0 && S_ISDIR(St.st_mode)) {
            FChosen = *Bytes;
            QDialog::accept();
            return;
        }
        // Missing, or shown alike for several entries: Qt's own checks and
        // message.
        QFileDialog::accept();
        if (result() == QDialog::Accepted)
            FChosen = QFile::encodeName(selectedFiles().value(0)).toStdString();
    }

private:
    std::string FChosen;
};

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
    InstallWindowsAccessibility();
    // A path longer than the field shows whole in its tip.
    connect(ui.Path, &QLineEdit::textChanged, ui.Path, &QWidget::setToolTip);
    ui.Path->setToolTip(ui.Path->text());

    FDesktop = new TDesktopNotifier(this);
    connect(FDesktop, &TDesktopNotifier::Restore, this, [this] { Guarded(this, [this] { TrayIconDblClick(); }); });
    // Nothing is lost when no notification server answers: the tray says it.
    connect(FDesktop, &TDesktopNotifier::Failed, this,
            [this](const QString& Summary, const QString& Body, const QString&) { Tell(Summary + "\n" + Body); });

    TrayIcon = new QSystemTrayIcon(QIcon(WindowIconPath), this);
    TrayIcon->setObjectName(QStringLiteral("TrayIcon"));
    TrayIcon->setToolTip(QStringLiteral("Sentrel"));
    connect(TrayIcon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason Reason) {
        if (Reason == QSystemTrayIcon::DoubleClick)
            Guarded(this, [this] { TrayIconDblClick(); });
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
    VoFilesNotifier->setOnNotifyChange(
        [this](TObject* aSender, const std::string& aFileName, int32_t aSize, int32_t anAttr, int32_t aFiletime,
               TVoNotifierExplain aReason) {
            VoFilesNotifierNotifyChange(aSender, aFileName, aSize, anAttr, aFiletime, aReason);
        });
    VoFilesNotifier->setOnHealthChanged([this] { ShowHealth(); });
    ShowHealth();
}

void TSentrel::ShowHealth()
{
    const TShellChangeNotifier::THealth Health = VoFilesNotifier->Health();
    const std::string Path = VoFilesNotifier->PathToSpy();
    QString Tip = QStringLiteral("Sentrel");
    if (Health.State != TShellChangeNotifier::THealthState::Idle || !Path.empty())
        Tip += "\n" + (Path.empty() ? QStringLiteral("no directory chosen") : Decoded(Path)) + "\n" +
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
        Tell(QString::fromStdString(E.what()));
    }
    FStartAtLogin->setChecked(AutostartEnabled());
}

void TSentrel::Tell(const QString& Text)
{
    qCDebug(lcApp).noquote() << "told:" << Text;
    if (TrayIcon->isVisible())
        TrayIcon->showMessage(QStringLiteral("Sentrel"), Text, QSystemTrayIcon::Information);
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
        // The values after the failed one are not written. Nothing is lost
        // without the user knowing, and a store that cannot be written does
        // not keep the program open for good: the user chooses.
        FAskingToClose = true;
        const auto Done = qScopeGuard([this] { FAskingToClose = false; });
        Event->setAccepted(CloseWithoutSaving(std::current_exception()));
    }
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
                        .arg(Decoded(RegFileName()), Decoded(Cause)),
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
    try {
        RegKeyPath = SettingsKey;
        const std::string Dir = ReadRegString("Dir2Spy");
        if (!RegReadFailed) {
            // The mode first, so that the path reloads the snapshot.
            VoFilesNotifier->setSpyMode(smPath);
            VoFilesNotifier->setPathToSpy(Dir);
            ui.Path->setText(Decoded(Dir));
        }
        const bool On = ReadRegInteger("WatchSubDirs") == 1;
        if (!RegReadFailed) {
            ui.WatchSub->setChecked(On);
            VoFilesNotifier->setWatchSubTree(On);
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
    VoFilesNotifier->setShowDebug(true);
    // From here on a cycle reports only the first file of each kind.
    VoFilesNotifier->setCallOnceByGroup(true);
    ui.changePath->setFocus();
}

void TSentrel::FormClose()
{
    RegKeyPath = SettingsKey;
    WriteRegString("Dir2Spy", VoFilesNotifier->PathToSpy());
    WriteRegBool("WatchSubDirs", VoFilesNotifier->WatchSubTree());
    WriteRegBool("ckNewFile", ui.cb1->isChecked());
    WriteRegBool("ckFileDeleted", ui.cb2->isChecked());
    WriteRegBool("ckFileChanged", ui.cb3->isChecked());
    WriteRegString("Text1", ui.text1->text().toStdString());
    WriteRegString("Text2", ui.text2->text().toStdString());
    WriteRegString("Text3", ui.text3->text().toStdString());
    // Written once it differs from the default, so that a hive of a run
    // that never chose keeps its values as they were.
    if (FAlertWay != awWindow || FAlertWayStored)
        WriteRegInteger("AlertWay", FAlertWay);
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
    const QString Prefix = QString::fromUtf8(Kind ? Kind->Prefix : "..........debug : ");
    const QString Line = Prefix + Decoded(aFileName);
    qCDebug(lcApp).noquote() << "log:" << Line;
    // Selected and in view, as the newest line.
    ui.Debug->AddLine(Line);

    // While the settings load or an alert is up, events are only logged: a
    // second alert never opens over the first.
    if (FAlertLock)
        return;
    FAlertLock = true;
    const auto Unlock = qScopeGuard([this] { FAlertLock = false; });
    if (!Kind || !Kind->Box->isChecked())
        return;
    PlayAlertSound();
    if (FAlertWay != awWindow)
        FDesktop->Notify(aReason, Kind->Text->text(), Decoded(aFileName));
    if (!AlertBox || FAlertWay == awNotification)
        return;
    // Read now, so that an edit made while the program runs counts.
    AlertBox->Texte()->setText(Kind->Text->text());
    AlertBox->ShowModal();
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
    // It starts at the top, whatever the working directory.
    TDirectoryChooser Chooser(this);
    // A cancelled choice leaves the watched directory as it was.
    if (Chooser.exec() != QDialog::Accepted || Chooser.Chosen().empty())
        return;
    const std::string Dir = Chooser.Chosen();
    ui.Path->setText(Decoded(Dir));
    VoFilesNotifier->setPathToSpy(Dir);
    VoFilesNotifier->setSpyMode(smPath);
    VoFilesNotifier->setShowDebug(true);
}

void TSentrel::WatchSubClick()
{
    VoFilesNotifier->setWatchSubTree(ui.WatchSub->isChecked());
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
}
