// How the program ends: only through its window's close (the tray's Quit
// included) or a signal, never because another window closed.

#include "appfixture.h"

#include "app/dirchooser.h"
#include "app/errorreport.h"
#include "platform/runtime/quitsignals.h"
#include "tests/common/faults/faults.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QMenu>
#include <QMessageBox>
#include <QSystemTrayIcon>
#include <QTest>

#include <csignal>
#include <filesystem>
#include <thread>

namespace {

// Counts the requests to end the event loop that reach the application.
class QuitCounter : public QObject {
public:
    QuitCounter() { qApp->installEventFilter(this); }
    int Count = 0;

protected:
    bool eventFilter(QObject* Watched, QEvent* Event) override
    {
        if (Watched == qApp && Event->type() == QEvent::Quit)
            ++Count;
        return false;
    }
};

constexpr int kStepsDone = 42;

// Runs `Steps` from inside the application's own event loop, as the program
// runs, and gives back the loop's exit code: kStepsDone when the steps ended
// it, 0 when the program was told to end first.
int RunInTheEventLoop(const std::function<void()>& Steps)
{
    QTimer::singleShot(0, qApp, [&] {
        Steps();
        QCoreApplication::exit(kStepsDone);
    });
    return QApplication::exec();
}

// The program's setting, for the length of a test.
class NoQuitOnLastWindow {
public:
    NoQuitOnLastWindow() { QApplication::setQuitOnLastWindowClosed(false); }
    ~NoQuitOnLastWindow() { QApplication::setQuitOnLastWindowClosed(true); }
};

}  // namespace

TEST_F(AppTest, OtherWindowsClosingLeaveItRunningTheWindowsCloseEndsIt)
{
    NoQuitOnLastWindow Setting;
    Start();
    Find<QCheckBox>("cb1")->setChecked(true);
    AlertAnswerer Answer(*AlertBox);
    QuitCounter Quits;
    int QuitsBeforeTheClose = -1;
    bool Closed = false;
    const int Code = RunInTheEventLoop([&] {
        // As in the notification area.
        Sentrel->hide();
        Notify("/x/new", neNew);
        QMessageBox Box(QMessageBox::Information, "Sentrel", "a message");
        Box.show();
        Box.close();
        Sentrel->Tell("Sentrel", "told");
        QCoreApplication::processEvents();
        QuitsBeforeTheClose = Quits.Count;
        Closed = Sentrel->close();
    });
    EXPECT_EQ(Answer.Texts.size(), 1);
    EXPECT_EQ(QuitsBeforeTheClose, 0);
    EXPECT_TRUE(Closed);
    EXPECT_EQ(Quits.Count, 1);
    EXPECT_EQ(Code, kStepsDone) << "exit() after quit() decides the code";
}

TEST_F(AppTest, ACloseThatTheUserCancelsDoesNotEndIt)
{
    NoQuitOnLastWindow Setting;
    WriteSettings("\"Text1\"=\"stored\"");
    Start();
    // A store that cannot be written: the user is asked, and keeps the window.
    WriteHive("this is not a hive\n");
    QuitCounter Quits;
    RunInTheEventLoop([&] {
        QTimer Answer;
        Answer.setInterval(2);
        QObject::connect(&Answer, &QTimer::timeout, [] {
            if (auto* Box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
                Box->reject();
        });
        Answer.start();
        EXPECT_FALSE(Sentrel->close());
    });
    EXPECT_TRUE(Sentrel->isVisible());
    EXPECT_EQ(Quits.Count, 0);
}

struct SignalCase {
    const char* Name;
    int Signal;
};

// What is open when the signal comes.
enum TOpen { opNothing, opAlert, opMessage, opChooser, opWindowMenu, opLogMenu };
const char* const OpenNames[] = {"Nothing", "Alert", "Message", "Chooser", "WindowMenu", "LogMenu"};

class EndingSignal : public AppTest, public ::testing::WithParamInterface<std::tuple<SignalCase, TOpen>> {};

// A real signal, served by the event loop as the program's main sets it up,
// whatever is open (the windows that run loops of their own among them):
// the settings are saved, every window goes, the loop ends with 0.
TEST_P(EndingSignal, ClosesEverythingSavingTheSettings)
{
    const auto [Case, Open] = GetParam();
    NoQuitOnLastWindow Setting;
    FTree.Write("file.txt", "not a directory");
    Start();
    Find<QCheckBox>("cb1")->setChecked(true);
    Find<QLineEdit>("text2")->setText(Case.Name);
    struct sigaction Before {};
    ::sigaction(Case.Signal, nullptr, &Before);
    platform::QuitOnSignals(Sentrel.get(), [this] { Sentrel->EndBySignal(); }, {Case.Signal});
    QTimer Safety;
    Safety.setSingleShot(true);
    QObject::connect(&Safety, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    const auto IsOpen = [&, Open = Open] {
        QWidget* Modal = QApplication::activeModalWidget();
        switch (Open) {
        case opNothing: return true;
        case opAlert: return AlertBox->isVisible();
        case opMessage: return qobject_cast<QMessageBox*>(Modal) != nullptr;
        case opChooser: return qobject_cast<TDirChooser*>(Modal) != nullptr;
        case opWindowMenu: return Sentrel->WindowMenu()->isVisible();
        case opLogMenu: return QApplication::activePopupWidget() != nullptr;
        }
        return false;
    };
    // Raises the signal once it is open; for the message, first types a
    // file's name in the chooser.
    QTimer Driver;
    bool Typed = false;
    bool Raised = false;
    QObject::connect(&Driver, &QTimer::timeout, [&, Open = Open, Signal = Case.Signal] {
        if (Raised)
            return;
        if (auto* Chooser = qobject_cast<TDirChooser*>(QApplication::activeModalWidget());
            Chooser && Open == opMessage && !Typed) {
            Typed = true;
            QTimer::singleShot(0, Chooser, [this, Chooser] {
                auto* Folder = Chooser->findChild<QLineEdit*>("Folder");
                Folder->setText(QString::fromStdString(FTree.Abs("file.txt")));
                QTest::keyClick(Folder, Qt::Key_Return);
            });
            return;
        }
        if (IsOpen()) {
            Raised = true;
            ::raise(Signal);
        }
    });
    const int Code = [&, Open = Open] {
        QTimer::singleShot(0, qApp, [&] {
            Safety.start(10000);
            Driver.start(2);
            switch (Open) {
            case opNothing: break;
            case opAlert: Notify("/x/new", neNew, false); break;
            case opMessage:
            case opChooser: Sentrel->changePathClick(); break;
            case opWindowMenu: {
                QContextMenuEvent Click(QContextMenuEvent::Mouse, QPoint(5, 5), Find<QWidget>("VoPanel1")->mapToGlobal(QPoint(5, 5)));
                QCoreApplication::sendEvent(Find<QWidget>("VoPanel1"), &Click);
                break;
            }
            case opLogMenu: {
                auto* Log = Find<TLogList>("Debug");
                QContextMenuEvent Key(QContextMenuEvent::Keyboard, QPoint(5, 5), Log->mapToGlobal(QPoint(5, 5)));
                QCoreApplication::sendEvent(Log, &Key);
                break;
            }
            }
        });
        return QApplication::exec();
    }();
    ::sigaction(Case.Signal, &Before, nullptr);
    EXPECT_TRUE(Raised);
    EXPECT_EQ(Code, 0);
    for (const QWidget* Window : QApplication::topLevelWidgets())
        EXPECT_FALSE(Window->isVisible()) << Window->metaObject()->className() << " " << Window->objectName().toStdString();
    const auto Stored = StoredValues();
    ASSERT_EQ(Stored.size(), 8u);
    EXPECT_EQ(Stored[6], std::make_pair(std::string("Text2"), std::string(Case.Name)));
}

INSTANTIATE_TEST_SUITE_P(Signals, EndingSignal,
                         ::testing::Combine(::testing::Values(SignalCase{"SIGTERM", SIGTERM}, SignalCase{"SIGINT", SIGINT},
                                                              SignalCase{"SIGHUP", SIGHUP}),
                                            ::testing::Values(opNothing, opAlert, opMessage, opChooser, opWindowMenu,
                                                              opLogMenu)),
                         [](const auto& Info) {
                             return std::string(std::get<0>(Info.param).Name) + "With" +
                                    OpenNames[std::get<1>(Info.param)];
                         });

// The messages about the watched tree are told: a log line, no box, and
// the watcher carries on; from a worker thread too.
TEST_F(AppTest, FailuresAreToldInTheLogNotInABox)
{
    FTree.Write("watched/a.txt", "a");
    WriteSettings("\"Dir2Spy\"=\"" + FTree.Abs("watched") + "\"");
    Start();
    InstallErrorReporter(Sentrel.get(), [this](const QString& Text) { Sentrel->Tell("Sentrel", Text); });
    std::thread Worker(
        [] { platform::HandleException(nullptr, std::make_exception_ptr(std::runtime_error("from a worker"))); });
    Worker.join();
    EXPECT_TRUE(testutil::WaitUntil([&] { return Log().contains("from a worker"); }));

    bool Allow = false;
    Sentrel->UpDownChangingEx(Allow, 1, updDown);
    std::filesystem::remove_all(FTree.Abs("watched"));
    const QString Gone = QString::fromStdString("The watched directory " + FTree.Abs("watched") +
                                                " is gone. Sentrel waits for it and reports its files when it "
                                                "comes back.");
    EXPECT_TRUE(testutil::WaitUntil([&] { return Log().contains(Gone); }, std::chrono::seconds(10)))
        << Log().join('\n').toStdString();
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    for (QWidget* Top : QApplication::topLevelWidgets())
        EXPECT_FALSE(qobject_cast<QMessageBox*>(Top) && Top->isVisible()) << "a box was shown";

    // It comes back: its files are reported.
    FTree.Write("watched/b.txt", "b");
    const QString New = "Nouveau fichier : " + QString::fromStdString(FTree.Abs("watched/b.txt"));
    EXPECT_TRUE(testutil::WaitUntil([&] { return Log().contains(New); }, std::chrono::seconds(10)))
        << Log().join('\n').toStdString();
}

namespace {

struct TreeMessageCase {
    const char* Name;
    // Before the watch: a fault to meet. After it: what makes the message.
    std::function<void(const std::string& Root)> Before, After;
    // The message's text with the root's name as the log shows it.
    std::function<QString(const QString& Root)> Text;
};

void PrintTo(const TreeMessageCase& Case, std::ostream* Out)
{
    *Out << Case.Name;
}

class TreeMessages : public AppTest, public ::testing::WithParamInterface<TreeMessageCase> {
protected:
    void TearDown() override
    {
        platform::SetWatchLimitForTesting(-1);
        platform::ClearReadFaultsForTesting();
        AppTest::TearDown();
    }
};

}  // namespace

// Each message about the watched tree is a line in the log naming the
// directory as the log names files (a byte that is not UTF-8 as \xE9, never
// U+FFFD), with no box, and the watcher carries on.
TEST_P(TreeMessages, AreToldInTheLogWithTheNameAsItIs)
{
    const TreeMessageCase& Case = GetParam();
    const std::string Root = FTree.Abs("caf\xE9");
    FTree.Write("caf\xE9/a.txt", "a");
    FTree.Write("caf\xE9/sub/b.txt", "b");
    Start();
    InstallErrorReporter(Sentrel.get(), [this](const QString& Text) { Sentrel->Tell("Sentrel", Text); });
    bool Allow = false;
    Sentrel->UpDownChangingEx(Allow, 1, updDown);
    if (Case.Before)
        Case.Before(Root);
    TVoFilesNotifier* Watcher = Sentrel->Notifier();
    Watcher->setWatchSubTree(true);
    Watcher->setSpyMode(smPath);
    Watcher->setPathToSpy(Root);
    if (Case.After) {
        ASSERT_TRUE(testutil::WaitUntil([&] { return !Watcher->Working(); }));
        Case.After(Root);
    }
    const QString Text = Case.Text(QString::fromStdString(FTree.Abs("caf")) + "\\xE9");
    EXPECT_TRUE(testutil::WaitUntil([&] { return Log().contains(Text); }, std::chrono::seconds(10)))
        << Text.toStdString() << "\n" << Log().join('\n').toStdString();
    EXPECT_FALSE(Log().join('\n').contains(QChar::ReplacementCharacter));
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    for (QWidget* Top : QApplication::topLevelWidgets())
        EXPECT_FALSE(qobject_cast<QMessageBox*>(Top) && Top->isVisible()) << "a box was shown";
    EXPECT_TRUE(Sentrel->isVisible());
}

INSTANTIATE_TEST_SUITE_P(
    Each, TreeMessages,
    ::testing::Values(
        TreeMessageCase{"Unreadable",
                        [](const std::string& Root) { platform::FailListingForTesting(Root + "/sub", 1, EACCES); },
                        nullptr,
                        [](const QString& Root) {
                            return "cannot read " + Root + "/sub: " + QString::fromLocal8Bit(std::strerror(EACCES)) +
                                   "; its files are kept as they were";
                        }},
        TreeMessageCase{"WatchLimit", [](const std::string&) { platform::SetWatchLimitForTesting(1); }, nullptr,
                        [](const QString& Root) {
                            return "Not every directory under " + Root +
                                   " can be watched: the system's limit of inotify watches is reached (see "
                                   "/proc/sys/fs/inotify/max_user_watches). 1 directories are polled every 2000 ms "
                                   "instead.";
                        }},
        TreeMessageCase{"Gone", nullptr, [](const std::string& Root) { std::filesystem::remove_all(Root); },
                        [](const QString& Root) {
                            return "The watched directory " + Root +
                                   " is gone. Sentrel waits for it and reports its files when it comes back.";
                        }}),
    [](const auto& Info) { return std::string(Info.param.Name); });
