// The main window as the user meets it: its frame, keyboard order, the
// directory chooser, the sub-tree box and the notification area.

#include "appfixture.h"

#include "app/dirchooser.h"
#include "app/filename.h"
#include "app/resources.h"
#include "tests/common/watcher/snapshot.h"

#include <QApplication>
#include <QFile>
#include <QListWidget>
#include <QPushButton>
#include <QScopeGuard>
#include <QMenu>
#include <QMessageBox>
#include <QSystemTrayIcon>
#include <QTest>
#include <QtEndian>

#include <algorithm>
#include <cmath>

#include <unistd.h>

TEST_F(AppTest, MainWindowIsFixedSizeAboveOtherWindowsWithoutMaximise)
{
    Start();
    EXPECT_EQ(Sentrel->windowTitle(), "Sentrel");
    EXPECT_EQ(Sentrel->size(), QSize(534, 289));
    EXPECT_EQ(Sentrel->minimumSize(), Sentrel->maximumSize());
    const Qt::WindowFlags Flags = Sentrel->windowFlags();
    EXPECT_TRUE(Flags & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(Flags & Qt::WindowMinimizeButtonHint);
    EXPECT_TRUE(Flags & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(Flags & Qt::WindowMaximizeButtonHint);
    // Qt keeps the opacity in 255ths, cut rather than rounded.
    EXPECT_EQ(std::lround(Sentrel->windowOpacity() * 255), 230);
    // The small icon for the frame, the large one for the taskbar.
    QList<QSize> Sizes = Sentrel->windowIcon().availableSizes();
    std::sort(Sizes.begin(), Sizes.end(), [](QSize A, QSize B) { return A.width() < B.width(); });
    EXPECT_EQ(Sizes, QList<QSize>({QSize(16, 16), QSize(32, 32)}));
    EXPECT_TRUE(Find<QLineEdit>("Path")->isReadOnly());
}

TEST_F(AppTest, TabWalksTheControlsInOrder)
{
    Start();
    Sentrel->activateWindow();
    ASSERT_TRUE(testutil::WaitUntil([&] { return QApplication::focusWidget() != nullptr; }));
    ASSERT_EQ(QApplication::focusWidget(), Find<QWidget>("changePath"));
    const QStringList Expected = {"WatchSub", "UpDown", "text1", "cb1",  "cb2",       "text2",
                                  "cb3",      "text3",  "Debug", "Path", "changePath"};
    QStringList Seen;
    for (int I = 0; I < Expected.size(); ++I) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        Seen << QApplication::focusWidget()->objectName();
    }
    EXPECT_EQ(Seen, Expected);
}

namespace {

// Answers the folder chooser once it opens, listing `Start`: types `Dir`
// as the chooser shows paths and chooses it with Enter, or cancels when
// empty.
void AnswerChooser(const QString& Dir, const std::string& Start)
{
    QTimer::singleShot(0, [Dir, Start] {
        TDirChooser* Dialog = nullptr;
        ASSERT_TRUE(testutil::WaitUntil([&] {
            Dialog = qobject_cast<TDirChooser*>(QApplication::activeModalWidget());
            return Dialog != nullptr;
        }));
        EXPECT_EQ(Dialog->windowTitle(), "Select a directory to spy");
        EXPECT_EQ(Dialog->Directory(), Start);
        if (Dir.isEmpty()) {
            Dialog->reject();
            return;
        }
        // A chooser that refuses the name says so in a message over itself.
        QTimer::singleShot(0, Dialog, [Dialog] {
            auto* Box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!Box)
                return;
            ADD_FAILURE() << "the chooser refused it: " << Box->text().toStdString();
            Box->done(0);
            Dialog->reject();
        });
        auto* Folder = Dialog->findChild<QLineEdit*>("Folder");
        Folder->setText(Dir);
        QTest::keyClick(Folder, Qt::Key_Return);
        if (Dialog->isVisible()) {
            ADD_FAILURE() << "Enter did not choose " << Dir.toStdString();
            Dialog->reject();
        }
    });
}

}  // namespace

TEST_F(AppTest, ChoosingADirectoryStartsWatchingIt)
{
    FTree.Write("chosen/a.txt", "a");
    Start();
    // Right after the start, Enter on the focused "..." opens the chooser.
    ASSERT_EQ(Sentrel->focusWidget(), Find<QWidget>("changePath"));
    const QString Chosen = QString::fromStdString(FTree.Abs("chosen"));
    // Nothing watched yet: at home.
    AnswerChooser(Chosen, FTree.Abs("home"));
    QTest::keyClick(Sentrel->focusWidget(), Qt::Key_Return);

    EXPECT_EQ(Find<QLineEdit>("Path")->text(), Chosen);
    TVoFilesNotifier* W = Sentrel->Notifier();
    EXPECT_EQ(W->PathToSpy(), FTree.Abs("chosen"));
    EXPECT_EQ(W->SpyMode(), smPath);
    EXPECT_EQ(SnapshotOf(*W).Count(), 1);
    // On a first start the path changes before the mode.
    const QStringList Lines = Log();
    const auto PathAt = Lines.indexOf("..........debug : Path changed ! Reload internal list");
    const auto ModeAt = Lines.indexOf("..........debug : Spy mode changed ! reload internal list");
    ASSERT_GE(PathAt, 0);
    EXPECT_GT(ModeAt, PathAt);

    // The same directory again changes and logs nothing.
    const int Count = Lines.size();
    AnswerChooser(Chosen, FTree.Abs("chosen"));
    Sentrel->changePathClick();
    EXPECT_EQ(Log().size(), Count);

    // A cancelled choice keeps it.
    AnswerChooser(QString(), FTree.Abs("chosen"));
    Sentrel->changePathClick();
    EXPECT_EQ(Find<QLineEdit>("Path")->text(), Chosen);
    EXPECT_EQ(W->PathToSpy(), FTree.Abs("chosen"));
    EXPECT_EQ(Log().size(), Count);
}

struct ChosenNameCase {
    const char* Name;
    std::string Bytes;
    bool StoredAsText;  // else as hex(1): bytes, the only form that keeps them
};

inline void PrintTo(const ChosenNameCase& C, std::ostream* Out)
{
    *Out << C.Name;
}

class ChosenName : public AppTest, public ::testing::WithParamInterface<ChosenNameCase> {};

// A directory is watched by its own bytes, from the chooser through the
// settings and back, whatever its name; a UTF-8 path is stored as text.
TEST_P(ChosenName, IsWatchedAndStoredByItsBytes)
{
    const std::string Rel = "parent/" + GetParam().Bytes;
    FTree.Write(Rel + "/a.txt", "a");
    const std::string Path = FTree.Abs(Rel);
    Start();
    AnswerChooser(ShownName(Path), FTree.Abs("home"));
    Sentrel->changePathClick();
    EXPECT_EQ(Find<QLineEdit>("Path")->text(), ShownName(Path));
    EXPECT_EQ(Sentrel->Notifier()->PathToSpy(), Path);
    EXPECT_EQ(SnapshotOf(*Sentrel->Notifier()).Count(), 1);
    ASSERT_TRUE(Sentrel->close());

    const std::string Hive = HiveText().value_or("");
    const std::string Stored = GetParam().StoredAsText ? "\"Dir2Spy\"=\"" + Path + "\"\n" : "\"Dir2Spy\"=hex(1):";
    EXPECT_NE(Hive.find(Stored), std::string::npos) << Hive;
    Start();
    EXPECT_EQ(Find<QLineEdit>("Path")->text(), ShownName(Path));
    EXPECT_EQ(Sentrel->Notifier()->PathToSpy(), Path);
    EXPECT_EQ(SnapshotOf(*Sentrel->Notifier()).Count(), 1);
    EXPECT_TRUE(FErrors.empty());
}

INSTANTIATE_TEST_SUITE_P(Names, ChosenName,
                         ::testing::Values(ChosenNameCase{"Ascii", "plain", true},
                                           ChosenNameCase{"Utf8", "Effac\xc3\xa9", true},
                                           ChosenNameCase{"NotUtf8", "\xff\xfe", false},
                                           ChosenNameCase{"NotUtf8AmongUtf8", "a\xe9" "b \xc3\xa9", false},
                                           ChosenNameCase{"BelowNotUtf8", "\xfe\xff/inner", false}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// Names that are not UTF-8 are listed, entered and chosen by their bytes,
// with the keyboard alone.
TEST(DirChooser, ListsAndChoosesEveryDirectoryByItsBytes)
{
    testutil::TempTree t;
    for (const char* Dir : {"plain", "caf\xe9/inner", "\xff\xfe"})
        t.MakeDir(Dir);
    t.Write("file.txt");
    ASSERT_EQ(::symlink(t.Abs("plain").c_str(), t.Abs("link").c_str()), 0);
    TDirChooser Chooser(nullptr, t.Path());
    Chooser.show();
    auto* Folders = Chooser.findChild<QListWidget*>("Folders");
    auto* Folder = Chooser.findChild<QLineEdit*>("Folder");
    const auto Listed = [&] {
        QStringList Names;
        for (int I = 0; I < Folders->count(); ++I)
            Names << Folders->item(I)->text();
        return Names;
    };
    EXPECT_EQ(Listed(), QStringList({"caf\\xE9", "link", "plain", "\\xFF\\xFE"}));

    // Enter on an entry goes into it; it does not choose.
    Folders->setFocus();
    Folders->setCurrentRow(0);
    QTest::keyClick(Folders, Qt::Key_Return);
    EXPECT_EQ(Chooser.Directory(), t.Abs("caf\xe9"));
    EXPECT_EQ(Folder->text(), ShownName(t.Abs("caf\xe9")));
    EXPECT_EQ(Listed(), QStringList({"inner"}));
    EXPECT_EQ(Chooser.result(), 0);
    Chooser.findChild<QPushButton*>("Up")->click();
    EXPECT_EQ(Chooser.Directory(), t.Path());

    // A path typed as the chooser shows them is chosen with Enter, as is
    // the one listed.
    for (const std::string& Typed : {t.Abs("caf\xe9/inner"), t.Path()}) {
        Chooser.setResult(0);
        Chooser.show();
        Folder->setText(ShownName(Typed));
        QTest::keyClick(Folder, Qt::Key_Return);
        EXPECT_EQ(Chooser.result(), QDialog::Accepted);
        EXPECT_EQ(Chooser.Chosen(), Typed);
        EXPECT_FALSE(Chooser.isVisible());
    }
    // One that is no directory is refused in a message, the chooser kept.
    Chooser.setResult(0);
    Chooser.show();
    Folder->setText(ShownName(t.Abs("file.txt")));
    QTimer Answer;
    QString Told;
    QObject::connect(&Answer, &QTimer::timeout, [&] {
        if (auto* Box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            Told = Box->text();
            Box->accept();
        }
    });
    Answer.start(2);
    QTest::keyClick(Folder, Qt::Key_Return);
    Answer.stop();
    EXPECT_EQ(Told, ShownName(t.Abs("file.txt")) + "\nis not a directory.");
    EXPECT_EQ(Chooser.result(), 0);
    EXPECT_TRUE(Chooser.isVisible());

    // The one picked in the list is chosen.
    Chooser.setResult(0);
    Folder->setText(ShownName(Chooser.Directory()));
    Folders->setCurrentRow(3);
    Chooser.accept();
    EXPECT_EQ(Chooser.Chosen(), t.Abs("\xff\xfe"));
}

// The watched directory, or where it was when it has gone; whatever else
// is given, the top.
TEST(DirChooser, StartsAtTheDirectoryOrTheNearestOfItsParents)
{
    testutil::TempTree t;
    t.MakeDir("a/b");
    const struct {
        std::string Start, Listed;
    } Cases[] = {{t.Abs("a/b"), t.Abs("a/b")},          {t.Abs("a/b/"), t.Abs("a/b")},
                 {t.Abs("a/b/gone"), t.Abs("a/b")},     {t.Abs("a/gone/deeper/still"), t.Abs("a")},
                 {"/", "/"},                            {"relative/path", "/"},
                 {"", "/"}};
    for (const auto& C : Cases) {
        TDirChooser Chooser(nullptr, C.Start);
        EXPECT_EQ(Chooser.Directory(), C.Listed) << C.Start;
    }
}

// The home directory, the XDG user directories and the GTK bookmarks, each
// a click away and kept by its bytes; what is not a directory is left out.
TEST(DirChooser, PlacesAreOneClickAway)
{
    testutil::TempTree t;
    for (const char* Dir : {"home/Documents", "home/Musique \xe9", "marked/caf\xe9", "marked/plain dir"})
        t.MakeDir(Dir);
    const auto Restore = qScopeGuard([Home = qgetenv("HOME"), Config = qgetenv("XDG_CONFIG_HOME")] {
        qputenv("HOME", Home);
        if (Config.isNull())
            qunsetenv("XDG_CONFIG_HOME");
        else
            qputenv("XDG_CONFIG_HOME", Config);
    });
    qputenv("HOME", t.Abs("home").c_str());
    qputenv("XDG_CONFIG_HOME", t.Abs("config").c_str());
    t.Write("config/user-dirs.dirs", "# written by xdg-user-dirs-update\n"
                                     "XDG_DESKTOP_DIR=\"$HOME/\"\n"
                                     "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n"
                                     "XDG_MUSIC_DIR=\"$HOME/Musique \xe9\"\n"
                                     "XDG_VIDEOS_DIR=\"$HOME/Missing\"\n");
    t.Write("config/gtk-3.0/bookmarks", "file://" + t.Abs("marked/caf%E9") + " Caf\xe9\n"
                                        "file://" + t.Abs("marked/plain%20dir") + "\n"
                                        "sftp://host/srv\n"
                                        "file://" + t.Abs("marked/none") + " Gone\n");
    const std::vector<std::pair<std::string, std::string>> Expected = {
        {"Home", t.Abs("home")},
        {"Documents", t.Abs("home/Documents")},
        {"Musique \xe9", t.Abs("home/Musique \xe9")},
        {"Caf\xe9", t.Abs("marked/caf\xe9")},
        {"plain dir", t.Abs("marked/plain dir")},
        {"File system", "/"}};
    std::vector<std::pair<std::string, std::string>> Places;
    for (const TPlace& Place : UserPlaces())
        Places.emplace_back(Place.Label, Place.Path);
    EXPECT_EQ(Places, Expected);

    TDirChooser Chooser(nullptr, "/");
    Chooser.show();
    auto* List = Chooser.findChild<QListWidget*>("Places");
    ASSERT_EQ(List->count(), int(Expected.size()));
    EXPECT_EQ(List->item(3)->text(), "Caf\\xE9");
    for (const int Row : {3, 0, 1}) {
        const QRect Item = List->visualItemRect(List->item(Row));
        QTest::mouseClick(List->viewport(), Qt::LeftButton, {}, Item.center());
        EXPECT_EQ(Chooser.Directory(), Expected[Row].second) << Row;
    }
    // Enter on a place goes there too.
    List->setFocus();
    List->setCurrentRow(4);
    QTest::keyClick(List, Qt::Key_Return);
    EXPECT_EQ(Chooser.Directory(), t.Abs("marked/plain dir"));
    EXPECT_EQ(Chooser.result(), 0);
}

TEST_F(AppTest, TheSubTreeBoxSetsTheWatcher)
{
    Start();
    auto* Box = Find<QCheckBox>("WatchSub");
    QTest::mouseClick(Box, Qt::LeftButton);
    EXPECT_TRUE(Sentrel->Notifier()->WatchSubTree());
    QTest::keyClick(Box, Qt::Key_Space);
    EXPECT_FALSE(Sentrel->Notifier()->WatchSubTree());
}

TEST_F(AppTest, WithoutANotificationAreaMinimisingJustMinimises)
{
    // The offscreen platform has no notification area.
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
    Start();
    Sentrel->showMinimized();
    QCoreApplication::processEvents();
    EXPECT_TRUE(Sentrel->isVisible());
    EXPECT_TRUE(Sentrel->isMinimized());
    EXPECT_FALSE(Sentrel->Tray()->isVisible());
    Sentrel->TrayIconDblClick();
    EXPECT_FALSE(Sentrel->isMinimized());
}

TEST_F(AppTest, TheTrayIconNamesTheProgramAndItsMenuRestoresAndQuits)
{
    FTree.MakeDir("watched");
    Start();
    QSystemTrayIcon* Tray = Sentrel->Tray();
    EXPECT_TRUE(Tray->toolTip().startsWith("Sentrel\n")) << Tray->toolTip().toStdString();
    ASSERT_NE(Tray->contextMenu(), nullptr);
    QStringList Texts;
    for (const QAction* Action : Tray->contextMenu()->actions())
        Texts << Action->text();
    ASSERT_EQ(Texts, QStringList({"Restore", "Options", "Quit"}));
    QAction* Restore = Tray->contextMenu()->actions()[0];
    QAction* Quit = Tray->contextMenu()->actions()[2];

    // As the notification area leaves it: minimised, then hidden.
    Sentrel->showMinimized();
    Sentrel->hide();
    Restore->trigger();
    EXPECT_TRUE(Sentrel->isVisible());
    EXPECT_FALSE(Sentrel->isMinimized());

    // Quit from the tray closes the window as its own close does: the
    // settings are saved.
    Sentrel->Notifier()->setPathToSpy(FTree.Abs("watched"));
    // The tip tells what is watched and how.
    const QString Watching = QString::fromStdString("Sentrel\n" + FTree.Abs("watched") + "\nwatching");
    EXPECT_TRUE(testutil::WaitUntil([&] { return Tray->toolTip() == Watching; })) << Tray->toolTip().toStdString();
    Find<QLineEdit>("text1")->setText("from the tray");
    Sentrel->showMinimized();
    Sentrel->hide();
    Quit->trigger();
    EXPECT_FALSE(Sentrel->isVisible());
    const auto Stored = StoredValues();
    ASSERT_EQ(Stored.size(), 8u);
    EXPECT_EQ(Stored[0], std::make_pair(std::string("Dir2Spy"), FTree.Abs("watched")));
    EXPECT_EQ(Stored[5], std::make_pair(std::string("Text1"), std::string("from the tray")));
    EXPECT_TRUE(FErrors.empty());
}

TEST_F(AppTest, ResourcesAreCompiledIn)
{
    InitResources();
    QFile Wav(":/sentrel/alert.wav");
    ASSERT_TRUE(Wav.open(QIODevice::ReadOnly));
    const QByteArray Bytes = Wav.readAll();
    ASSERT_EQ(Bytes.size(), 34022);
    auto U16 = [&](int At) { return qFromLittleEndian<uint16_t>(Bytes.constData() + At); };
    auto U32 = [&](int At) { return qFromLittleEndian<uint32_t>(Bytes.constData() + At); };
    EXPECT_EQ(Bytes.left(4), "RIFF");
    EXPECT_EQ(Bytes.mid(8, 8), "WAVEfmt ");
    EXPECT_EQ(U16(20), 1);       // PCM
    EXPECT_EQ(U16(22), 1);       // mono
    EXPECT_EQ(U32(24), 22050u);  // samples a second
    EXPECT_EQ(U16(34), 16);      // bits a sample
    EXPECT_EQ(Bytes.mid(36, 4), "data");
    EXPECT_EQ(U32(40), 33978u);
    int Loud = 0;
    for (int At = 44; At < Bytes.size(); At += 2)
        Loud += std::abs(qFromLittleEndian<int16_t>(Bytes.constData() + At)) > 3000;
    EXPECT_GT(Loud, 1000) << "a chime, not silence";

    const struct {
        const char* Path;
        int Size;
        qint64 Bytes;
    } Icons[] = {{":/sentrel/sentrel16.ico", 16, 318}, {":/sentrel/sentrel32.ico", 32, -1}};
    for (const auto& I : Icons) {
        QImage Image(QString::fromLatin1(I.Path));
        EXPECT_EQ(Image.size(), QSize(I.Size, I.Size)) << I.Path;
        if (I.Bytes >= 0) {
            EXPECT_EQ(QFile(QString::fromLatin1(I.Path)).size(), I.Bytes);
        }
    }
}

TEST_F(AppTest, ScreenshotsOfBothWindows)
{
    FTree.MakeDir("watched");
    WriteSettings("\"Dir2Spy\"=\"" + FTree.Abs("watched") + "\"\n\"ckNewFile\"=dword:00000001\n"
                  "\"ckFileChanged\"=dword:00000001\n\"Text1\"=\"There are new files in the specified directory...\"\n"
                  "\"Text2\"=\"Some files have been deleted...\"\n\"Text3\"=\"Some files have been changed...\"");
    Start();
    Notify(FTree.Abs("watched/report.txt"), neDeleted);
    const QString Dir = qEnvironmentVariable("SENTREL_BUILD_DIR", QDir::tempPath());
    const QImage Main = Sentrel->grab().toImage();
    EXPECT_TRUE(Main.save(Dir + "/app-offscreen-main.png"));
    // The outer panel's face shows its colour (R 0, G 128, B 255).
    EXPECT_EQ(Main.pixelColor(6, 150), QColor(0, 128, 255));

    AlertBox->Texte()->setText("There are new files in the specified directory...");
    AlertBox->show();
    EXPECT_TRUE(AlertBox->grab().toImage().save(Dir + "/app-offscreen-alert.png"));
    AlertBox->hide();
}
