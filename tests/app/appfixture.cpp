/*
 * Gives each test a throwaway tree for its registry hive, state and home, and drives the real
 * windows inside it. SetUp points the environment at that tree, so settings a window should start
 * with go into the hive before Start builds it; StoredValues later reads the same file back
 * through the hive parser. Notify hands the main window a watcher event, and an AlertAnswerer,
 * hooked to the alert box, closes the alert from a timer while Notify waits for it to go.
 */
#include "appfixture.h"

#include "testutil.h"

#include "platform/runtime/littleendian.h"
#include "settings/hive.h"

#include <QTest>

#include <fstream>
#include <sstream>

void AppTest::SetUp()
{
    qputenv("SENTREL_REGISTRY_DIR", FTree.Abs("registry").c_str());
    // The state kept between runs, out of the user's home.
    qputenv("XDG_STATE_HOME", FTree.Abs("state").c_str());
    // Nothing of the user's: the chooser's places among them.
    FOldHome = qgetenv("HOME");
    FTree.MakeDir("home");
    qputenv("HOME", FTree.Abs("home").c_str());
    // The reporter captures this fixture, so TearDown has to put the old one back before the
    // fixture is destroyed.
    FOldReporter = platform::SetExceptionReporter(
        [this](QObject*, std::exception_ptr Error) { FErrors.push_back(platform::ExceptionMessage(Error)); });
}

void AppTest::TearDown()
{
    // The main window was given a plain pointer to the alert box, so it goes first. The reporter
    // is restored after both, which lets errors raised while they close still land in FErrors.
    Sentrel.reset();
    AlertBox.reset();
    platform::SetExceptionReporter(FOldReporter);
    qunsetenv("SENTREL_REGISTRY_DIR");
    qunsetenv("XDG_STATE_HOME");
    qputenv("HOME", FOldHome);
}

void AppTest::WriteHive(const std::string& Text) const
{
    FTree.Write("registry/HKEY_LOCAL_MACHINE.reg", Text);
}

void AppTest::WriteSettings(const std::string& Values) const
{
    WriteHive("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Brantiq\\Sentrel]\n" + Values + "\n");
}

std::string ReadFile(const std::string& Path)
{
    std::ifstream In(Path, std::ios::binary);
    std::ostringstream Out;
    Out << In.rdbuf();
    return Out.str();
}

std::optional<std::string> AppTest::HiveText() const
{
    const std::string Path = FTree.Abs("registry/HKEY_LOCAL_MACHINE.reg");
    if (!std::ifstream(Path))
        return std::nullopt;
    return ReadFile(Path);
}

std::vector<std::pair<std::string, std::string>> AppTest::StoredValues() const
{
    settings::HiveKey Root;
    settings::HiveParseError Error;
    std::vector<std::pair<std::string, std::string>> Result;
    // A hive that was never written is parsed as empty text. A parse failure and a missing program
    // key both give an empty list, so the result does not tell them apart.
    if (!settings::ParseHive(HiveText().value_or(""), "HKEY_LOCAL_MACHINE", Root, Error))
        return Result;
    const settings::HiveKey* Key = settings::FindKey(Root, {"Software", "Brantiq", "Sentrel"});
    if (!Key)
        return Result;
    for (const settings::HiveValue& Value : Key->Values) {
        std::string Data = Value.Data;
        // The four bytes 02 00 00 00 come back as "2"; other data loses one ending NUL, if it has
        // one.
        if (Value.Type == REG_DWORD && Data.size() == 4)
            Data = std::to_string(platform::FromLittleEndianBytes<int32_t>(Data));
        else if (!Data.empty() && Data.back() == '\0')
            Data.pop_back();
        Result.emplace_back(Value.Name, Data);
    }
    return Result;
}

void AppTest::Start(bool Show)
{
    Sentrel = std::make_unique<TSentrel>();
    AlertBox = std::make_unique<TAlertBox>();
    Sentrel->SetAlertBox(AlertBox.get());
    if (Show) {
        Sentrel->show();
        // The first scan of the stored directory is the baseline of what
        // the test changes next.
        testutil::WaitUntil([&] { return !Sentrel->Notifier()->Working(); });
    }
}

QStringList AppTest::Log() const
{
    QStringList Lines;
    const auto* Debug = Find<TLogList>("Debug");
    for (int I = 0; I < Debug->Count(); ++I)
        Lines << Debug->Line(I);
    return Lines;
}

void AppTest::Notify(const std::string& FileName, TVoNotifierExplain Reason, bool Answered)
{
    Sentrel->VoFilesNotifierNotifyChange(Sentrel->Notifier(), FileName, 0, 0x20, 0, Reason);
    if (Answered) {
        EXPECT_TRUE(testutil::WaitUntil([&] { return !AlertBox->isVisible() && !Sentrel->AlertLock(); }))
            << "the alert is still up";
    }
}

AlertAnswerer::AlertAnswerer(TAlertBox& Box) : FBox(Box)
{
    FBox.installEventFilter(this);
    FPoll.setInterval(2);
    connect(&FPoll, &QTimer::timeout, this, [this] {
        if (!FBox.isVisible())
            return;
        // Equal counters mean this showing already got its Enter. A second alert makes FShows 2
        // while FAnswered is 1, so it is answered once too.
        if (FAnswered == FShows) {
            // Still up after its answer: do not hang the test.
            if (++FWaited > 500) {
                ++Stuck;
                FBox.done(TAlertBox::mrOk);
            }
            return;
        }
        // Taken before WhileUp and the key press: an alert that either of them opens still counts
        // as unanswered at a later poll.
        FAnswered = FShows;
        FWaited = 0;
        if (WhileUp)
            WhileUp();
        QTest::keyClick(FocusedAtOpen ? FocusedAtOpen : &FBox, Qt::Key_Return);
    });
    FPoll.start();
}

bool AlertAnswerer::eventFilter(QObject* Watched, QEvent* Event)
{
    if (Watched == &FBox && Event->type() == QEvent::Show) {
        ++FShows;
        FocusedAtOpen = FBox.focusWidget();
        Texts << FBox.Texte()->text();
    }
    return QObject::eventFilter(Watched, Event);
}
