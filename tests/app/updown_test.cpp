// The quiet-period control: the up-down control itself, and what the main
// window makes of its proposals.

#include "appfixture.h"

#include "controls/voupdown.h"

#include <QTest>

namespace {

// Checks a numeric up-down control at two levels. Alone, it is stepped by call or by a held mouse
// button, and a connected handler records each proposal and allows or refuses it. Inside the
// application window, a proposal is either handed straight to the window's handler or made by
// clicking the arrows, and must come out as a two-digit caption and as a notifier interval in
// milliseconds. The window tests call Start() before they look up any widget.
struct Proposal {
    int16_t Value = 0;
    TUpDownDirection Direction = updNone;
};

}  // namespace

// Proposed and Reported are what the handler must receive, not where the control ends up: that
// also depends on whether the handler allows the change.
struct StepCase {
    int Min, Max, Position;
    bool Wrap;
    TUpDownDirection Press;
    int Proposed;
    TUpDownDirection Reported;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// StepCase; failures then name the case instead of dumping its bytes.
inline void PrintTo(const StepCase& C, std::ostream* Out)
{
    *Out << C.Min << ".." << C.Max << " at " << C.Position << (C.Wrap ? " wrapping" : "") << " pressed " << int(C.Press);
}

class UpDownStep : public ::testing::TestWithParam<StepCase> {};

TEST_P(UpDownStep, ProposesAValueInRangeAndTakesItWhenAllowed)
{
    const StepCase& C = GetParam();
    // A fresh control for each answer, so a step taken in the allowed pass cannot shift the start
    // of the refused one.
    for (const bool Allow : {true, false}) {
        TVoUpDown U;
        U.setMin(C.Min);
        U.setMax(C.Max);
        U.setPosition(C.Position);
        U.setWrap(C.Wrap);
        std::vector<Proposal> Seen;
        // Connected after the setters, so Seen holds only what Step() proposes.
        QObject::connect(&U, &TVoUpDown::OnChangingEx,
                         [&](bool& AllowChange, int16_t NewValue, TUpDownDirection Direction) {
                             // The flag arrives true: a handler that leaves it alone lets the
                             // change through.
                             EXPECT_TRUE(AllowChange);
                             AllowChange = Allow;
                             Seen.push_back({NewValue, Direction});
                         });
        U.Step(C.Press);
        // Exactly one proposal even at an end without wrapping, where 120 pressed up proposes 120
        // again with updNone. Stopping here on a mismatch also keeps Seen[0] valid.
        ASSERT_EQ(Seen.size(), 1u);
        EXPECT_EQ(Seen[0].Value, C.Proposed);
        EXPECT_EQ(Seen[0].Direction, C.Reported);
        EXPECT_EQ(U.Position(), Allow ? C.Proposed : C.Position);
    }
}

// With wrapping, 120 pressed up proposes 1 and still reports updUp. The last case sits at the top
// of int16_t, where one more would not fit the proposal's type.
INSTANTIATE_TEST_SUITE_P(Cases, UpDownStep,
                         ::testing::Values(StepCase{1, 120, 20, false, updUp, 21, updUp},
                                           StepCase{1, 120, 20, false, updDown, 19, updDown},
                                           StepCase{1, 120, 120, false, updUp, 120, updNone},
                                           StepCase{1, 120, 1, false, updDown, 1, updNone},
                                           StepCase{1, 120, 120, true, updUp, 1, updUp},
                                           StepCase{1, 120, 1, true, updDown, 120, updDown},
                                           StepCase{-32768, 32767, 32767, false, updUp, 32767, updNone}),
                         [](const auto& Info) { return "Case" + std::to_string(Info.index); });

TEST(UpDown, PositionIsHeldToTheRange)
{
    TVoUpDown U;
    U.setMin(1);
    U.setMax(120);
    for (const auto& [Set, Held] : std::vector<std::pair<int, int>>{{0, 1}, {500, 120}, {60, 60}}) {
        U.setPosition(Set);
        EXPECT_EQ(U.Position(), Held) << Set;
    }
}

TEST(UpDown, HeldArrowIsPaintedPressedAndRepeats)
{
    QWidget Parent;
    auto* U = new TVoUpDown(&Parent);
    U->setMin(0);
    U->setMax(100);
    U->setColor(0x8000FF);
    U->setFontColor(clWhite);
    Parent.show();
    // Settled first: the active window gives the up-down, its only tab
    // stop, the focus and its mark.
    Parent.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&Parent));
    const QImage Up = U->grab().toImage();

    // A point in the upper half. The press itself takes the first step, from 0 to 1, before any
    // repeat.
    QTest::mousePress(U, Qt::LeftButton, {}, QPoint(8, 3));
    EXPECT_EQ(U->Pressed(), updUp);
    EXPECT_EQ(U->Position(), 1);
    const QImage Down = U->grab().toImage();
    // Rows 0 to 7 are compared for the upper arrow and 9 to 16 for the lower; row 8 between them
    // is left out.
    EXPECT_NE(Up.copy(0, 0, 17, 8), Down.copy(0, 0, 17, 8)) << "the upper arrow looks pressed";
    EXPECT_EQ(Up.copy(0, 9, 17, 8), Down.copy(0, 9, 17, 8)) << "the lower one does not";
    // No further mouse input is sent, so getting from 1 to 3 takes repeats of the held arrow.
    EXPECT_TRUE(testutil::WaitUntil([&] { return U->Position() >= 3; }, std::chrono::seconds(3)));

    QTest::mouseRelease(U, Qt::LeftButton, {}, QPoint(8, 3));
    const int Released = U->Position();
    EXPECT_EQ(U->Pressed(), updNone);
    EXPECT_EQ(U->grab().toImage(), Up);
    // Lets pending events run: a repeat still queued after the release would move the position.
    QTest::qWait(0);
    EXPECT_EQ(U->Position(), Released);
}

struct SecondsCase {
    int NewValue;
    const char* Shown;
    int Milliseconds;
};

inline void PrintTo(const SecondsCase& C, std::ostream* Out)
{
    *Out << C.NewValue;
}

// AppTest is already a test fixture, so only the parameter interface is added; TestWithParam would
// bring in a second Test base.
class QuietPeriod : public AppTest, public ::testing::WithParamInterface<SecondsCase> {};

TEST_P(QuietPeriod, ShowsTheSecondsAndSetsTheWatcher)
{
    const SecondsCase& C = GetParam();
    Start();
    // Starts false, so the true expected below has to come from the window's handler.
    bool Allow = false;
    Sentrel->UpDownChangingEx(Allow, int16_t(C.NewValue), updNone);
    EXPECT_TRUE(Allow);
    const QLabel* Seconds = Find<QLabel>("nbSecs");
    EXPECT_EQ(Seconds->text(), C.Shown);
    // The label is as wide as its caption, and clear of the up-down control
    // beside it: "120" is not cut to "12".
    EXPECT_GE(Seconds->contentsRect().width(), Seconds->fontMetrics().horizontalAdvance(Seconds->text()));
    // QRect::right() is the last column inside the label, so strictly less means the two share no
    // column.
    EXPECT_LT(Seconds->geometry().right(), Find<QWidget>("UpDown")->geometry().left());
    const QLabel* Before = Find<QLabel>("Label3");
    EXPECT_GT(Seconds->geometry().left(), Before->x() + Before->fontMetrics().horizontalAdvance("Notify only after"));
    EXPECT_EQ(Sentrel->Notifier()->RefreshFrequency(), C.Milliseconds);
}

INSTANTIATE_TEST_SUITE_P(Values, QuietPeriod,
                         ::testing::Values(SecondsCase{5, "05", 5000}, SecondsCase{1, "01", 1000},
                                           SecondsCase{10, "10", 10000}, SecondsCase{120, "120", 120000},
                                           // Past the ends: held to 1..120.
                                           SecondsCase{0, "01", 1000}, SecondsCase{121, "120", 120000},
                                           SecondsCase{-1, "01", 1000}),
                         [](const auto& Info) {
                             // Test names allow no minus sign, so -1 becomes "Minus1", which also
                             // keeps it apart from "1".
                             const int V = Info.param.NewValue;
                             return (V < 0 ? "Minus" : "") + std::to_string(V < 0 ? -V : V);
                         });

TEST_F(AppTest, ClickingTheArrowsChangesTheQuietPeriod)
{
    Start();
    auto* UpDown = Find<TVoUpDown>("UpDown");
    QTest::mouseClick(UpDown, Qt::LeftButton, {}, QPoint(8, 3));
    EXPECT_EQ(Find<QLabel>("nbSecs")->text(), "21");
    EXPECT_EQ(Sentrel->Notifier()->RefreshFrequency(), 21000);
    // From 21, twenty clicks reach 1; the other five must leave it there.
    for (int I = 0; I < 25; ++I)
        QTest::mouseClick(UpDown, Qt::LeftButton, {}, QPoint(8, 13));
    EXPECT_EQ(Find<QLabel>("nbSecs")->text(), "01");
    EXPECT_EQ(UpDown->Position(), 1);
    EXPECT_EQ(Sentrel->Notifier()->RefreshFrequency(), 1000);
}
