// The main window as the user meets it: its frame, keyboard order, the
// directory chooser, the sub-tree box and the notification area.

#include "appfixture.h"

#include "app/dirchooser.h"
#include "app/filename.h"
#include "app/resources.h"

#include <QApplication>
#include <QFile>
#include <QListWidget>
#include <QPushButton>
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

// Answers the folder chooser once it opens: types `Dir` as the chooser
// shows paths and chooses it, or cancels when empty.
void AnswerChooser(const QString& Dir)
{
    QTimer::singleShot(0, [Dir] {
        TDirChooser* Dialog = nullptr;
        ASSERT_TRUE(testutil::WaitUntil([&] {
            Dialog = qobject_cast<TDirChooser*>(QApplication::activeModalWidget());
            return Dialog != nullptr;
        }));
        EXPECT_EQ(Dialog->windowTitle(), "Select a directory to spy");
        // At the top of the file system, whatever the working directory.
        EXPECT_EQ(Dialog->Directory(), "/");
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
        Dialog->findChild<QLineEdit*>("Folder")->setText(Dir);
        Dialog->accept();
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
    AnswerChooser(Chosen);
    QTest::keyClick(Sentrel->focusWidget(), Qt::Key_Return);

    EXPECT_EQ(Find<QLineEdit>("Path")->text(), Chosen);
    TVoFilesNotifier* W = Sentrel->Notifier();
    EXPECT_EQ(W->PathToSpy(), FTree.Abs("chosen"));
    EXPECT_EQ(W->SpyMode(), smPath);
    EXPECT_EQ(W->Snapshot().Count(), 1);
    // On a first start the path changes before the mode.
    const QStringList Lines = Log();
    const auto PathAt = Lines.indexOf("..........debug : Path changed ! Reload internal list");
    const auto ModeAt = Lines.indexOf("..........debug : Spy mode changed ! reload internal list");
    ASSERT_GE(PathAt, 0);
    EXPECT_GT(ModeAt, PathAt);

    // The same directory again changes and logs nothing.
    const int Count = Lines.size();
    AnswerChooser(Chosen);
    Sentrel->changePathClick();
    EXPECT_EQ(Log().size(), Count);

    // A cancelled choice keeps it.
    AnswerChooser(QString());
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
    AnswerChooser(ShownName(Path));
    Sentrel->changePathClick();
    EXPECT_EQ(Find<QLineEdit>("Path")->text(), ShownName(Path));
    EXPECT_EQ(Sentrel->Notifier()->PathToSpy(), Path);
    EXPECT_EQ(Sentrel->Notifier()->Snapshot().Count(), 1);
    ASSERT_TRUE(Sentrel->close());

    const std::string Hive = HiveText().value_or("");
    const std::string Stored = GetParam().StoredAsText ? "\"Dir2Spy\"=\"" + Path + "\"\n" : "\"Dir2Spy\"=hex(1):";
    EXPECT_NE(Hive.find(Stored), std::string::npos) << Hive;
    Start();
    EXPECT_EQ(Find<QLineEdit>("Path")->text(), ShownName(Path));
    EXPECT_EQ(Sentrel->Notifier()->PathToSpy(), Path);
    EXPECT_EQ(Sentrel->Notifier()->Snapshot().Count(), 1);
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

    // A path typed as the chooser shows them.
    Folder->setText(ShownName(t.Abs("caf\xe9/inner")));
    QTest::keyClick(Folder, Qt::Key_Return);
    EXPECT_EQ(Chooser.Directory(), t.Abs("caf\xe9/inner"));
    Folder->setText(ShownName(t.Path()));
    QTest::keyClick(Folder, Qt::Key_Return);
    EXPECT_EQ(Chooser.result(), 0);
    QTest::keyClick(Folder, Qt::Key_Return);  // the one listed: chosen
    EXPECT_EQ(Chooser.result(), QDialog::Accepted);
    EXPECT_EQ(Chooser.Chosen(), t.Path());

    // The one picked in the list is chosen.
    Chooser.setResult(0);
    Folders->setCurrentRow(3);
    Chooser.accept();
    EXPECT_EQ(Chooser.Chosen(), t.Abs("\xff\xfe"));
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
