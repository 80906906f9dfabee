// What changed while the program was closed: its state kept between runs,
// and the report at the next start.

#include "appfixture.h"

#include "watcher/statefile.h"

#include <QCheckBox>
#include <QRegularExpression>

#include <filesystem>
#include <fstream>

namespace {

const char* const kOffline = " (made while Sentrel was not watching)";

}  // namespace

class StateTest : public AppTest {
protected:
    std::string StatePath() const { return FTree.Abs("state/sentrel/watched.state"); }

    // The files the state file holds, -1 when it is missing or unusable.
    int FilesKept() const
    {
        TSavedState Saved;
        std::string Why;
        if (!DecodeState(ReadFile(StatePath()), Saved, Why) || Saved.Trees.size() != 1)
            return -1;
        return FileCountOf(Saved.Trees.front().Dirs);
    }

    // Starts with `Answer` ready for the alerts of the first cycle, and waits
    // for that cycle to be over.
    void StartAnswered(std::unique_ptr<AlertAnswerer>& Answer)
    {
        Start(false);
        Answer = std::make_unique<AlertAnswerer>(*AlertBox);
        Sentrel->show();
        ASSERT_TRUE(testutil::WaitUntil([&] {
            return !Sentrel->Notifier()->Working() && !Sentrel->Notifier()->Pending();
        }));
    }

    // A file on top and one in a sub-directory, the top alone watched and
    // its state kept.
    void StartOnTheTopAlone(std::unique_ptr<AlertAnswerer>& Answer)
    {
        FTree.Write("watched/top.txt", "top");
        FTree.Write("watched/sub/below.txt", "below");
        WriteSettings("\"Dir2Spy\"=\"" + FTree.Abs("watched") + "\"");
        StartAnswered(Answer);
        ASSERT_TRUE(testutil::WaitUntil([&] { return FilesKept() == 1; }));
    }

    void Stop()
    {
        ASSERT_TRUE(Sentrel->close());
        Sentrel.reset();
        AlertBox.reset();
    }

    QStringList ReportLines() const { return Log().filter(QRegularExpression("^(Nouveau|Fichier)")); }
    QString Line(const char* Prefix, const std::string& Rel, bool Offline) const
    {
        return QString::fromUtf8(Prefix) + QString::fromStdString(FTree.Abs(Rel)) + (Offline ? kOffline : "");
    }
};

TEST_F(StateTest, ChangesMadeWhileClosedAreReportedOnceAtTheNextStart)
{
    FTree.Write("watched/keep.txt", "keep");
    FTree.Write("watched/gone.txt", "gone");
    FTree.Write("watched/edit.txt", "edit");
    WriteSettings("\"Dir2Spy\"=\"" + FTree.Abs("watched") +
                  "\"\n\"ckNewFile\"=dword:00000001\n\"ckFileChanged\"=dword:00000001\n"
                  "\"Text1\"=\"New!\"\n\"Text3\"=\"Changed!\"");
    std::unique_ptr<AlertAnswerer> Answer;
    StartAnswered(Answer);
    // The first scan is kept at once: nothing made after it can be missed.
    ASSERT_TRUE(testutil::WaitUntil([&] { return FilesKept() == 3; }));
    Stop();

    // Made before the deletion, so that it cannot take the deleted file's
    // inode and pass for it renamed.
    FTree.Write("watched/new.txt", "new");
    FTree.Remove("watched/gone.txt");
    FTree.Write("watched/edit.txt", "edited");
    StartAnswered(Answer);
    EXPECT_EQ(ReportLines(), QStringList({Line("Fichier modifié : ", "watched/edit.txt", true),
                                          Line("Fichier effacé : ", "watched/gone.txt", true),
                                          Line("Nouveau fichier : ", "watched/new.txt", true)}));
    // The ticked kinds ring and alert as in any cycle, one alert after the
    // other is answered.
    EXPECT_TRUE(testutil::WaitUntil([&] { return Answer->Texts.size() >= 2 && Sentrel->SoundsPlayed() >= 2; }));
    EXPECT_EQ(Answer->Texts, QStringList({"Changed!", "New!"}));
    EXPECT_EQ(Sentrel->SoundsPlayed(), 2);
    // A change after the start is an ordinary one.
    bool Allow = false;
    Sentrel->UpDownChangingEx(Allow, 1, updDown);
    FTree.Write("watched/later.txt", "later");
    ASSERT_TRUE(testutil::WaitUntil([&] { return ReportLines().size() == 4; })) << Log().join('\n').toStdString();
    EXPECT_EQ(ReportLines().back(), Line("Nouveau fichier : ", "watched/later.txt", false));
    Stop();

    // Nothing is reported twice.
    StartAnswered(Answer);
    EXPECT_EQ(ReportLines(), QStringList());
    EXPECT_EQ(FilesKept(), 4);
    EXPECT_TRUE(FErrors.empty());
}

// A new choice of what to watch keeps that from then on, without taking the
// old state for a bad one.
TEST_F(StateTest, TheSubTreeChoiceIsKeptWithTheState)
{
    std::unique_ptr<AlertAnswerer> Answer;
    StartOnTheTopAlone(Answer);
    Find<QCheckBox>("WatchSub")->click();
    ASSERT_TRUE(testutil::WaitUntil([&] { return FilesKept() == 2; }));
    Stop();

    FTree.Write("watched/sub/new.txt", "new");
    StartAnswered(Answer);
    EXPECT_EQ(ReportLines(), QStringList({Line("Nouveau fichier : ", "watched/sub/new.txt", true)}));
    EXPECT_FALSE(std::ifstream(StatePath() + ".bad"));
    EXPECT_FALSE(Log().join('\n').contains("watched.state"));
}

TEST_F(StateTest, AStateThatDoesNotFitIsToldAndSetAside)
{
    FTree.Write("watched/a.txt", "a");
    WriteSettings("\"Dir2Spy\"=\"" + FTree.Abs("watched") + "\"");
    FTree.Write("state/sentrel/watched.state", "not a state file at all");
    std::unique_ptr<AlertAnswerer> Answer;
    StartAnswered(Answer);
    const QStringList Told = Log().filter("watched.state");
    ASSERT_EQ(Told.size(), 1) << Log().join('\n').toStdString();
    EXPECT_TRUE(Told.front().startsWith(QString::fromStdString(StatePath()) + ": unusable")) << Told.front().toStdString();
    EXPECT_TRUE(Told.front().endsWith("moved to " + QString::fromStdString(StatePath()) + ".bad, starting afresh"));
    EXPECT_EQ(ReadFile(StatePath() + ".bad"), "not a state file at all");
    // A fresh start: nothing invented from it, and a good state written.
    EXPECT_EQ(ReportLines(), QStringList());
    EXPECT_TRUE(testutil::WaitUntil([&] { return FilesKept() == 1; }));
}

// Closed right after a new choice, before anything of the new tree was
// written: the old tree's state is not kept for it, so the next start is a
// fresh one rather than a state "that does not fit".
TEST_F(StateTest, ANewChoiceClosedAtOnceLeavesNoStateOfTheOldOne)
{
    std::unique_ptr<AlertAnswerer> Answer;
    StartOnTheTopAlone(Answer);
    Find<QCheckBox>("WatchSub")->click();
    Stop();

    StartAnswered(Answer);
    EXPECT_EQ(ReportLines(), QStringList());
    EXPECT_FALSE(std::ifstream(StatePath() + ".bad"));
    EXPECT_FALSE(Log().join('\n').contains("watched.state")) << Log().join('\n').toStdString();
    EXPECT_TRUE(testutil::WaitUntil([&] { return FilesKept() == 2; }));
}

// A directory missing at the start is kept from when it comes: what changes
// after the next close is reported at the start after it.
TEST_F(StateTest, ADirectoryThatComesLaterIsKeptFromThen)
{
    WriteSettings("\"Dir2Spy\"=\"" + FTree.Abs("watched") + "\"");
    std::unique_ptr<AlertAnswerer> Answer;
    StartAnswered(Answer);
    bool Allow = false;
    Sentrel->UpDownChangingEx(Allow, 1, updDown);
    FTree.Write("watched/first.txt", "first");
    ASSERT_TRUE(testutil::WaitUntil([&] { return ReportLines().size() == 1; }, std::chrono::seconds(10)))
        << Log().join('\n').toStdString();
    ASSERT_TRUE(testutil::WaitUntil([&] { return FilesKept() == 1; }));
    Stop();

    FTree.Write("watched/while-closed.txt", "w");
    StartAnswered(Answer);
    EXPECT_EQ(ReportLines(), QStringList({Line("Nouveau fichier : ", "watched/while-closed.txt", true)}));
}

// The state file inside the watched tree: its writes are none of the
// user's changes, and each would make a cycle whose end writes it again.
TEST_F(StateTest, AStateFileInTheWatchedTreeIsNeitherWatchedNorReported)
{
    FTree.Write("state/a.txt", "a");
    WriteSettings("\"Dir2Spy\"=\"" + FTree.Abs("state") + "\"\n\"WatchSubDirs\"=dword:00000001");
    std::unique_ptr<AlertAnswerer> Answer;
    StartAnswered(Answer);
    ASSERT_TRUE(testutil::WaitUntil([&] { return FilesKept() == 1; })) << FilesKept();
    bool Allow = false;
    Sentrel->UpDownChangingEx(Allow, 1, updDown);
    int Files = 1;
    for (const std::string Name : {"one.txt", "two.txt"}) {
        // Renamed in: one event, one cycle.
        FTree.Write(Name, Name);
        std::filesystem::rename(FTree.Abs(Name), FTree.Abs("state/" + Name));
        ASSERT_TRUE(testutil::WaitUntil([&] { return ReportLines().size() == Files; },
                                        std::chrono::seconds(10)))
            << Log().join('\n').toStdString();
        // Written after the cycle: a change that would start the next.
        ++Files;
        ASSERT_TRUE(testutil::WaitUntil([&] { return FilesKept() == Files; }, std::chrono::seconds(15)));
    }
    EXPECT_EQ(ReportLines(), QStringList({Line("Nouveau fichier : ", "state/one.txt", false),
                                          Line("Nouveau fichier : ", "state/two.txt", false)}));
    EXPECT_FALSE(Log().join('\n').contains("watched.state")) << Log().join('\n').toStdString();
}

// One that others may write could say anything: told, left as it is, and
// the program watches without it.
TEST_F(StateTest, AStateFileOthersMayWriteIsRefusedAndLeftAlone)
{
    FTree.Write("watched/a.txt", "a");
    WriteSettings("\"Dir2Spy\"=\"" + FTree.Abs("watched") + "\"");
    FTree.Write("state/sentrel/watched.state", "theirs");
    std::filesystem::permissions(StatePath(), std::filesystem::perms(0660));
    std::unique_ptr<AlertAnswerer> Answer;
    StartAnswered(Answer);
    const QStringList Told = Log().filter("watched.state");
    ASSERT_EQ(Told.size(), 1) << Log().join('\n').toStdString();
    EXPECT_TRUE(Told.front().startsWith(QString::fromStdString(StatePath()) +
                                        ": refused: users other than you may write it (owner "))
        << Told.front().toStdString();
    EXPECT_TRUE(Told.front().contains("mode 0660")) << Told.front().toStdString();
    bool Allow = false;
    Sentrel->UpDownChangingEx(Allow, 1, updDown);
    FTree.Write("watched/later.txt", "later");
    ASSERT_TRUE(testutil::WaitUntil([&] { return ReportLines().size() == 1; }, std::chrono::seconds(10)))
        << Log().join('\n').toStdString();
    Stop();
    EXPECT_EQ(ReadFile(StatePath()), "theirs");
    EXPECT_EQ(std::filesystem::status(StatePath()).permissions(), std::filesystem::perms(0660));
    EXPECT_FALSE(std::ifstream(StatePath() + ".bad"));
}
