// How the program ends: only through its window's close (the tray's Quit
// included) or a signal, never because another window closed.

#include "appfixture.h"

#include "app/errorreport.h"
#include "platform/runtime/quitsignals.h"

#include <QApplication>
#include <QMenu>
#include <QMessageBox>
#include <QSystemTrayIcon>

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

inline void PrintTo(const SignalCase& C, std::ostream* Out)
{
    *Out << C.Name;
}

class EndingSignal : public AppTest, public ::testing::WithParamInterface<SignalCase> {};

// A real signal, served by the event loop as the program's main sets it up:
// the window closes, the settings are saved, the loop ends.
TEST_P(EndingSignal, ClosesTheWindowSavingTheSettings)
{
    NoQuitOnLastWindow Setting;
    Start();
    Find<QLineEdit>("text2")->setText(GetParam().Name);
    struct sigaction Before {};
    ::sigaction(GetParam().Signal, nullptr, &Before);
    platform::QuitOnSignals(Sentrel.get(), [this] { Sentrel->EndBySignal(); }, {GetParam().Signal});
    QTimer Safety;
    Safety.setSingleShot(true);
    QObject::connect(&Safety, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    const int Code = [&] {
        QTimer::singleShot(0, qApp, [&] {
            Safety.start(10000);
            ::raise(GetParam().Signal);
        });
        return QApplication::exec();
    }();
    ::sigaction(GetParam().Signal, &Before, nullptr);
    EXPECT_EQ(Code, 0);
    EXPECT_FALSE(Sentrel->isVisible());
    const auto Stored = StoredValues();
    ASSERT_EQ(Stored.size(), 8u);
    EXPECT_EQ(Stored[6], std::make_pair(std::string("Text2"), std::string(GetParam().Name)));
}

INSTANTIATE_TEST_SUITE_P(Signals, EndingSignal,
                         ::testing::Values(SignalCase{"SIGTERM", SIGTERM}, SignalCase{"SIGINT", SIGINT},
                                           SignalCase{"SIGHUP", SIGHUP}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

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
                                                " is gone. It is waited for, and its files are reported when it "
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
