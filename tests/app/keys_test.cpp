// A key counts in the alert and in the main window only when both its press
// and its release reached that window; the alert leaves the keyboard where it
// was, and the rest of the program answers while it is up.

#include "appfixture.h"

#include "app/dirchooser.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QWindow>

namespace {

enum TStroke { Press, Repeat, Release };

// Through the native window, as the window system hands keys over.
void Send(QWidget& Window, TStroke Stroke, Qt::Key Key = Qt::Key_Return)
{
    ASSERT_NE(Window.windowHandle(), nullptr);
    QKeyEvent Event(Stroke == Release ? QEvent::KeyRelease : QEvent::KeyPress, Key, Qt::NoModifier,
                    Key == Qt::Key_Return ? QStringLiteral("\r") : QString(), Stroke == Repeat);
    QCoreApplication::sendEvent(Window.windowHandle(), &Event);
}

void SendAll(QWidget& Window, const std::vector<TStroke>& Strokes)
{
    for (const TStroke Stroke : Strokes)
        Send(Window, Stroke);
}

struct StrokesCase {
    const char* Name;
    std::vector<TStroke> Strokes;
    bool HiddenThenReleased;  // after the strokes, the window goes and comes back before a release
    bool Acts;
};

// A key held while the window went is released elsewhere.
void Play(QWidget& Window, const StrokesCase& C)
{
    SendAll(Window, C.Strokes);
    if (C.HiddenThenReleased) {
        Window.hide();
        Window.show();
        Send(Window, Release);
    }
    QCoreApplication::processEvents();
}

inline void PrintTo(const StrokesCase& C, std::ostream* Out)
{
    *Out << C.Name;
}

const auto kStrokeCases = ::testing::Values(
    StrokesCase{"PressAndRelease", {Press, Release}, false, true},
    StrokesCase{"HeldAndReleased", {Press, Repeat, Repeat, Release}, false, true},
    StrokesCase{"ReleaseAlone", {Release}, false, false},
    StrokesCase{"RepeatsAndReleaseOfAKeyPressedElsewhere", {Repeat, Repeat, Release}, false, false},
    StrokesCase{"PressedBeforeTheWindowWentAndCame", {Press}, true, false});

}  // namespace

class AlertStrokes : public ::testing::TestWithParam<StrokesCase> {};

TEST_P(AlertStrokes, OkAnswersOnlyAKeyWhosePressReachedIt)
{
    TAlertBox Box;
    Box.Open();
    // As a click would: the alert does not take the keyboard itself.
    Box.activateWindow();
    EXPECT_TRUE(testutil::WaitUntil([&] { return QApplication::activeWindow() == &Box; }));
    Play(Box, GetParam());
    const bool Up = Box.isVisible();
    if (Up)
        Box.done(TAlertBox::mrOk);
    EXPECT_EQ(Box.result(), TAlertBox::mrOk);
    EXPECT_EQ(Up, !GetParam().Acts);
}

INSTANTIATE_TEST_SUITE_P(Strokes, AlertStrokes, kStrokeCases,
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(AlertBox, ShowsWithoutTakingTheKeyboardAndIsNotModal)
{
    TAlertBox Box;
    EXPECT_TRUE(Box.testAttribute(Qt::WA_ShowWithoutActivating));
    // Open() returns with the alert up: nothing waits for the answer.
    Box.Open();
    EXPECT_TRUE(Box.isVisible());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    Box.done(TAlertBox::mrOk);
    EXPECT_FALSE(Box.isVisible());
    EXPECT_EQ(Box.windowModality(), Qt::NonModal);
}

class RestoredStrokes : public AppTest, public ::testing::WithParamInterface<StrokesCase> {};

// Restore chosen in the tray menu with Enter: the restored window's focused
// "..." opens the chooser only for a key whose press reached the window.
TEST_P(RestoredStrokes, DotsOpenTheChooserOnlyForAKeyPressedThere)
{
    Start();
    ASSERT_EQ(Sentrel->focusWidget(), Find<QWidget>("changePath"));
    Sentrel->showMinimized();
    Sentrel->hide();
    Sentrel->Tray()->contextMenu()->actions()[0]->trigger();
    ASSERT_TRUE(Sentrel->isVisible());
    int Choosers = 0;
    QTimer Cancel;
    Cancel.setInterval(2);
    QObject::connect(&Cancel, &QTimer::timeout, [&] {
        if (auto* Chooser = qobject_cast<TDirChooser*>(QApplication::activeModalWidget())) {
            ++Choosers;
            Chooser->reject();
        }
    });
    Cancel.start();
    Play(*Sentrel, GetParam());
    EXPECT_EQ(Choosers, GetParam().Acts ? 1 : 0);
    EXPECT_EQ(Find<QLineEdit>("Path")->text(), ".") << "nothing chosen";
}

INSTANTIATE_TEST_SUITE_P(Strokes, RestoredStrokes, kStrokeCases,
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(AppTest, TypingInTheWindowIsUntouched)
{
    Start();
    auto* Text = Find<QLineEdit>("text1");
    Sentrel->activateWindow();
    Text->setFocus();
    Text->clear();
    for (const Qt::Key Key : {Qt::Key_O, Qt::Key_X}) {
        QKeyEvent Down(QEvent::KeyPress, Key, Qt::NoModifier, QString(QChar(Key)).toLower());
        QKeyEvent Up(QEvent::KeyRelease, Key, Qt::NoModifier, QString(QChar(Key)).toLower());
        QCoreApplication::sendEvent(Sentrel->windowHandle(), &Down);
        QCoreApplication::sendEvent(Sentrel->windowHandle(), &Up);
    }
    EXPECT_EQ(Text->text(), "ox");
}

// The tray icon and the main window answer while an alert waits.
TEST_F(AppTest, TheTrayAnswersWhileAnAlertIsUp)
{
    Start();
    Find<QCheckBox>("cb1")->setChecked(true);
    AlertAnswerer Answer(*AlertBox);
    bool ByMenu = false;
    bool ByDoubleClick = false;
    Answer.WhileUp = [&] {
        Sentrel->showMinimized();
        Sentrel->hide();
        Sentrel->Tray()->contextMenu()->actions()[0]->trigger();
        ByMenu = Sentrel->isVisible();
        Sentrel->hide();
        emit Sentrel->Tray()->activated(QSystemTrayIcon::DoubleClick);
        ByDoubleClick = Sentrel->isVisible();
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    };
    Notify("/x/new", neNew);
    EXPECT_EQ(Answer.Texts.size(), 1);
    EXPECT_TRUE(ByMenu);
    EXPECT_TRUE(ByDoubleClick);
}
