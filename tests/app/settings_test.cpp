// Loading the settings at the first showing and saving them on close.

#include "appfixture.h"
#include "tests/common/watcher/snapshot.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTest>

namespace {

// Returns the wanted traces in the order the log has them, not the order of Wanted, and once for
// each time they were logged. Comparing the result with a list therefore checks both sequence and
// count. The whole line must match, so a longer trace that merely starts with a wanted text is not
// picked up.
QStringList Traces(const QStringList& Log, const QStringList& Wanted)
{
    QStringList Found;
    for (const QString& Line : Log)
        for (const QString& W : Wanted)
            if (Line == "..........debug : " + W)
                Found << W;
    return Found;
}

}  // namespace

// Each stored flag is the opposite of the form's design state (WatchSub and cb2 start unticked,
// cb1 and cb3 ticked), so a box that was never loaded fails its check.
TEST_F(AppTest, StoredSettingsReachEveryControlAndTheWatcher)
{
    // The files must exist before Start(), because the watcher takes its snapshot while the stored
    // path is being applied.
    FTree.Write("watched/a.txt", "a");
    FTree.Write("watched/sub/b.txt", "b");
    WriteSettings("\"Dir2Spy\"=\"" + FTree.Abs("watched") + "\"\n"
                  "\"WatchSubDirs\"=dword:00000001\n"
                  "\"ckNewFile\"=dword:00000000\n"
                  "\"ckFileDeleted\"=dword:00000001\n"
                  "\"ckFileChanged\"=dword:00000000\n"
                  "\"Text1\"=\"Nouveaux fichiers là-bas\"\n"
                  "\"Text2\"=\"Gone\"\n"
                  "\"Text3\"=\"\"");
    Start();

    EXPECT_EQ(Find<QLineEdit>("Path")->text(), QString::fromStdString(FTree.Abs("watched")));
    EXPECT_TRUE(Find<QCheckBox>("WatchSub")->isChecked());
    EXPECT_FALSE(Find<QCheckBox>("cb1")->isChecked());
    EXPECT_TRUE(Find<QCheckBox>("cb2")->isChecked());
    EXPECT_FALSE(Find<QCheckBox>("cb3")->isChecked());
    EXPECT_EQ(Find<QLineEdit>("text1")->text(), QString::fromUtf8("Nouveaux fichiers là-bas"));
    EXPECT_EQ(Find<QLineEdit>("text2")->text(), "Gone");
    // A stored empty text replaces the design text; it is not treated as a missing value.
    EXPECT_EQ(Find<QLineEdit>("text3")->text(), "");

    TVoFilesNotifier* W = Sentrel->Notifier();
    EXPECT_EQ(W->SpyMode(), smPath);
    EXPECT_EQ(W->PathToSpy(), FTree.Abs("watched"));
    EXPECT_TRUE(W->WatchSubTree());
    EXPECT_EQ(W->ExcludeSubPaths(), "logs;temp");
    // Milliseconds: the 20 seconds of the nbSecs label.
    EXPECT_EQ(W->RefreshFrequency(), 20000);
    EXPECT_TRUE(W->ShowDebug());
    // Every file of a cycle reaches the log.
    EXPECT_FALSE(W->CallOnceByGroup());
    // The sub-tree is in the snapshot.
    const TRecordList& Snapshot = SnapshotOf(*W);
    // A lower bound is a position even for a path that is not there. Nothing in this tree sorts
    // after sub/b.txt, so if it were missing the position would be Count(), which the next check
    // rules out.
    EXPECT_GE(Snapshot.LowerBound(FTree.Abs("watched/sub/b.txt")), 0);
    EXPECT_LT(Snapshot.LowerBound(FTree.Abs("watched/sub/b.txt")), Snapshot.Count());
    EXPECT_FALSE(Sentrel->AlertLock());

    // The sub-tree choice and the mode go first, so the snapshot is loaded
    // once, at the path change.
    EXPECT_EQ(Traces(Log(), {"Spy mode changed ! reload internal list", "Path changed ! Reload internal list",
                             "Sub Tree changed. Reload internal list"}),
              QStringList({"Sub Tree changed. Reload internal list", "Spy mode changed ! reload internal list",
                           "Path changed ! Reload internal list"}));
    EXPECT_EQ(Sentrel->focusWidget(), Find<QWidget>("changePath"));
    EXPECT_TRUE(FErrors.empty());
}

// No hive is written first, so nothing is applied: the controls keep their design values and the
// watcher stays in smNone, although the Path edit shows ".".
TEST_F(AppTest, FirstRunKeepsTheDesignTimeState)
{
    Start();
    EXPECT_EQ(Find<QLineEdit>("Path")->text(), ".");
    EXPECT_FALSE(Find<QCheckBox>("WatchSub")->isChecked());
    EXPECT_TRUE(Find<QCheckBox>("cb1")->isChecked());
    EXPECT_FALSE(Find<QCheckBox>("cb2")->isChecked());
    EXPECT_TRUE(Find<QCheckBox>("cb3")->isChecked());
    EXPECT_EQ(Find<QLineEdit>("text1")->text(), "There are new files in the specified directory...");
    EXPECT_EQ(Find<QLineEdit>("text2")->text(), "Some files have been deleted...");
    EXPECT_EQ(Find<QLineEdit>("text3")->text(), "Some files have been changed...");
    EXPECT_EQ(Find<QLabel>("nbSecs")->text(), "20");
    EXPECT_EQ(Sentrel->Notifier()->SpyMode(), smNone);
    EXPECT_EQ(SnapshotOf(*Sentrel->Notifier()).Count(), 0);
    // Checked while the window is still open, since closing it would save the settings and create
    // the hive.
    EXPECT_FALSE(HiveText().has_value()) << "reading must not create the hive";
}

// One unrelated value is enough to make the key exist, and that is no longer a first run: absent
// texts read as empty, absent flags as unticked, and both replace the design state. The watcher is
// also switched to smPath, with an empty path.
TEST_F(AppTest, ValuesMissingUnderAnExistingKeyReadAsEmpty)
{
    WriteSettings("\"Other\"=\"x\"");
    Start();
    EXPECT_EQ(Find<QLineEdit>("Path")->text(), "");
    EXPECT_EQ(Sentrel->Notifier()->SpyMode(), smPath);
    EXPECT_EQ(Sentrel->Notifier()->PathToSpy(), "");
    EXPECT_EQ(SnapshotOf(*Sentrel->Notifier()).Count(), 0) << "an empty path watches nothing";
    for (const char* Box : {"WatchSub", "cb1", "cb2", "cb3"})
        EXPECT_FALSE(Find<QCheckBox>(Box)->isChecked()) << Box;
    for (const char* Edit : {"text1", "text2", "text3"})
        EXPECT_EQ(Find<QLineEdit>(Edit)->text(), "") << Edit;
}

// One stored form of a flag, and what the four boxes must show after loading it.
struct FlagCase {
    const char* Stored;  // the value's right-hand side in the hive
    // Not looked at when KeepsDesign is set.
    bool Ticked;         // what a box shows; nullopt-like design state below
    bool KeepsDesign;    // the value could not be read as an integer
};

// GoogleTest calls this to describe the parameter in its messages, instead of dumping the bytes of
// the struct.
inline void PrintTo(const FlagCase& C, std::ostream* Out)
{
    *Out << C.Stored;
}

class StoredFlag : public AppTest, public ::testing::WithParamInterface<FlagCase> {};

// All four flags get the same stored value, while the boxes' design states differ. With
// dword:00000002, cb1 goes from ticked to unticked; with the string "1", cb1 stays ticked and cb2
// stays unticked, which neither "all ticked" nor "all unticked" would satisfy.
TEST_P(StoredFlag, TicksOnlyForOne)
{
    const FlagCase& C = GetParam();
    std::string Values;
    for (const char* Name : {"WatchSubDirs", "ckNewFile", "ckFileDeleted", "ckFileChanged"})
        Values += "\"" + std::string(Name) + "\"=" + C.Stored + "\n";
    WriteSettings(Values);
    Start();

    const struct {
        const char* Box;
        bool Design;
    } Boxes[] = {{"WatchSub", false}, {"cb1", true}, {"cb2", false}, {"cb3", true}};
    for (const auto& B : Boxes)
        EXPECT_EQ(Find<QCheckBox>(B.Box)->isChecked(), C.KeepsDesign ? B.Design : C.Ticked) << B.Box;
    // The watcher must agree with the WatchSub box, whose design state is unticked.
    EXPECT_EQ(Sentrel->Notifier()->WatchSubTree(), C.KeepsDesign ? false : C.Ticked);
}

// The values 2 and ffffffff show that only exactly 1 ticks a box, not just a non-zero number. The
// quoted 1 is a string value, so it cannot be read as an integer. Cases are named by index because
// the stored text holds characters that a test name may not contain.
INSTANTIATE_TEST_SUITE_P(Values, StoredFlag,
                         ::testing::Values(FlagCase{"dword:00000000", false, false},
                                           FlagCase{"dword:00000001", true, false},
                                           FlagCase{"dword:00000002", false, false},
                                           FlagCase{"dword:ffffffff", false, false},
                                           FlagCase{"\"1\"", false, true}),
                         [](const auto& Info) { return "Case" + std::to_string(Info.index); });

TEST_F(AppTest, ClosingWritesTheEightValuesInOrder)
{
    FTree.MakeDir("watched");
    Start();
    // The directory and the sub-tree flag come from the watcher itself.
    Sentrel->Notifier()->setSpyMode(smPath);
    Sentrel->Notifier()->setPathToSpy(FTree.Abs("watched"));
    // Real clicks emit clicked(), which setChecked() does not, so the sub-tree choice reaches the
    // watcher as it would from the user. They turn WatchSub and cb2 on and cb3 off; cb1 is left at
    // its ticked design state.
    QTest::mouseClick(Find<QCheckBox>("WatchSub"), Qt::LeftButton);
    QTest::mouseClick(Find<QCheckBox>("cb2"), Qt::LeftButton);
    QTest::mouseClick(Find<QCheckBox>("cb3"), Qt::LeftButton);
    Find<QLineEdit>("text2")->setText(QString::fromUtf8("Effacé"));

    EXPECT_TRUE(Sentrel->close());
    EXPECT_FALSE(Sentrel->isVisible());
    // The order matters, as the lists are compared element by element. The log's own choices are
    // untouched here and add no entries; a close after changing two of them stores ten values.
    const std::vector<std::pair<std::string, std::string>> Expected = {
        {"Dir2Spy", FTree.Abs("watched")},
        {"WatchSubDirs", "1"},
        {"ckNewFile", "1"},
        {"ckFileDeleted", "1"},
        {"ckFileChanged", "0"},
        {"Text1", "There are new files in the specified directory..."},
        {"Text2", "Effacé"},
        {"Text3", "Some files have been changed..."},
    };
    EXPECT_EQ(StoredValues(), Expected);
    EXPECT_TRUE(FErrors.empty());
}

TEST_F(AppTest, SavedSettingsComeBackButTheQuietPeriodDoesNot)
{
    FTree.MakeDir("watched");
    Start();
    Sentrel->Notifier()->setSpyMode(smPath);
    Sentrel->Notifier()->setPathToSpy(FTree.Abs("watched"));
    Find<QLineEdit>("text3")->setText("Changed!");
    bool Allow = false;
    // Asks for 45 seconds. The period is not among the saved values, so the next start is back at
    // 20.
    Sentrel->UpDownChangingEx(Allow, 45, updUp);
    ASSERT_TRUE(Sentrel->close());

    Start();
    EXPECT_EQ(Find<QLineEdit>("Path")->text(), QString::fromStdString(FTree.Abs("watched")));
    EXPECT_EQ(Find<QLineEdit>("text3")->text(), "Changed!");
    EXPECT_EQ(Find<QLabel>("nbSecs")->text(), "20");
    EXPECT_EQ(Sentrel->Notifier()->RefreshFrequency(), 20000);
}

namespace {

// Answers every message box as it opens, with `Key`, from inside its modal
// loop, and keeps what the last one showed.
class BoxAnswerer : public QObject {
public:
    // A message box blocks its caller in a nested event loop, and timers still fire there, so
    // polling can reach the box and let the caller go on. Create this object before the call that
    // may open a box.
    explicit BoxAnswerer(Qt::Key Key)
    {
        FPoll.setInterval(2);
        connect(&FPoll, &QTimer::timeout, this, [this, Key] {
            auto* Box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            // A box just answered can still be the active one at the next tick; without the last
            // condition it would be counted and answered twice.
            if (!Box || !Box->isVisible() || Box == FAnswered)
                return;
            FAnswered = Box;
            ++Shown;
            Text = Box->text();
            Buttons.clear();
            for (QAbstractButton* B : Box->buttons())
                Buttons << B->text();
            // Sorted, so that comparisons do not depend on the order in which the box lists its
            // buttons.
            Buttons.sort();
            Default = Box->defaultButton() ? Box->defaultButton()->text() : QString();
            Escape = Box->escapeButton() ? Box->escapeButton()->text() : QString();
            // Comes last: the key closes the box, so everything must have been read from it by
            // now.
            QTest::keyClick(Box, Key);
        });
        FPoll.start();
    }

    int Shown = 0;
    QString Text;
    QStringList Buttons;
    QString Default;
    QString Escape;

private:
    QTimer FPoll;
    // Becomes null when the box is destroyed, so a later box that happens to get the same address
    // is not taken for the one already answered.
    QPointer<QMessageBox> FAnswered;
};

}  // namespace

// One way of closing combined with one answer. Return presses the default button and Escape the
// escape button, so Answer decides Closes.
struct FailedSaveCase {
    const char* Name;
    bool ByTrayQuit;  // else the window's own close
    Qt::Key Answer;
    bool Closes;
};

inline void PrintTo(const FailedSaveCase& C, std::ostream* Out)
{
    *Out << C.Name;
}

class FailedSave : public AppTest, public ::testing::WithParamInterface<FailedSaveCase> {};

TEST_P(FailedSave, OneBoxNamesTheFileAndTheCauseAndTheUserChoosesWhetherToClose)
{
    const FailedSaveCase& C = GetParam();
    const std::string Broken = "this is not a hive\n";
    // Spoilt while the program runs: one spoilt at the start is told then,
    // and never written (see UnreadableAtTheStart).
    WriteSettings("\"Text1\"=\"stored\"");
    Start();
    WriteHive(Broken);
    BoxAnswerer Seen(C.Answer);
    bool Closed = false;
    if (C.ByTrayQuit) {
        ASSERT_NE(Sentrel->Tray()->contextMenu(), nullptr);
        const QList<QAction*> Actions = Sentrel->Tray()->contextMenu()->actions();
        // Restore, Options and Quit; the count guards the use of back() as Quit below.
        ASSERT_EQ(Actions.size(), 3);
        Actions.back()->trigger();
        // trigger() returns nothing, so the outcome is read from the window's visibility.
        Closed = !Sentrel->isVisible();
    } else {
        Closed = Sentrel->close();
    }

    EXPECT_EQ(Closed, C.Closes);
    EXPECT_EQ(Sentrel->isVisible(), !C.Closes);
    EXPECT_EQ(Seen.Shown, 1);
    EXPECT_TRUE(FErrors.empty()) << "no second box through the reporter";
    const QString File = QString::fromStdString(FTree.Abs("registry/HKEY_LOCAL_MACHINE.reg"));
    EXPECT_TRUE(Seen.Text.contains(File)) << Seen.Text.toStdString();
    EXPECT_TRUE(Seen.Text.contains("missing REGEDIT4 header")) << Seen.Text.toStdString();
    EXPECT_EQ(Seen.Buttons, QStringList({"Cancel", "Close without saving"}));
    EXPECT_EQ(Seen.Default, "Close without saving");
    EXPECT_EQ(Seen.Escape, "Cancel");
    EXPECT_EQ(HiveText(), Broken) << "a hive that cannot be read is never overwritten";
}

INSTANTIATE_TEST_SUITE_P(Answers, FailedSave,
                         ::testing::Values(FailedSaveCase{"EnterCloses", false, Qt::Key_Return, true},
                                           FailedSaveCase{"EscapeKeepsTheWindow", false, Qt::Key_Escape, false},
                                           FailedSaveCase{"TrayQuitEnterCloses", true, Qt::Key_Return, true},
                                           FailedSaveCase{"TrayQuitEscapeKeepsTheWindow", true, Qt::Key_Escape, false}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// Hiding and showing again must not load anew: a second load would put "stored" back over
// "edited".
TEST_F(AppTest, SettingsAreReadOnlyAtTheFirstShowing)
{
    WriteSettings("\"Text1\"=\"stored\"");
    Start();
    Find<QLineEdit>("text1")->setText("edited");
    Sentrel->showMinimized();
    Sentrel->hide();
    Sentrel->TrayIconDblClick();
    EXPECT_TRUE(Sentrel->isVisible());
    EXPECT_EQ(Find<QLineEdit>("text1")->text(), "edited");
}

struct UnreadableCase {
    const char* Name;
    bool MakeDirectory;  // else the text below is the file
    // Not used when MakeDirectory is set.
    const char* Text;
    const char* Cause;   // what the message says of it
};

inline void PrintTo(const UnreadableCase& C, std::ostream* Out)
{
    *Out << C.Name;
}

class UnreadableAtTheStart : public AppTest, public ::testing::WithParamInterface<UnreadableCase> {};

// Told at once, naming the file and the cause; the first-run settings are
// shown, and neither the close nor a signal's end writes over the file.
TEST_P(UnreadableAtTheStart, IsToldAndTheFileIsNeverWritten)
{
    const UnreadableCase& C = GetParam();
    const std::string File = FTree.Abs("registry/HKEY_LOCAL_MACHINE.reg");
    if (C.MakeDirectory)
        FTree.MakeDir("registry/HKEY_LOCAL_MACHINE.reg");
    else
        WriteHive(C.Text);
    // Both endings run on the same file. The second start being told again also shows that the
    // first ending left it unreadable.
    for (const bool BySignal : {false, true}) {
        Start();
        const QStringList Told = Log().filter("The settings cannot be read");
        ASSERT_EQ(Told.size(), 1) << Log().join('\n').toStdString();
        EXPECT_TRUE(Told[0].contains(QString::fromStdString(File))) << Told[0].toStdString();
        EXPECT_TRUE(Told[0].contains(C.Cause)) << Told[0].toStdString();
        EXPECT_EQ(Find<QLineEdit>("text1")->text(), "There are new files in the specified directory...");
        // Makes the settings differ from what was loaded, so there is a change that a save would
        // have written.
        Find<QLineEdit>("text1")->setText("changed");
        if (BySignal)
            Sentrel->EndBySignal();
        else
            EXPECT_TRUE(Sentrel->close()) << "closes without asking";
        EXPECT_FALSE(Sentrel->isVisible());
        if (!C.MakeDirectory) {
            EXPECT_EQ(HiveText(), std::string(C.Text));
        }
        EXPECT_TRUE(FErrors.empty());
    }
}

// In BrokenKey the unclosed bracket stands on the third line, after the header and an empty line,
// hence ":3: ". "Is a directory" is the system's own text for reading a directory as a file.
INSTANTIATE_TEST_SUITE_P(
    Files, UnreadableAtTheStart,
    ::testing::Values(UnreadableCase{"NotAHive", false, "this is not a hive\n", "missing REGEDIT4 header"},
                      UnreadableCase{"BrokenKey", false, "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\n", ":3: "},
                      UnreadableCase{"ADirectory", true, "", "Is a directory"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// A signal's end saves as the window's close does; when saving fails, no
// one is asked: the cause goes to the output and the window goes.
TEST_F(AppTest, ASignalsEndSavesAndAsksNothing)
{
    Start();
    Find<QLineEdit>("text1")->setText("saved on a signal");
    Sentrel->EndBySignal();
    EXPECT_FALSE(Sentrel->isVisible());
    const auto Stored = StoredValues();
    ASSERT_EQ(Stored.size(), 8u);
    // Index 5 because the path and the four flags are stored ahead of the texts.
    EXPECT_EQ(Stored[5], std::make_pair(std::string("Text1"), std::string("saved on a signal")));

    Start();
    const std::string Broken = "this is not a hive\n";
    // Spoilt only after a good start, so that the save is tried and fails. A hive unreadable at
    // the start would never be written at all.
    WriteHive(Broken);
    // No box is expected. Should one open, it is answered, so the test fails on the count instead
    // of hanging in the box's loop.
    BoxAnswerer Seen(Qt::Key_Escape);
    Sentrel->EndBySignal();
    EXPECT_FALSE(Sentrel->isVisible());
    EXPECT_EQ(Seen.Shown, 0);
    EXPECT_EQ(HiveText(), Broken);
}
