// The log as the user reads it: its choices (debug lines, readable
// colours) kept with the settings, the contrast of every line, and the
// window's context menu that holds the tray menu's items.

#include "appfixture.h"
#include "contrast.h"

#include <algorithm>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QImage>
#include <QMenu>
#include <QSystemTrayIcon>


namespace {

// The actions of the log's own context menu, read while it is open.
QStringList LogMenuItems(TLogList* Log)
{
    QStringList Items;
    QTimer::singleShot(0, [&] {
        ASSERT_TRUE(testutil::WaitUntil([] { return QApplication::activePopupWidget() != nullptr; }));
        QWidget* Menu = QApplication::activePopupWidget();
        for (const QAction* Action : Menu->actions())
            Items << (Action->isSeparator() ? QStringLiteral("-")
                                            : Action->text() + (Action->isChecked() ? QStringLiteral(" [x]") : QString()));
        Menu->close();
    });
    QContextMenuEvent Key(QContextMenuEvent::Keyboard, QPoint(5, 5), Log->mapToGlobal(QPoint(5, 5)));
    QCoreApplication::sendEvent(Log, &Key);
    return Items;
}

QAction* Choice(const QStringList& Path, QMenu* Menu)
{
    for (QAction* Action : Menu->actions())
        if (Action->objectName() == Path.front() || Action->text() == Path.front())
            return Path.size() == 1 ? Action : Choice(Path.mid(1), Action->menu());
    return nullptr;
}

}  // namespace

// Off, the watcher's traces are not logged; the files and the messages are.
// Both choices are in the log's menu and come back at the next start.
TEST_F(AppTest, TheLogsChoicesAreInItsMenuAndKept)
{
    FTree.MakeDir("watched");
    WriteSettings("\"Dir2Spy\"=\"" + FTree.Abs("watched") + "\"");
    Start();
    auto* List = Find<TLogList>("Debug");
    EXPECT_EQ(LogMenuItems(List),
              QStringList({"&Copy", "Select &all", "-", "Show debug lines [x]", "Readable colours",
                           "Only real content changes"}));
    EXPECT_TRUE(List->IsTrace(0)) << List->Line(0).toStdString();

    Choice({"ShowDebugLines"}, Sentrel->WindowMenu())->trigger();
    EXPECT_FALSE(Sentrel->ShowDebugLines());
    const int Before = List->Count();
    Sentrel->WatchSubClick();  // a re-aim: traces, had they been asked for
    ASSERT_TRUE(testutil::WaitUntil([&] { return !Sentrel->Notifier()->Working(); }));
    Notify("/x/a", neNew);
    Notify("/x/b", TVoNotifierExplain(9));
    Sentrel->Tell("Sentrel", "a message");
    EXPECT_EQ(Log().mid(Before), QStringList({"Nouveau fichier : /x/a", "a message"}));
    for (int Row = Before; Row < List->Count(); ++Row)
        EXPECT_FALSE(List->IsTrace(Row));

    Choice({"ReadableColours"}, Sentrel->WindowMenu())->trigger();
    ASSERT_TRUE(Sentrel->close());
    const auto Stored = StoredValues();
    ASSERT_EQ(Stored.size(), 10u);
    EXPECT_EQ(Stored[8], std::make_pair(std::string("ShowDebugLines"), std::string("0")));
    EXPECT_EQ(Stored[9], std::make_pair(std::string("ReadableColours"), std::string("1")));

    Sentrel.reset();
    Start();
    EXPECT_FALSE(Sentrel->ShowDebugLines());
    EXPECT_TRUE(Sentrel->ReadableColours());
    EXPECT_EQ(LogMenuItems(Find<TLogList>("Debug")),
              QStringList({"&Copy", "Select &all", "-", "Show debug lines", "Readable colours [x]",
                           "Only real content changes"}));
    EXPECT_TRUE(Log().filter("debug").isEmpty()) << Log().join('\n').toStdString();
}

// "Only real content changes": kept with the settings; on, a file touched
// is not logged but one whose bytes changed is; off again, a touch is.
TEST_F(AppTest, OnlyRealContentChangesIsKeptAndQuietsATouch)
{
    FTree.Write("watched/a.txt", "abc");
    FTree.Write("watched/b.txt", "xyz");
    WriteSettings("\"Dir2Spy\"=\"" + FTree.Abs("watched") + "\"");
    Start();
    EXPECT_FALSE(Sentrel->OnlyContentChanges());
    Choice({"OnlyContentChanges"}, Sentrel->WindowMenu())->trigger();
    EXPECT_TRUE(Sentrel->OnlyContentChanges());
    ASSERT_TRUE(Sentrel->close());
    const auto Stored = StoredValues();
    EXPECT_NE(std::find(Stored.begin(), Stored.end(), std::make_pair(std::string("OnlyContentChanges"), std::string("1"))),
              Stored.end());

    Sentrel.reset();
    Start();
    ASSERT_TRUE(Sentrel->OnlyContentChanges());
    EXPECT_TRUE(Choice({"OnlyContentChanges"}, Sentrel->WindowMenu())->isChecked());
    TVoFilesNotifier* Watcher = Sentrel->Notifier();
    Watcher->setRefreshFrequency(50);
    auto idle = [&] { return testutil::WaitUntil([&] { return !Watcher->Working() && !Watcher->Pending(); }); };
    int Touches = 0;
    auto touch = [&](const std::string& Rel) {
        const timespec Later[2] = {{0, UTIME_NOW}, {std::time(nullptr) + 10 * ++Touches, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, FTree.Abs(Rel).c_str(), Later, 0), 0);
    };
    auto changed = [&](const std::string& Rel) {
        return Log().contains(QStringLiteral("Fichier modifié : ") + QString::fromStdString(FTree.Abs(Rel)));
    };
    ASSERT_TRUE(idle());
    touch("watched/a.txt");
    FTree.Write("watched/b.txt", "xyZ");
    ASSERT_TRUE(testutil::WaitUntil([&] { return changed("watched/b.txt"); })) << Log().join('\n').toStdString();
    EXPECT_FALSE(changed("watched/a.txt")) << "touched, the same bytes";

    Choice({"OnlyContentChanges"}, Sentrel->WindowMenu())->trigger();
    EXPECT_FALSE(Sentrel->OnlyContentChanges());
    ASSERT_TRUE(idle());
    touch("watched/a.txt");
    EXPECT_TRUE(testutil::WaitUntil([&] { return changed("watched/a.txt"); })) << Log().join('\n').toStdString();
}

// The form's own colours are the program's look (2:1); the readable ones
// give every line 7:1 at least, selected or not, and a file line stands
// out from a trace line in both.
TEST_F(AppTest, ReadableColoursGiveEveryLineSevenToOne)
{
    Start();
    for (const char* Box : {"cb1", "cb2", "cb3"})
        Find<QCheckBox>(Box)->setChecked(false);
    auto* List = Find<TLogList>("Debug");
    Notify("/x/a file", neNew);
    List->AddLine("..........debug : a trace", true);
    Notify("/x/another", neChanged);
    List->AddLine("..........debug : the selected trace", true);
    List->setFocus();
    const auto Lowest = [&](int Selected) {
        List->setCurrentRow(Selected);
        QApplication::processEvents();
        const QImage Image = List->viewport()->grab().toImage();
        double Low = 100;
        for (int Row = List->TopRow(); Row < List->Count(); ++Row) {
            const QRect Rect = List->RowRect(Row).intersected(Image.rect());
            if (!Rect.isEmpty())
                Low = std::min(Low, testutil::TextContrast(Image, Rect));
        }
        return Low;
    };
    EXPECT_LT(Lowest(List->Count() - 1), 7) << "the program's look";
    Sentrel->SetReadableColours(true);
    for (const int Selected : {List->Count() - 1, List->Count() - 2})
        EXPECT_GE(Lowest(Selected), 7) << "the selected row " << Selected;
    const int File = List->Count() - 2, Trace = List->Count() - 1;
    EXPECT_NE(List->RowFont(File).bold(), List->RowFont(Trace).bold());
    for (const bool Selected : {false, true})
        EXPECT_NE(List->RowTextColor(File, Selected), List->RowTextColor(Trace, Selected));
    Sentrel->SetReadableColours(false);
    EXPECT_EQ(List->palette().color(QPalette::Text), QColor(Qt::black));
}

// Every item of the tray menu, the very same actions, and the log's
// choices; opened by a right click on a panel or the Menu key.
TEST_F(AppTest, TheWindowsMenuHoldsEveryItemOfTheTrayMenu)
{
    Start();
    QMenu* Window = Sentrel->WindowMenu();
    QMenu* Tray = Sentrel->Tray()->contextMenu();
    const QList<QAction*> Items = Window->actions();
    for (QAction* Action : Tray->actions())
        EXPECT_TRUE(Items.contains(Action)) << Action->text().toStdString();
    QStringList Texts;
    for (const QAction* Action : Items)
        Texts << (Action->isSeparator() ? QStringLiteral("-") : Action->text());
    EXPECT_EQ(Texts, QStringList({"Restore", "Options", "Quit", "-", "Show debug lines", "Readable colours",
                                  "Only real content changes"}));
    EXPECT_EQ(Choice({"Options", "Start at login"}, Window), Choice({"Options", "Start at login"}, Tray));

    for (const char* Panel : {"VoPanel1", "VoPanel2", "Label1"}) {
        QWidget* Under = Find<QWidget>(Panel);
        QContextMenuEvent Click(QContextMenuEvent::Mouse, QPoint(3, 3), Under->mapToGlobal(QPoint(3, 3)));
        QApplication::sendEvent(Under, &Click);
        EXPECT_TRUE(Window->isVisible()) << Panel;
        Window->close();
    }
    // The Menu key, as the platform turns it into an event for the focused
    // control ("...").
    QWidget* Focused = Sentrel->focusWidget();
    QContextMenuEvent Key(QContextMenuEvent::Keyboard, Focused->rect().center(),
                          Focused->mapToGlobal(Focused->rect().center()));
    QApplication::sendEvent(Focused, &Key);
    EXPECT_TRUE(Window->isVisible()) << "the Menu key";
    Window->close();
}
