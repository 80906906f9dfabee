// The desktop's conventions: notifications through a real bus to a server
// of our own on it, the autostart entry, the window's place on its screen,
// the tray menu's choices kept with the settings, and the tips.

#include "appfixture.h"

#include "app/autostart.h"
#include "app/desktopnotifier.h"
#include "app/screenfit.h"

#include <QAccessible>
#include <QAction>
#include <QDir>
#include <QScopeGuard>
#include <QDBusConnection>
#include <QDBusError>
#include <QFile>
#include <QMenu>
#include <QProcess>
#include <QTemporaryFile>
#include <QSystemTrayIcon>
#include <QTest>

#include <filesystem>
#include <fstream>

namespace {

// A private message bus: a real dbus-daemon of this test's own.
class PrivateBus {
public:
    // Address stays empty when the configuration cannot be opened or the daemon does not start;
    // the fixture's SetUp reads that as the sign to skip.
    PrivateBus()
    {
        // The session bus's own configuration without its service
        // directories: a name nobody owns is not activated (an installed
        // notification server would be started otherwise).
        QFile Session(QStringLiteral("/usr/share/dbus-1/session.conf"));
        if (!Session.open(QIODevice::ReadOnly) || !FConfig.open())
            return;
        FConfig.write(Session.readAll().replace("<standard_session_servicedirs />", ""));
        // The daemon is another process that opens the file by its name, so the text must have
        // left Qt's buffer before the start.
        FConfig.flush();
        // Without forking, the daemon stays the direct child that terminate() reaches in the
        // destructor. It prints its address on standard output, which is where the constructor
        // reads it.
        FDaemon.start(QStringLiteral("dbus-daemon"),
                      {"--config-file=" + FConfig.fileName(), QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                       QStringLiteral("--print-address=1")});
        if (!FDaemon.waitForStarted(10000))
            return;
        EXPECT_TRUE(testutil::WaitUntil([this] { return FDaemon.canReadLine(); }))
            << "dbus-daemon printed no address: " << FDaemon.readAllStandardError().toStdString();
        Address = QString::fromUtf8(FDaemon.readLine()).trimmed();
    }
    ~PrivateBus()
    {
        // Qt keeps connections by name for the whole process. The next test asks for "server" and
        // "client" again and would be handed the old ones, tied to a daemon that is gone, if they
        // stayed.
        for (const QString& Name : FNames)
            QDBusConnection::disconnectFromBus(Name);
        FDaemon.terminate();
        // Waits for the end, so that the QProcess is not destroyed while its child still runs.
        FDaemon.waitForFinished(10000);
    }
    QDBusConnection Connect(const QString& Name)
    {
        FNames << Name;
        return QDBusConnection::connectToBus(Address, Name);
    }
    QString Address;

private:
    QTemporaryFile FConfig;
    QProcess FDaemon;
    QStringList FNames;
};

// The parts of a Notify call that the tests compare; the slot drops the application's name, the
// icon, the hints and the timeout.
struct Shown {
    uint Replaces;
    QString Summary;
    QString Body;
    QStringList Actions;
};

// Serves org.freedesktop.Notifications: records each Notify call.
class NotificationServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    std::vector<Shown> Calls;
    // Decides whether the server claims "body-markup". Set it before the notifier is built, so
    // that the answer is right whenever it asks.
    bool Markup = false;

public slots:
    QStringList GetCapabilities() { return Markup ? QStringList{"body", "actions", "body-markup"} : QStringList{"body", "actions"}; }
    uint Notify(const QString&, uint Replaces, const QString&, const QString& Summary, const QString& Body,
                const QStringList& Actions, const QVariantMap&, int)
    {
        Calls.push_back({Replaces, Summary, Body, Actions});
        // The call is stored first, so the first new notification gets 1 + 40 = 41. A replacement
        // gets back the id it named, and 0 is never returned, since 0 in Replaces means a new
        // notification.
        return Replaces ? Replaces : uint(Calls.size() + 40);
    }

signals:
    void ActionInvoked(uint Id, const QString& Key);
    void NotificationClosed(uint Id, uint Reason);
};

// The notifier and the server live in one process but use two connections, so their calls and
// signals really cross the daemon. FBus is declared first and thus destroyed last, after the
// server object and both connection handles.
class Notifications : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (FBus.Address.isEmpty())
            GTEST_SKIP() << "dbus-daemon did not start (scripts/install-deps.sh installs it)";
        FServerBus = FBus.Connect("server");
        ASSERT_TRUE(FServerBus.isConnected());
        // The object is in place before the service name is taken, so whoever sees the name can
        // already call it.
        ASSERT_TRUE(FServerBus.registerObject("/org/freedesktop/Notifications", &FServer,
                                              QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals));
        ASSERT_TRUE(FServerBus.registerService("org.freedesktop.Notifications"))
            << FServerBus.lastError().message().toStdString();
        FClientBus = FBus.Connect("client");
        ASSERT_TRUE(FClientBus.isConnected());
    }

    PrivateBus FBus;
    // QDBusConnection has no default constructor; the empty name makes an unconnected placeholder
    // that SetUp replaces.
    QDBusConnection FServerBus{QString()};
    QDBusConnection FClientBus{QString()};
    NotificationServer FServer;
};

}  // namespace

TEST_F(Notifications, OneNotificationPerKindGrowsWithItsFilesAndRestores)
{
    // "client" is the name of the Qt connection opened in SetUp, not a name on the bus.
    TDesktopNotifier Notifier(nullptr, "client");
    int Restores = 0;
    QObject::connect(&Notifier, &TDesktopNotifier::Restore, [&] { ++Restores; });
    QStringList Failures;
    QObject::connect(&Notifier, &TDesktopNotifier::Failed,
                     [&](const QString&, const QString&, const QString& Why) { Failures << Why; });

    Notifier.Notify(0, "New files", "/w/a<b>.txt");
    ASSERT_TRUE(testutil::WaitUntil([&] { return FServer.Calls.size() == 1; }));
    EXPECT_EQ(FServer.Calls[0].Replaces, 0u);
    EXPECT_EQ(FServer.Calls[0].Summary, "New files");
    EXPECT_EQ(FServer.Calls[0].Actions, (QStringList{"default", "Restore"}));
    // A server without markup gets the name as it is.
    EXPECT_EQ(FServer.Calls[0].Body, "/w/a<b>.txt");

    // More files of that kind replace it; another kind has its own.
    for (int I = 0; I < 12; ++I)
        Notifier.Notify(0, "New files", QStringLiteral("/w/%1").arg(I));
    Notifier.Notify(2, "Changed", "/w/c");
    auto Find = [&](auto Match) { return std::find_if(FServer.Calls.begin(), FServer.Calls.end(), Match); };
    // Thirteen files of kind 0 were notified, one before the loop and twelve in it. A body ending
    // in "and 3 more" therefore lists ten, and ten names on lines of their own before that ending
    // make the ten newlines compared with MaxFilesShown below.
    auto Complete = [](const Shown& S) { return S.Summary == "New files" && S.Body.endsWith("and 3 more"); };
    auto Changed = [](const Shown& S) { return S.Summary == "Changed"; };
    // How many calls the burst takes is left open; the test waits for the one that accounts for
    // all the files.
    ASSERT_TRUE(testutil::WaitUntil(
        [&] { return Find(Complete) != FServer.Calls.end() && Find(Changed) != FServer.Calls.end(); }));
    for (const Shown& S : FServer.Calls) {
        // Compares addresses to leave out the very first call, the only one of its kind so far
        // that may start a new notification.
        if (S.Summary == "New files" && &S != &FServer.Calls[0]) {
            EXPECT_EQ(S.Replaces, 41u);
        }
    }
    EXPECT_EQ(Find(Complete)->Body.count('\n'), TDesktopNotifier::MaxFilesShown);
    EXPECT_EQ(Find(Changed)->Replaces, 0u);

    // The default action restores; another notification's does not.
    emit FServer.ActionInvoked(999, "default");
    emit FServer.ActionInvoked(41, "default");
    ASSERT_TRUE(testutil::WaitUntil([&] { return Restores == 1; }));

    // Once closed, the next file starts a new notification.
    EXPECT_EQ(Notifier.NotificationId(0), 41u);
    emit FServer.NotificationClosed(41, 2);
    ASSERT_TRUE(testutil::WaitUntil([&] { return Notifier.NotificationId(0) == 0; }));
    EXPECT_NE(Notifier.NotificationId(2), 0u) << "the other kind's stays";
    // Counted before the new file is notified, so that the wait ends on its call and back() is
    // that call. Its body holds one name: closing dropped the earlier files along with the id.
    const size_t Before = FServer.Calls.size();
    Notifier.Notify(0, "New files", "/w/next");
    ASSERT_TRUE(testutil::WaitUntil([&] { return FServer.Calls.size() > Before; }));
    EXPECT_EQ(FServer.Calls.back().Replaces, 0u);
    EXPECT_EQ(FServer.Calls.back().Body, "/w/next");
    EXPECT_TRUE(Failures.isEmpty());
}

TEST_F(Notifications, AServerReadingMarkupGetsNamesEscaped)
{
    FServer.Markup = true;
    TDesktopNotifier Notifier(nullptr, "client");
    Notifier.Notify(0, "New files", "/w/a<b>&c.txt");
    ASSERT_TRUE(testutil::WaitUntil([&] { return FServer.Calls.size() == 1; }));
    // Each character is escaped once. Escaping '&' after '<' would turn the "&lt;" into
    // "&amp;lt;".
    EXPECT_EQ(FServer.Calls[0].Body, "/w/a&lt;b&gt;&amp;c.txt");
}

TEST_F(Notifications, NoServerIsAFailureToldNotAHang)
{
    // The bus keeps running and only the name is given up, so the daemon itself answers with
    // ServiceUnknown. It has no service directories from which it could start another server.
    FServerBus.unregisterService("org.freedesktop.Notifications");
    TDesktopNotifier Notifier(nullptr, "client");
    QStringList Failures;
    QObject::connect(&Notifier, &TDesktopNotifier::Failed,
                     [&](const QString& Summary, const QString& Body, const QString& Why) {
                         // Joined into one string so that a single comparison covers the summary,
                         // the body and the start of the error.
                         Failures << Summary + "|" + Body + "|" + Why;
                     });
    Notifier.Notify(1, "Deleted", "/w/gone");
    ASSERT_TRUE(testutil::WaitUntil([&] { return !Failures.isEmpty(); }));
    EXPECT_TRUE(Failures[0].startsWith("Deleted|/w/gone|org.freedesktop.DBus.Error.ServiceUnknown"))
        << Failures[0].toStdString();
}

// --- the autostart entry -------------------------------------------------------

struct QuoteCase {
    const char* Program;
    const char* Exec;
};

class ExecQuoting : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(ExecQuoting, KeepsEveryCharacterOfThePath)
{
    EXPECT_EQ(DesktopExecQuoted(QString::fromUtf8(GetParam().Program)), QString::fromUtf8(GetParam().Exec));
}

// Two layers of escaping add up. Quoting puts a backslash before a double quote, '`', '$' and a
// backslash, and the entry's string rules then double each backslash: '$' ends up behind two of
// them, and one backslash in the path becomes four. A '%' is doubled because it would otherwise
// begin a field code.
INSTANTIATE_TEST_SUITE_P(Paths, ExecQuoting,
                         ::testing::Values(QuoteCase{"/usr/bin/sentrel", "\"/usr/bin/sentrel\""},
                                           QuoteCase{"/opt/my apps/sentrel", "\"/opt/my apps/sentrel\""},
                                           QuoteCase{"/a\"b/$HOME/`x`", "\"/a\\\\\"b/\\\\$HOME/\\\\`x\\\\`\""},
                                           QuoteCase{"/a\\b", "\"/a\\\\\\\\b\""},
                                           QuoteCase{"/100%/s", "\"/100%%/s\""}));

TEST(Autostart, TheEntryIsWrittenAndRemovedWhereXdgSays)
{
    testutil::TempTree Tree;
    qputenv("XDG_CONFIG_HOME", Tree.Abs("config").c_str());
    // The environment belongs to the whole process, so the variable is removed however the test is
    // left; later tests would otherwise look into a deleted tree.
    const auto Restore = qScopeGuard([] { qunsetenv("XDG_CONFIG_HOME"); });
    const std::string File = Tree.Abs("config/autostart/sentrel.desktop");
    EXPECT_EQ(AutostartFile().toStdString(), File);
    EXPECT_FALSE(AutostartEnabled());

    SetAutostart(true, "/opt/my apps/sentrel");
    EXPECT_TRUE(AutostartEnabled());
    const std::string Text = ReadFile(File);
    // rfind with position 0 can match only at the start of the text, so this asks whether the
    // entry begins with its group header.
    EXPECT_EQ(Text.rfind("[Desktop Entry]\n", 0), 0u) << Text;
    EXPECT_NE(Text.find("\nType=Application\n"), std::string::npos);
    EXPECT_NE(Text.find("\nExec=\"/opt/my apps/sentrel\"\n"), std::string::npos) << Text;
    SetAutostart(false, {});
    EXPECT_FALSE(std::filesystem::exists(File));
    SetAutostart(false, {});  // nothing to remove is no error

    // A relative XDG_CONFIG_HOME is ignored, as the base directory rules say.
    qputenv("XDG_CONFIG_HOME", "relative/dir");
    EXPECT_EQ(AutostartFile(), QDir::homePath() + "/.config/autostart/sentrel.desktop");

    // A file where the directory should be: the error names the path.
    Tree.Write("blocked", "x");
    qputenv("XDG_CONFIG_HOME", Tree.Abs("blocked").c_str());
    // Caught by hand, not with EXPECT_THROW, because the message has to be looked at as well.
    try {
        SetAutostart(true, "/usr/bin/sentrel");
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& E) {
        EXPECT_NE(std::string(E.what()).find(Tree.Abs("blocked/autostart")), std::string::npos) << E.what();
    }
    EXPECT_THROW(SetAutostart(true, "/a\nType=Link"), std::runtime_error);
}

// --- the window's place ----------------------------------------------------------

struct FitCase {
    QRect Wanted;
    QRect Available;
    QPoint TopLeft;
};

class FrameFit : public ::testing::TestWithParam<FitCase> {};

TEST_P(FrameFit, LiesWhollyOnTheScreenOrKeepsItsTopLeftThere)
{
    EXPECT_EQ(FitFrameOn(GetParam().Wanted, GetParam().Available), GetParam().TopLeft);
}

// At 900 a frame 300 wide would end at 1200, past 1024, so it moves to 1024 - 300 = 724; likewise
// 768 - 200 = 568 downwards. A frame of 542 by 323 cannot fit 400 by 300 and keeps its top left
// corner on the screen. Areas need not begin at 0: on the screen starting at 1024, 1200 stays and
// 10 becomes 1024.
INSTANTIATE_TEST_SUITE_P(Places, FrameFit,
                         ::testing::Values(FitCase{{100, 100, 300, 200}, {0, 0, 1024, 768}, {100, 100}},
                                           FitCase{{900, 700, 300, 200}, {0, 0, 1024, 768}, {724, 568}},
                                           FitCase{{-50, -20, 300, 200}, {0, 24, 1024, 744}, {0, 24}},
                                           FitCase{{-100, -100, 542, 323}, {0, 0, 400, 300}, {0, 0}},
                                           FitCase{{1200, 10, 300, 200}, {1024, 0, 800, 600}, {1200, 10}},
                                           FitCase{{10, 10, 300, 200}, {1024, 0, 800, 600}, {1024, 10}}));

TEST_F(AppTest, TheFormIsPlacedWhollyOnItsScreen)
{
    Start();
    const QRect Screen = Sentrel->screen()->availableGeometry();
    // geometry() leaves out the window's frame, so the assumed margins are added before asking
    // whether the whole lies on the screen.
    EXPECT_TRUE(Screen.contains(Sentrel->geometry().marginsAdded(AssumedFrame()))) << Screen.width();
    EXPECT_EQ(Sentrel->Scroller(), nullptr) << "the form fits";
}

// --- the tray menu, the settings and the tips -----------------------------------

TEST_F(AppTest, TheAlertWayIsChosenInTheTrayMenuAndKept)
{
    Start();
    auto* Menu = Sentrel->findChild<QMenu*>("OptionsMenu");
    ASSERT_NE(Menu, nullptr);
    // The choices are reached by position below, so a menu of another size ends the test here.
    // Position 0 is the window alone and position 2 is both ways.
    ASSERT_EQ(Menu->actions().size(), 5);
    EXPECT_TRUE(Menu->actions()[0]->isChecked());
    EXPECT_EQ(Sentrel->AlertWay(), TSentrel::awWindow);
    // The default is not written: a hive of a run that never chose keeps
    // its eight values.
    Sentrel->FormClose();
    for (const auto& [Name, Data] : StoredValues())
        EXPECT_NE(Name, "AlertWay");

    Menu->actions()[2]->trigger();
    EXPECT_EQ(Sentrel->AlertWay(), TSentrel::awBoth);
    EXPECT_FALSE(Menu->actions()[0]->isChecked());
    Sentrel->FormClose();
    // AlertWay is expected as the last value in the key, and StoredValues gives numbers as decimal
    // text.
    EXPECT_EQ(StoredValues().back(), (std::pair<std::string, std::string>{"AlertWay", "2"}));

    // Start builds the new window before its assignment drops the old one; the reset keeps the two
    // from existing at once.
    Sentrel.reset();
    Start();
    EXPECT_EQ(Sentrel->AlertWay(), TSentrel::awBoth);
    EXPECT_TRUE(Sentrel->findChild<QMenu*>("OptionsMenu")->actions()[2]->isChecked());
    // Back to the default: written now, since the hive holds the value.
    Sentrel->SetAlertWay(TSentrel::awWindow);
    Sentrel->FormClose();
    EXPECT_EQ(StoredValues().back(), (std::pair<std::string, std::string>{"AlertWay", "0"}));
}

TEST_F(AppTest, NotificationAloneOpensNoAlertWindow)
{
    WriteSettings("\"Dir2Spy\"=\"" + FTree.Abs("watched") + "\"\n\"ckNewFile\"=dword:00000001\n\"AlertWay\"=dword:00000001");
    FTree.MakeDir("watched");
    Start();
    // Checked before the event: if the hive's 1 were not read as notification only, the rest would
    // test another way of alerting.
    ASSERT_EQ(Sentrel->AlertWay(), TSentrel::awNotification);
    AlertAnswerer Answerer(*AlertBox);
    Notify(FTree.Abs("watched/a.txt"), neNew);
    // The sound shows that the event was handled, so the missing alert window is not just an event
    // that was ignored.
    EXPECT_EQ(Sentrel->SoundsPlayed(), 1);
    EXPECT_TRUE(Answerer.Texts.isEmpty());
    EXPECT_FALSE(Sentrel->AlertLock());
}

TEST_F(AppTest, StartAtLoginFollowsTheEntry)
{
    // SetUp does not touch this variable, and it would win over the test's HOME. Pointing it into
    // the tree keeps the trigger below from writing to a real autostart directory.
    qputenv("XDG_CONFIG_HOME", FTree.Abs("config").c_str());
    const auto Restore = qScopeGuard([] { qunsetenv("XDG_CONFIG_HOME"); });
    Start();
    auto* Action = Sentrel->findChild<QAction*>("StartAtLogin");
    ASSERT_NE(Action, nullptr);
    Action->trigger();
    EXPECT_TRUE(Action->isChecked());
    EXPECT_NE(ReadFile(FTree.Abs("config/autostart/sentrel.desktop")).find("Exec=\""), std::string::npos);
    Action->trigger();
    EXPECT_FALSE(Action->isChecked());
    EXPECT_FALSE(AutostartEnabled());
}

TEST_F(AppTest, TipsShowTheWholePathAndWhatIsWatched)
{
    // Two levels, because common file systems limit a single name to 255 bytes; together they give
    // a path of more than 350 characters.
    const std::string Long = FTree.Abs(std::string(200, 'd') + "/" + std::string(150, 'e'));
    FTree.MakeDir(std::string(200, 'd') + "/" + std::string(150, 'e'));
    Start();
    EXPECT_TRUE(Sentrel->Tray()->toolTip().contains("not watching")) << Sentrel->Tray()->toolTip().toStdString();
    // The first window started without a directory. The setting is written now and a second window
    // is built to read it.
    WriteSettings("\"Dir2Spy\"=\"" + Long + "\"");
    Sentrel.reset();
    Start();
    EXPECT_EQ(Find<QLineEdit>("Path")->toolTip().toStdString(), Long);
    // The line break before the word matters: "not watching" contains "watching" too, but not
    // right after a new line. The tip may change only some time after Start, hence the wait.
    ASSERT_TRUE(testutil::WaitUntil([&] { return Sentrel->Tray()->toolTip().contains("\nwatching"); }))
        << Sentrel->Tray()->toolTip().toStdString();
    EXPECT_TRUE(Sentrel->Tray()->toolTip().contains(QString::fromStdString(Long)));
}

TEST_F(AppTest, EveryControlHasANameAndItsRole)
{
    Start();
    struct {
        const char* Name;
        QAccessible::Role Role;
        const char* Text;
    } const Controls[] = {
        {"Path", QAccessible::EditableText, "Directory to watch"},
        {"changePath", QAccessible::Button, "Choose the directory to watch"},
        {"UpDown", QAccessible::SpinBox, "Notify only after, in seconds"},
        {"text1", QAccessible::EditableText, "Message for new files"},
        {"text2", QAccessible::EditableText, "Message for deleted files"},
        {"text3", QAccessible::EditableText, "Message for changed files"},
        {"Debug", QAccessible::List, "Log"},
        {"WatchSub", QAccessible::CheckBox, "Watch for sub-dirs too"},
    };
    for (const auto& C : Controls) {
        QAccessibleInterface* I = QAccessible::queryAccessibleInterface(Find<QWidget>(C.Name));
        // Ends the test at a control without an interface, since the next lines use the pointer.
        ASSERT_NE(I, nullptr) << C.Name;
        EXPECT_EQ(I->role(), C.Role) << C.Name;
        EXPECT_EQ(I->text(QAccessible::Name), C.Text) << C.Name;
    }
    EXPECT_EQ(QAccessible::queryAccessibleInterface(Sentrel.get())->role(), QAccessible::Window);
    // The alert's description follows this label's text while its name stays fixed, so the text is
    // set before both are read.
    AlertBox->Texte()->setText("New files!");
    QAccessibleInterface* Alert = QAccessible::queryAccessibleInterface(AlertBox.get());
    EXPECT_EQ(Alert->role(), QAccessible::AlertMessage);
    EXPECT_EQ(Alert->text(QAccessible::Name), "Sentrel alert");
    EXPECT_EQ(Alert->text(QAccessible::Description), "New files!");
    // Looked up by hand because Find searches the main window only.
    auto* Ok = AlertBox->findChild<QWidget*>("VoColorButton1");
    ASSERT_NE(Ok, nullptr);
    EXPECT_EQ(QAccessible::queryAccessibleInterface(Ok)->role(), QAccessible::Button);
    EXPECT_EQ(QAccessible::queryAccessibleInterface(Ok)->text(QAccessible::Name), "OK");
}

// The painted buttons of both forms mark the focus: the keyboard's user sees
// where Space and Enter go.
TEST_F(AppTest, ThePaintedButtonsMarkTheFocus)
{
    Start();
    // Takes a picture of the button with the focus and another without it, and returns whether
    // they differ. The focus goes to Other, or is just cleared when there is none.
    const auto Marked = [](QWidget* Button, QWidget* Other) {
        Button->setFocus(Qt::TabFocusReason);
        EXPECT_TRUE(testutil::WaitUntil([&] { return Button->hasFocus(); })) << qPrintable(Button->objectName());
        const QImage Focused = Button->grab().toImage();
        if (Other)
            Other->setFocus(Qt::TabFocusReason);
        else
            Button->clearFocus();
        EXPECT_TRUE(testutil::WaitUntil([&] { return !Button->hasFocus(); })) << qPrintable(Button->objectName());
        return Button->grab().toImage() != Focused;
    };
    EXPECT_TRUE(Marked(Find<QWidget>("changePath"), Find<QWidget>("text1")));
    AlertBox->show();
    AlertBox->activateWindow();
    // A widget has the focus only while its window is active, and activateWindow() merely asks for
    // that. Without this wait the first check in Marked could fail.
    ASSERT_TRUE(QTest::qWaitForWindowActive(AlertBox.get()));
    auto* Ok = AlertBox->findChild<QWidget*>("VoColorButton1");
    ASSERT_NE(Ok, nullptr);
    EXPECT_TRUE(Marked(Ok, nullptr));
    AlertBox->hide();
}

#include "desktop_test.moc"
