// What the watcher's events do: a log line each, and a sound and the alert
// for the ticked kinds, one alert at a time.

#include "appfixture.h"
#include "platform/files/shellnotifier.h"
#include "tests/common/watcher/testaccess.h"

#include <QRegularExpression>
#include <QTest>

#include <filesystem>

// Box and Text are set or null together: the test looks up Text only after finding Box set and
// ticked.
struct ReasonCase {
    TVoNotifierExplain Reason;
    const char* Prefix;
    const char* Box;   // the kind's check box, or null
    const char* Text;  // the kind's text edit, or null
};

// GoogleTest finds this by argument-dependent lookup, so a failing case prints as "reason 9"
// rather than as raw bytes.
inline void PrintTo(const ReasonCase& C, std::ostream* Out)
{
    *Out << "reason " << int(C.Reason);
}

class NotifyReason : public AppTest, public ::testing::WithParamInterface<ReasonCase> {};

TEST_P(NotifyReason, LogsItsLineAndAlertsOnlyWhenTicked)
{
    const ReasonCase& C = GetParam();
    Start();
    // In place before the first Notify, since the checks run straight after that call and expect
    // the alert to have come and gone.
    AlertAnswerer Answer(*AlertBox);
    // The accents make the comparison with the log cover the UTF-8 conversion too.
    const std::string File = FTree.Abs("déjà vu.txt");
    const int Before = Log().size();

    for (const bool Ticked : {true, false}) {
        if (C.Box)
            Find<QCheckBox>(C.Box)->setChecked(Ticked);
        // Both counters run on from the ticked pass into the unticked one, so each pass compares
        // differences, not totals.
        const int Sounds = Sentrel->SoundsPlayed();
        const int Alerts = Answer.Texts.size();
        Notify(File, C.Reason);

        const QStringList Lines = Log();
        ASSERT_FALSE(Lines.isEmpty());
        EXPECT_EQ(Lines.back(), QString::fromUtf8(C.Prefix) + QString::fromUtf8(File.c_str()));
        EXPECT_EQ(Find<TLogList>("Debug")->CurrentRow(), Lines.size() - 1) << "the newest line is selected";
        // A null Box counts as false, so the two debug rows expect a log line and no alert in
        // either pass.
        const bool Alerted = C.Box && Ticked;
        EXPECT_EQ(Sentrel->SoundsPlayed() - Sounds, Alerted ? 1 : 0) << "ticked " << Ticked;
        // An ASSERT, because back() below needs at least one text.
        ASSERT_EQ(Answer.Texts.size() - Alerts, Alerted ? 1 : 0) << "ticked " << Ticked;
        if (Alerted) {
            EXPECT_EQ(Answer.Texts.back(), Find<QLineEdit>(C.Text)->text());
        }
        EXPECT_FALSE(AlertBox->isVisible());
        EXPECT_FALSE(Sentrel->AlertLock());
    }
    EXPECT_EQ(Log().size(), Before + 2) << "the log is never trimmed";
    EXPECT_EQ(Answer.Stuck, 0);
}

// The last row casts a bare 9 and expects the same prefix as neDebug. Test names are built from
// the enum's number, which has to differ from row to row because GoogleTest refuses duplicate
// names.
INSTANTIATE_TEST_SUITE_P(
    Reasons, NotifyReason,
    ::testing::Values(ReasonCase{neNew, "Nouveau fichier : ", "cb1", "text1"},
                      ReasonCase{neDeleted, "Fichier effacé : ", "cb2", "text2"},
                      ReasonCase{neChanged, "Fichier modifié : ", "cb3", "text3"},
                      ReasonCase{neDebug, "..........debug : ", nullptr, nullptr},
                      ReasonCase{TVoNotifierExplain(9), "..........debug : ", nullptr, nullptr}),
    [](const auto& Info) { return "Reason" + std::to_string(int(Info.param.Reason)); });

TEST_F(AppTest, AnEventWhileAnAlertIsUpIsOnlyLogged)
{
    Start();
    Find<QCheckBox>("cb2")->setChecked(true);
    AlertAnswerer Answer(*AlertBox);
    bool LockedWhileUp = false;
    Answer.WhileUp = [&] {
        LockedWhileUp = Sentrel->AlertLock();
        Notify("/x/second", neDeleted, false);
    };
    Notify("/x/first", neNew);

    EXPECT_TRUE(LockedWhileUp);
    EXPECT_EQ(Answer.Texts, QStringList({"There are new files in the specified directory..."}));
    EXPECT_EQ(Sentrel->SoundsPlayed(), 1);
    EXPECT_EQ(Log().mid(Log().size() - 2),
              QStringList({"Nouveau fichier : /x/first", QString::fromUtf8("Fichier effacé : /x/second")}));
    EXPECT_FALSE(Sentrel->AlertLock());

    // Once it is gone, the next event alerts again.
    Notify("/x/third", neDeleted);
    EXPECT_EQ(Answer.Texts.size(), 2);
}

TEST_F(AppTest, AnEventWhileTheSettingsLoadIsOnlyLogged)
{
    FTree.MakeDir("watched");
    WriteSettings("\"Dir2Spy\"=\"" + FTree.Abs("watched") + "\"");
    Start(false);
    AlertAnswerer Answer(*AlertBox);
    // Slip a new-file event in with the watcher's first trace, which comes
    // while the stored directory is being applied.
    bool Sent = false;
    bool LockedThen = false;
    Sentrel->Notifier()->setOnNotifyChange([&](TObject* S, const std::string& F, int32_t Sz, int32_t A, int32_t T,
                                               TVoNotifierExplain R) {
        Sentrel->VoFilesNotifierNotifyChange(S, F, Sz, A, T, R);
        if (!Sent) {
            Sent = true;
            LockedThen = Sentrel->AlertLock();
            Notify("/x/early", neNew, false);
        }
    });
    Sentrel->show();

    EXPECT_TRUE(Sent);
    EXPECT_TRUE(LockedThen);
    EXPECT_TRUE(Log().contains("Nouveau fichier : /x/early"));
    EXPECT_EQ(Sentrel->SoundsPlayed(), 0);
    EXPECT_TRUE(Answer.Texts.isEmpty());
    EXPECT_FALSE(Sentrel->AlertLock());
}

TEST_F(AppTest, TextsAreReadWhenTheAlertOpens)
{
    Start();
    AlertAnswerer Answer(*AlertBox);
    Find<QCheckBox>("cb2")->setChecked(true);
    QLineEdit* Text2 = Find<QLineEdit>("text2");
    // Makes the typed keys replace the design-time text instead of adding to it.
    Text2->selectAll();
    QTest::keyClicks(Text2, "Deleted, look!");
    Notify("/x/a", neDeleted);
    Notify("/x/b", neNew);
    // An empty text does not suppress the alert: the third entry expected below is "".
    Text2->setText("");
    Notify("/x/c", neDeleted);
    EXPECT_EQ(Answer.Texts, QStringList({"Deleted, look!", "There are new files in the specified directory...", ""}));
}

TEST_F(AppTest, AlertsAppearWhileTheWindowIsHidden)
{
    Start();
    AlertAnswerer Answer(*AlertBox);
    Sentrel->hide();
    Notify("/x/a", neChanged);
    EXPECT_EQ(Answer.Texts, QStringList({"Some files have been changed..."}));
    EXPECT_FALSE(Sentrel->isVisible());
}

TEST_F(AppTest, EveryFileOfACycleIsLoggedAndEachTickedKindAlertsOnce)
{
    FTree.MakeDir("watched");
    FTree.Write("watched/old.txt", "old");
    WriteSettings("\"Dir2Spy\"=\"" + FTree.Abs("watched") +
                  "\"\n\"ckNewFile\"=dword:00000001\n\"ckFileDeleted\"=dword:00000001\n\"Text1\"=\"New!\"\n"
                  "\"Text2\"=\"Gone!\"");
    Start();
    AlertAnswerer Answer(*AlertBox);
    // The shortest quiet period keeps the test quick.
    bool Allow = false;
    Sentrel->UpDownChangingEx(Allow, 1, updDown);
    // Deletions first, then new files, each in the order of their paths.
    QStringList Expected = {QString::fromUtf8("Fichier effacé : ") + QString::fromStdString(FTree.Abs("watched/old.txt"))};
    // A name that is not UTF-8 shows its odd byte.
    FTree.Write("watched/caf\xe9", "x");
    Expected << "Nouveau fichier : " + QString::fromStdString(FTree.Abs("watched/caf")) + "\\xE9";
    for (int I = 0; I < 50; ++I) {
        const std::string Rel = "watched/new" + std::to_string(100 + I) + ".txt";
        FTree.Write(Rel, "hello");
        Expected << "Nouveau fichier : " + QString::fromStdString(FTree.Abs(Rel));
    }
    // After the new files, so that none takes its inode and passes for it
    // renamed.
    FTree.Remove("watched/old.txt");

    ASSERT_TRUE(testutil::WaitUntil([&] { return Answer.Texts.size() == 2 && !Sentrel->Notifier()->Busy(); },
                                    std::chrono::seconds(10)))
        << Log().join('\n').toStdString();
    QStringList Lines = Log().filter(QRegularExpression("^(Nouveau|Fichier)"));
    EXPECT_EQ(Lines, Expected);
    EXPECT_EQ(Answer.Texts, QStringList({"Gone!", "New!"}));
    EXPECT_EQ(Sentrel->SoundsPlayed(), 2);
}

TEST_F(AppTest, AFileCreatedWhileAnAlertIsUpAlertsOnceItIsAnswered)
{
    FTree.MakeDir("watched");
    WriteSettings("\"Dir2Spy\"=\"" + FTree.Abs("watched") + "\"\n\"ckNewFile\"=dword:00000001\n\"Text1\"=\"New!\"");
    Start();
    bool Allow = false;
    Sentrel->UpDownChangingEx(Allow, 1, updDown);
    // Tells when the notification of the write made under the alert has
    // reached the watcher, so that the alert is answered only after it.
    TShellChangeNotifier* Shell = Sentrel->Notifier()->ShellNotifier();
    int Delivered = 0;
    // Counts, then calls the handler that was there before; without that call the watcher would no
    // longer hear of changes.
    Shell->setOnChange([Next = Shell->OnChange(), &Delivered](TObject* Sender) {
        ++Delivered;
        Next(Sender);
    });
    AlertAnswerer Answer(*AlertBox);
    // Texts already holds the open alert's text, so its size is 1 under the first alert, which
    // makes the write, and 2 under the second, which must add no activity of its own.
    Answer.WhileUp = [&] {
        if (Answer.Texts.size() > 1)
            return;
        const int Before = Delivered;
        FTree.Write("watched/during.txt", "x");
        // A failing ASSERT leaves only this lambda; the test itself goes on.
        ASSERT_TRUE(testutil::WaitUntil([&] { return Delivered > Before; }));
    };
    FTree.Write("watched/first.txt", "x");

    // No further activity: the second alert comes from the write alone.
    ASSERT_TRUE(testutil::WaitUntil([&] { return Answer.Texts.size() == 2; }, std::chrono::seconds(10)))
        << Log().join('\n').toStdString();
    EXPECT_TRUE(Log().contains("Nouveau fichier : " + QString::fromStdString(FTree.Abs("watched/during.txt"))));
}

// A file renamed in the watched directory is one line of the log, naming
// both paths; it alerts as its deletion and its new name did before renames
// were paired: once for each of those kinds that is ticked.
TEST_F(AppTest, ARenameIsOneLineAndAlertsAsItsKinds)
{
    Start();
    AlertAnswerer Answer(*AlertBox);
    FTree.Write("w/a", "x");
    TVoFilesNotifier* N = Sentrel->Notifier();
    N->setRefreshFrequency(600000);
    N->setPathToSpy(FTree.Abs("w"));
    N->setSpyMode(smPath);
    TVoFilesNotifierTestAccess::Scanned(*N);
    Find<QCheckBox>("cb3")->setChecked(false);
    const struct {
        bool New, Deleted;
        std::vector<const char*> Texts;  // the alerts'
    } Cases[] = {{false, false, {}}, {true, false, {"text1"}}, {false, true, {"text2"}}, {true, true, {"text2", "text1"}}};
    std::string From = FTree.Abs("w/a");
    int K = 0;
    for (const auto& C : Cases) {
        SCOPED_TRACE(K);
        Find<QCheckBox>("cb1")->setChecked(C.New);
        Find<QCheckBox>("cb2")->setChecked(C.Deleted);
        const std::string To = FTree.Abs("w/b" + std::to_string(K++));
        std::filesystem::rename(From, To);
        const int Alerts = Answer.Texts.size();
        TVoFilesNotifierTestAccess::ChangeCycle(*N);
        // Each alert of the cycle after the one before was answered.
        ASSERT_TRUE(testutil::WaitUntil([&] { return !Sentrel->AlertLock(); }));
        const QString Line =
            QString::fromUtf8("Fichier renommé : ") + QString::fromStdString(From) + " -> " + QString::fromStdString(To);
        EXPECT_EQ(Log().filter(QString::fromStdString(To)), QStringList{Line});
        QStringList Expected;
        for (const char* Text : C.Texts)
            Expected << Find<QLineEdit>(Text)->text();
        EXPECT_EQ(Answer.Texts.mid(Alerts), Expected);
        From = To;
    }
}

// A cycle's lines are all in the log when its first alert opens; its other
// kind alerts once that one is answered. Nothing waits for OK meanwhile: a
// file made while the alert is up is logged by its own cycle, which raises
// no second alert.
TEST_F(AppTest, ACyclesLinesAreLoggedBeforeItsAlertsAndNothingWaitsForOk)
{
    FTree.Write("watched/old.txt", "old");
    WriteSettings("\"Dir2Spy\"=\"" + FTree.Abs("watched") +
                  "\"\n\"ckNewFile\"=dword:00000001\n\"ckFileChanged\"=dword:00000001\n\"Text1\"=\"New!\"\n"
                  "\"Text3\"=\"Changed!\"");
    Start();
    bool Allow = false;
    Sentrel->UpDownChangingEx(Allow, 1, updDown);
    const auto FileLines = [&](const char* Prefix) {
        return Log().filter(QRegularExpression(QStringLiteral("^") + QString::fromUtf8(Prefix))).size();
    };
    // The log as each alert opens.
    struct TOpened {
        QString Text;
        int NewLines, ChangedLines;
    };
    std::vector<TOpened> Opened;
    struct TShowSpy : QObject {
        std::function<void()> Shown;
        bool eventFilter(QObject*, QEvent* Event) override
        {
            if (Event->type() == QEvent::Show)
                Shown();
            return false;
        }
    } Spy;
    Spy.Shown = [&] {
        Opened.push_back({AlertBox->Texte()->text(), int(FileLines("Nouveau fichier : ")),
                          int(FileLines("Fichier modifié : "))});
    };
    AlertBox->installEventFilter(&Spy);

    constexpr int Files = 500;
    for (int I = 0; I < Files; ++I)
        FTree.Write("watched/new" + std::to_string(I) + ".txt", "x");
    FTree.Write("watched/old.txt", "changed, longer");
    ASSERT_TRUE(testutil::WaitUntil([&] { return !Opened.empty(); }, std::chrono::seconds(20)));
    EXPECT_EQ(Opened[0].NewLines, Files);
    EXPECT_EQ(Opened[0].ChangedLines, 1);
    // Changes come before new files.
    EXPECT_EQ(Opened[0].Text, "Changed!");
    EXPECT_EQ(Sentrel->SoundsPlayed(), 1);

    // Unanswered: the next file is logged by its own cycle all the same.
    FTree.Write("watched/during.txt", "x");
    const QString During = "Nouveau fichier : " + QString::fromStdString(FTree.Abs("watched/during.txt"));
    ASSERT_TRUE(testutil::WaitUntil([&] { return Log().contains(During); }, std::chrono::seconds(10)));
    ASSERT_TRUE(testutil::WaitUntil([&] { return !Sentrel->Notifier()->Busy(); }));
    EXPECT_TRUE(AlertBox->isVisible());
    EXPECT_EQ(Opened.size(), 1u);

    // OK: the first cycle's other kind; then no more.
    AlertBox->VoColorButton1Click();
    ASSERT_EQ(Opened.size(), 2u);
    EXPECT_EQ(Opened[1].Text, "New!");
    EXPECT_EQ(Sentrel->SoundsPlayed(), 2);
    AlertBox->VoColorButton1Click();
    EXPECT_FALSE(AlertBox->isVisible());
    EXPECT_FALSE(Sentrel->AlertLock());
    EXPECT_EQ(Opened.size(), 2u);
}
