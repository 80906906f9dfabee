// Loading the settings at the first showing and saving them on close.

#include "appfixture.h"

#include <QTest>

namespace {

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

TEST_F(AppTest, StoredSettingsReachEveryControlAndTheWatcher)
{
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
    EXPECT_EQ(Find<QLineEdit>("text3")->text(), "");

    TVoFilesNotifier* W = Sentrel->Notifier();
    EXPECT_EQ(W->SpyMode(), smPath);
    EXPECT_EQ(W->PathToSpy(), FTree.Abs("watched"));
    EXPECT_TRUE(W->WatchSubTree());
    EXPECT_EQ(W->ExcludeSubPaths(), "logs;temp");
    EXPECT_EQ(W->RefreshFrequency(), 20000);
    EXPECT_TRUE(W->ShowDebug());
    EXPECT_TRUE(W->CallOnceByGroup());
    // The sub-tree is in the snapshot.
    const TRecordList& Snapshot = W->Snapshot();
    EXPECT_GE(Snapshot.LowerBound(FTree.Abs("watched/sub/b.txt")), 0);
    EXPECT_LT(Snapshot.LowerBound(FTree.Abs("watched/sub/b.txt")), Snapshot.Count());
    EXPECT_FALSE(Sentrel->AlertLock());

    // The mode goes first, so the snapshot is loaded at the path change.
    EXPECT_EQ(Traces(Log(), {"Spy mode changed ! reload internal list", "Path changed ! Reload internal list",
                             "Sub Tree changed. Reload internal list"}),
              QStringList({"Spy mode changed ! reload internal list", "Path changed ! Reload internal list",
                           "Sub Tree changed. Reload internal list"}));
    EXPECT_EQ(Sentrel->focusWidget(), Find<QWidget>("changePath"));
    EXPECT_TRUE(FErrors.empty());
}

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
    EXPECT_EQ(Sentrel->Notifier()->Snapshot().Count(), 0);
    EXPECT_FALSE(HiveText().has_value()) << "reading must not create the hive";
}

TEST_F(AppTest, ValuesMissingUnderAnExistingKeyReadAsEmpty)
{
    WriteSettings("\"Other\"=\"x\"");
    Start();
    EXPECT_EQ(Find<QLineEdit>("Path")->text(), "");
    EXPECT_EQ(Sentrel->Notifier()->SpyMode(), smPath);
    EXPECT_EQ(Sentrel->Notifier()->PathToSpy(), "");
    EXPECT_EQ(Sentrel->Notifier()->Snapshot().Count(), 0) << "an empty path watches nothing";
    for (const char* Box : {"WatchSub", "cb1", "cb2", "cb3"})
        EXPECT_FALSE(Find<QCheckBox>(Box)->isChecked()) << Box;
    for (const char* Edit : {"text1", "text2", "text3"})
        EXPECT_EQ(Find<QLineEdit>(Edit)->text(), "") << Edit;
}

struct FlagCase {
    const char* Stored;  // the value's right-hand side in the hive
    bool Ticked;         // what a box shows; nullopt-like design state below
    bool KeepsDesign;    // the value could not be read as an integer
};

inline void PrintTo(const FlagCase& C, std::ostream* Out)
{
    *Out << C.Stored;
}

class StoredFlag : public AppTest, public ::testing::WithParamInterface<FlagCase> {};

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
    EXPECT_EQ(Sentrel->Notifier()->WatchSubTree(), C.KeepsDesign ? false : C.Ticked);
}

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
    QTest::mouseClick(Find<QCheckBox>("WatchSub"), Qt::LeftButton);
    QTest::mouseClick(Find<QCheckBox>("cb2"), Qt::LeftButton);
    QTest::mouseClick(Find<QCheckBox>("cb3"), Qt::LeftButton);
    Find<QLineEdit>("text2")->setText(QString::fromUtf8("Effacé"));

    EXPECT_TRUE(Sentrel->close());
    EXPECT_FALSE(Sentrel->isVisible());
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
    Sentrel->UpDownChangingEx(Allow, 45, updUp);
    ASSERT_TRUE(Sentrel->close());

    Start();
    EXPECT_EQ(Find<QLineEdit>("Path")->text(), QString::fromStdString(FTree.Abs("watched")));
    EXPECT_EQ(Find<QLineEdit>("text3")->text(), "Changed!");
    EXPECT_EQ(Find<QLabel>("nbSecs")->text(), "20");
    EXPECT_EQ(Sentrel->Notifier()->RefreshFrequency(), 20000);
}

TEST_F(AppTest, AFailedWriteIsReportedAndTheWindowStays)
{
    const std::string Broken = "this is not a hive\n";
    WriteHive(Broken);
    Start();
    EXPECT_FALSE(Sentrel->close());
    EXPECT_TRUE(Sentrel->isVisible());
    ASSERT_EQ(FErrors.size(), 1u);
    EXPECT_EQ(FErrors[0], "Failed to set data for 'Dir2Spy'");
    EXPECT_EQ(HiveText(), Broken) << "an unreadable hive is never overwritten";
}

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
