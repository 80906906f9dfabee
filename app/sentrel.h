#pragma once

#include "controls/voupdown.h"
#include "ui_sentrel.h"
#include "watcher/vofilesnotifier.h"

#include <QPalette>
#include <QWidget>

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

class QAction;
class QMenu;
class QScrollArea;
class QSoundEffect;
class QSystemTrayIcon;
class TAlertBox;
class TStateKeeper;
class TDesktopNotifier;

// The program's window: the watched directory, the sub-tree choice, the
// quiet period, which kinds of event raise an alert and with what text, and
// the log of everything the watcher reports. Loads its settings at its first
// showing, saves them when it closes, and hides in the notification area
// when minimised.
class TSentrel : public QWidget {
    Q_OBJECT

public:
    explicit TSentrel(QWidget* parent = nullptr);
    ~TSentrel() override;

    // The alert window that the ticked kinds of event show; none, no alert.
    void SetAlertBox(TAlertBox* Value);

    TVoFilesNotifier* Notifier() const { return VoFilesNotifier; }
    QSystemTrayIcon* Tray() const { return TrayIcon; }
    bool AlertLock() const { return FAlertLock; }
    // How many times the alert sound was started.
    int SoundsPlayed() const { return FSoundsPlayed; }

    // How a ticked kind alerts: the alert window, a desktop notification,
    // or both. Chosen in the tray menu, kept with the settings.
    enum TAlertWay : int32_t { awWindow, awNotification, awBoth };
    TAlertWay AlertWay() const { return FAlertWay; }
    void SetAlertWay(TAlertWay Value);
    TDesktopNotifier* DesktopNotifier() const { return FDesktop; }
    // The tray menu's "Start at login"; a failure is told, naming the file.
    void SetStartAtLogin(bool On);
    // The form in a scrolled view, when the screen is too small for it.
    QScrollArea* Scroller() const { return FScroller; }

    // The log's choices, kept with the settings: the watcher's traces
    // logged (the default), and light text that reads well on the log's
    // background rather than the program's own colours.
    bool ShowDebugLines() const { return FShowDebugLines; }
    void SetShowDebugLines(bool On);
    bool ReadableColours() const { return FReadableColours; }
    void SetReadableColours(bool On);
    // "Only real content changes": a file touched or written with the same
    // bytes is not logged (the watcher hashes the files); rights still are.
    bool OnlyContentChanges() const { return FOnlyContentChanges; }
    void SetOnlyContentChanges(bool On);
    // The window's context menu: the tray menu's items and the log's
    // choices.
    QMenu* WindowMenu() const { return FWindowMenu; }

    // The tray icon's tip tells what is watched and how.
    void ShowHealth();
    // The watcher's event: logs it at once. A ticked kind rings and shows
    // the alert once the cycle's lines are all in the log, once per kind
    // and cycle; nothing waits for its answer.
    void VoFilesNotifierNotifyChange(TObject* aSender, const std::string& aFileName, int32_t aSize, int32_t anAttr,
                                     int32_t aFiletime, TVoNotifierExplain aReason);

    void FormShow();
    // Raises the settings store's error when a value cannot be written.
    // Writes nothing when the settings file could not be read at the start.
    void FormClose();

    // What the user should know but need not answer (the watched directory
    // gone, a directory unreadable, the watch limit, unreadable settings):
    // a log line and the tray icon's message. Every such message goes here.
    void Tell(const QString& Title, const QString& Text);
    // A signal's end: closes as the window's close does, the settings saved,
    // but no one is asked anything; every window goes, whatever is open,
    // and the program ends with status 0.
    void EndBySignal();

public slots:
    void changePathClick();
    void WatchSubClick();
    void UpDownChangingEx(bool& AllowChange, int16_t NewValue, TUpDownDirection Direction);
    void TrayIconDblClick();

protected:
    void showEvent(QShowEvent* Event) override;
    void closeEvent(QCloseEvent* Event) override;
    void changeEvent(QEvent* Event) override;
    void moveEvent(QMoveEvent* Event) override;
    void contextMenuEvent(QContextMenuEvent* Event) override;

private:
    // Places the window wholly on its screen, scrolling the form when it is
    // larger than the screen.
    void FitOnScreen(QMargins Frame);
    void PlayAlertSound();
    // The kinds the cycle just dispatched alert, one after the other, unless
    // an alert is up already.
    void RaiseAlerts();
    void NextAlert();
    // Keeps the state of `Dir` (with its sub-tree choice) between runs, in
    // place of what was kept before. At the start (not `Afresh`) a state
    // kept for the same directory and choice becomes the watcher's baseline,
    // so that what changed while the program was closed is reported.
    void KeepWhenThere();
    void KeepState(const std::string& Dir, bool SubTree, bool Afresh);
    // Tells the user why the settings cannot be saved; true when the user
    // closes all the same.
    bool CloseWithoutSaving(std::exception_ptr Error);
    void FitSeconds();

    Ui::TSentrel ui;
    QSystemTrayIcon* TrayIcon;
    TVoFilesNotifier* VoFilesNotifier;
    TAlertBox* AlertBox = nullptr;
    TStateKeeper* FKeeper = nullptr;
    bool FKeepWhenThere = false;  // the watched directory was missing
    // The kinds that rang and alerted in the cycle under way (bits by
    // reason): once per kind and cycle; those of them still to alert, in
    // order, and those of the cycle whose alert is up.
    unsigned FKindsAlerted = 0;
    std::vector<TVoNotifierExplain> FKindsToAlert;
    std::vector<TVoNotifierExplain> FAlertsWaiting;
    QSoundEffect* FSound = nullptr;
    bool FAlertLock = false;
    bool FShown = false;
    bool FAskingToClose = false;
    bool FEndingBySignal = false;
    bool FSettingsUnreadable = false;  // at the start: never written over
    int FSecondsLeft = 0;  // where the form puts the seconds' label
    int FSoundsPlayed = 0;
    TDesktopNotifier* FDesktop = nullptr;
    TAlertWay FAlertWay = awWindow;
    bool FAlertWayStored = false;  // the hive holds it: written back even at its default
    QAction* FAlertWayActions[3] = {};
    QAction* FStartAtLogin = nullptr;
    QMenu* FWindowMenu = nullptr;
    bool FShowDebugLines = true;
    bool FReadableColours = false;
    bool FShowDebugStored = false;
    bool FReadableStored = false;
    bool FOnlyContentChanges = false;
    bool FOnlyContentStored = false;
    QAction* FShowDebugAction = nullptr;
    QAction* FReadableAction = nullptr;
    QAction* FOnlyContentAction = nullptr;
    QPalette FLogLook;  // the log's colours as the form sets them
    QScrollArea* FScroller = nullptr;
    bool FPlacing = false;  // placed with an assumed frame; the real one is awaited
};
