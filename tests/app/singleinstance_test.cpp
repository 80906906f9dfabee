// One program per user and settings directory: the second start reaches
// the first through a real lock file and local socket, in a place of the
// user's alone.

#include "app/singleinstance.h"

#include "testutil.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>

namespace {

using TClaim = TSingleInstance::TClaim;

// Sets environment variables for one test and puts back what was there.
class TEnvironment {
public:
    TEnvironment() = default;
    TEnvironment(const TEnvironment&) = delete;
    TEnvironment& operator=(const TEnvironment&) = delete;
    ~TEnvironment()
    {
        for (const auto& [Name, Old] : FOld)
            Old ? qputenv(Name.c_str(), *Old) : qunsetenv(Name.c_str());
    }
    void Set(const char* Name, const std::string& Value)
    {
        Keep(Name);
        qputenv(Name, QByteArray::fromStdString(Value));
    }
    void Unset(const char* Name)
    {
        Keep(Name);
        qunsetenv(Name);
    }

private:
    void Keep(const char* Name)
    {
        if (!FOld.count(Name))
            FOld[Name] = qEnvironmentVariableIsSet(Name) ? std::optional(qgetenv(Name)) : std::nullopt;
    }
    std::map<std::string, std::optional<QByteArray>> FOld;
};

// Making a directory another user's takes root.
constexpr uid_t OtherUser = 65534;

class SingleInstance : public ::testing::Test {
protected:
    QString Runtime() const { return QString::fromStdString(FTree.Abs("run")); }
    QString State() const { return QString::fromStdString(FTree.Abs("state/sentrel")); }
    void SetUp() override
    {
        // The runtime directory as a session makes it.
        FTree.MakeDir("run");
        ::chmod(FTree.Abs("run").c_str(), 0700);
        FTree.MakeDir("home");
        FTree.MakeDir("tmp");
        FEnv.Set("HOME", FTree.Abs("home"));
        FEnv.Set("XDG_STATE_HOME", FTree.Abs("state"));
        // Where Qt's own fallback for a missing runtime directory goes.
        FEnv.Set("TMPDIR", FTree.Abs("tmp"));
        FEnv.Unset("XDG_RUNTIME_DIR");
    }
    testutil::TempTree FTree;
    TEnvironment FEnv;
};

const char* const SecondStartVariable = "SENTREL_TEST_SECOND_START";

// A start in a process of its own, on the settings in `SettingsDir`, in
// this environment; says how its claim went.
std::string SecondStart(const std::string& SettingsDir)
{
    QProcess Child;
    Child.setProgram(QCoreApplication::applicationFilePath());
    Child.setArguments({QStringLiteral("--gtest_filter=SingleInstanceChild.SecondStart")});
    QProcessEnvironment Environment = QProcessEnvironment::systemEnvironment();
    Environment.insert(SecondStartVariable, QString::fromStdString(SettingsDir));
    Child.setProcessEnvironment(Environment);
    Child.start();
    if (!Child.waitForStarted(10000))
        return "not started: " + Child.errorString().toStdString();
    if (!testutil::WaitUntil([&] { return Child.state() == QProcess::NotRunning; })) {
        Child.kill();
        Child.waitForFinished();
        return "did not end";
    }
    const QByteArray Out = Child.readAllStandardOutput();
    const qsizetype At = Out.indexOf("claim: ");
    return At < 0 ? "no claim in: " + Out.toStdString() : Out.mid(At + 7, Out.indexOf('\n', At) - At - 7).toStdString();
}

const char* ClaimName(TClaim Claim)
{
    switch (Claim) {
    case TClaim::First:
        return "first";
    case TClaim::HandedOver:
        return "handed over";
    case TClaim::NoAnswer:
        return "no answer";
    case TClaim::Unguarded:
        return "unguarded";
    }
    return "?";
}

// What a holder that was killed leaves: a socket file no one listens on.
void LeaveStaleSocket(const QString& Path)
{
    const int Fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(Fd, 0);
    sockaddr_un Address{};
    Address.sun_family = AF_UNIX;
    const QByteArray Bytes = QFile::encodeName(Path);
    ASSERT_LT(size_t(Bytes.size()), sizeof Address.sun_path);
    std::memcpy(Address.sun_path, Bytes.constData(), Bytes.size());
    ASSERT_EQ(::bind(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof Address), 0) << std::strerror(errno);
    ::close(Fd);
}

}  // namespace

TEST_F(SingleInstance, ASecondStartRaisesTheFirstAndLeaves)
{
    TSingleInstance First(Runtime(), FTree.Abs("settings"));
    ASSERT_EQ(First.Claim(), TClaim::First) << First.Error();
    QSignalSpy Raised(&First, &TSingleInstance::RaiseAsked);

    for (int Start = 1; Start <= 2; ++Start) {
        TSingleInstance Second(Runtime(), FTree.Abs("settings"));
        EXPECT_EQ(Second.Claim(), TClaim::HandedOver) << Second.Error();
        EXPECT_TRUE(testutil::WaitUntil([&] { return Raised.count() == Start; }));
    }
    // The socket and its lock are the user's alone.
    EXPECT_TRUE(First.SocketPath().startsWith(Runtime() + "/sentrel-" + QString::number(::getuid()) + "-"));
    EXPECT_EQ(QFile::permissions(First.SocketPath() + ".lock") & (QFile::ReadGroup | QFile::ReadOther), 0);
}

TEST_F(SingleInstance, EachSettingsDirectoryHasItsOwn)
{
    TSingleInstance First(Runtime(), FTree.Abs("settings"));
    TSingleInstance Other(Runtime(), FTree.Abs("other"));
    EXPECT_EQ(First.Claim(), TClaim::First);
    EXPECT_EQ(Other.Claim(), TClaim::First);
    // The same directory by another name is the same.
    FTree.MakeDir("settings");
    TSingleInstance Again(Runtime(), FTree.Abs("settings/../settings/"));
    TSingleInstance Canonical(Runtime(), FTree.Abs("settings"));
    EXPECT_EQ(Again.SocketPath(), Canonical.SocketPath());
}

TEST_F(SingleInstance, ThePlaceOfOneThatEndedOrDiedIsTaken)
{
    QString GoneSocket;
    {
        TSingleInstance Gone(Runtime(), FTree.Abs("settings"));
        ASSERT_EQ(Gone.Claim(), TClaim::First);
        GoneSocket = Gone.SocketPath();
        ASSERT_TRUE(QFileInfo::exists(GoneSocket));
    }
    // One that ended takes its socket with it.
    EXPECT_FALSE(QFileInfo::exists(GoneSocket));
    TSingleInstance Next(Runtime(), FTree.Abs("settings"));
    EXPECT_EQ(Next.Claim(), TClaim::First) << Next.Error();

    TSingleInstance Died(Runtime(), FTree.Abs("died"));
    QFile::remove(Died.SocketPath());
    LeaveStaleSocket(Died.SocketPath());
    EXPECT_EQ(Died.Claim(), TClaim::First) << Died.Error();
    TSingleInstance Second(Runtime(), FTree.Abs("died"));
    QSignalSpy Raised(&Died, &TSingleInstance::RaiseAsked);
    EXPECT_EQ(Second.Claim(), TClaim::HandedOver);
    EXPECT_TRUE(testutil::WaitUntil([&] { return Raised.count() == 1; }));
}

// The place's owner and rights are checked, not trusted: one that others
// may use is told, naming it and why, and the program runs unguarded.
TEST_F(SingleInstance, APlaceOthersMayUseIsRefusedAndSaysWhy)
{
    struct TCase {
        const char* Name;
        const char* Dir;
        std::function<void(const std::string&)> Arrange;
        const char* Cause;
        bool NeedsRoot = false;
    };
    const TCase Cases[] = {
        {"another user's", "run/theirs",
         [](const std::string& Path) {
             ::mkdir(Path.c_str(), 0700);
             ASSERT_EQ(::chown(Path.c_str(), OtherUser, OtherUser), 0) << std::strerror(errno);
         },
         "belongs to uid 65534", true},
        {"open to the group", "run/group", [](const std::string& Path) { ::mkdir(Path.c_str(), 0750); },
         "(mode 0750)"},
        {"open to all", "run/all",
         [](const std::string& Path) {
             ::mkdir(Path.c_str(), 0700);
             ::chmod(Path.c_str(), 0777);
         },
         "(mode 0777)"},
        {"a symbolic link", "run/link",
         [this](const std::string& Path) { ASSERT_EQ(::symlink(FTree.Abs("run").c_str(), Path.c_str()), 0); },
         "is a symbolic link"},
        {"a file", "run/file", [this](const std::string&) { FTree.Write("run/file"); }, "Not a directory"},
        {"below a file", "run/file2/sub", [this](const std::string&) { FTree.Write("run/file2"); },
         "Not a directory"},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        if (Case.NeedsRoot && ::getuid() != 0)
            continue;
        const std::string Path = FTree.Abs(Case.Dir);
        Case.Arrange(Path);
        TSingleInstance Refused(QString::fromStdString(Path), FTree.Abs("settings"));
        EXPECT_EQ(Refused.Claim(), TClaim::Unguarded);
        EXPECT_NE(Refused.Error().find(Path), std::string::npos) << Refused.Error();
        EXPECT_NE(Refused.Error().find(Case.Cause), std::string::npos) << Refused.Error();
        EXPECT_FALSE(QFileInfo::exists(Refused.SocketPath() + ".lock"));
    }
    TSingleInstance NoDir(QString(), FTree.Abs("settings"));
    EXPECT_EQ(NoDir.Claim(), TClaim::Unguarded);
    EXPECT_NE(NoDir.Error().find("no directory"), std::string::npos) << NoDir.Error();

    // One that is missing is made, the user's alone.
    TSingleInstance Made(Runtime() + "/made/deeper", FTree.Abs("settings"));
    EXPECT_EQ(Made.Claim(), TClaim::First) << Made.Error();
    for (const char* Dir : {"run/made", "run/made/deeper"}) {
        struct stat Status {};
        ASSERT_EQ(::stat(FTree.Abs(Dir).c_str(), &Status), 0) << Dir;
        EXPECT_EQ(Status.st_mode & 0777, 0700u) << Dir;
    }
}

// $XDG_RUNTIME_DIR when the session made it the user's alone; otherwise the
// state directory, never Qt's fallback in /tmp that anyone may make first.
TEST_F(SingleInstance, TheDefaultPlaceIsTheUsersAlone)
{
    struct TCase {
        const char* Name;
        std::function<void()> Arrange;
        QString Expected;
        bool NeedsRoot = false;
    };
    const QString HomeState = QString::fromStdString(FTree.Abs("home/.local/state/sentrel"));
    const TCase Cases[] = {
        {"a private runtime directory", [&] { FEnv.Set("XDG_RUNTIME_DIR", FTree.Abs("run")); }, Runtime()},
        {"the same with a slash", [&] { FEnv.Set("XDG_RUNTIME_DIR", FTree.Abs("run") + "/"); }, Runtime()},
        {"none", [] {}, State()},
        {"a missing one", [&] { FEnv.Set("XDG_RUNTIME_DIR", FTree.Abs("missing")); }, State()},
        {"a relative one", [&] { FEnv.Set("XDG_RUNTIME_DIR", "run"); }, State()},
        {"one others may enter",
         [&] {
             FTree.MakeDir("open");
             ::chmod(FTree.Abs("open").c_str(), 0755);
             FEnv.Set("XDG_RUNTIME_DIR", FTree.Abs("open"));
         },
         State()},
        {"a symbolic link to a private one",
         [&] {
             ::symlink(FTree.Abs("run").c_str(), FTree.Abs("link").c_str());
             FEnv.Set("XDG_RUNTIME_DIR", FTree.Abs("link"));
         },
         State()},
        {"another user's",
         [&] {
             FTree.MakeDir("theirs");
             ::chmod(FTree.Abs("theirs").c_str(), 0700);
             ASSERT_EQ(::chown(FTree.Abs("theirs").c_str(), OtherUser, OtherUser), 0);
             FEnv.Set("XDG_RUNTIME_DIR", FTree.Abs("theirs"));
         },
         State(), true},
        {"none and a relative state home", [&] { FEnv.Set("XDG_STATE_HOME", "state"); }, HomeState},
        {"none and no state home", [&] { FEnv.Unset("XDG_STATE_HOME"); }, HomeState},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        if (Case.NeedsRoot && ::getuid() != 0)
            continue;
        TEnvironment Restore;
        Restore.Unset("XDG_RUNTIME_DIR");
        Restore.Set("XDG_STATE_HOME", FTree.Abs("state"));
        Case.Arrange();
        EXPECT_EQ(TSingleInstance::DefaultDir(), Case.Expected);
    }
}

// With no $XDG_RUNTIME_DIR, Qt would use /tmp/runtime-USER, which another
// user can make first (Qt then refuses it) or remove again: neither may let
// a second program run beside the first.
TEST_F(SingleInstance, AnotherUsersTmpDirectoryLetsNoSecondRun)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "making a directory of another user takes root";
    const std::string Squatted = std::string("tmp/runtime-") + ::getpwuid(::getuid())->pw_name;
    FTree.MakeDir(Squatted);
    ASSERT_EQ(::chown(FTree.Abs(Squatted).c_str(), OtherUser, OtherUser), 0) << std::strerror(errno);
    ASSERT_EQ(::chmod(FTree.Abs(Squatted).c_str(), 0777), 0);

    TSingleInstance First(TSingleInstance::DefaultDir(), FTree.Abs("settings"));
    ASSERT_EQ(First.Claim(), TClaim::First) << First.Error();
    QSignalSpy Raised(&First, &TSingleInstance::RaiseAsked);
    EXPECT_EQ(SecondStart(FTree.Abs("settings")), ClaimName(TClaim::HandedOver));
    EXPECT_TRUE(testutil::WaitUntil([&] { return Raised.count() == 1; }));

    // Gone again, Qt would take the place for this user.
    FTree.Remove(Squatted);
    EXPECT_EQ(SecondStart(FTree.Abs("settings")), ClaimName(TClaim::HandedOver));
    EXPECT_TRUE(testutil::WaitUntil([&] { return Raised.count() == 2; }));
    EXPECT_TRUE(First.SocketPath().startsWith(State() + "/sentrel-")) << First.SocketPath().toStdString();
}

// A socket's path has room for 107 bytes; a deep home is no reason for a
// second start not to find the first.
TEST_F(SingleInstance, ADeepPlaceStillHasItsSocket)
{
    const std::string Rel = "run/" + std::string(60, 'd') + "/" + std::string(60, 'e');
    const std::string Deep = FTree.Abs(Rel);
    ASSERT_GT(Deep.size(), sizeof(sockaddr_un::sun_path));
    FTree.MakeDir(Rel);
    ::chmod(Deep.c_str(), 0700);
    TSingleInstance First(QString::fromStdString(Deep), FTree.Abs("settings"));
    ASSERT_EQ(First.Claim(), TClaim::First) << First.Error();
    QSignalSpy Raised(&First, &TSingleInstance::RaiseAsked);
    TSingleInstance Second(QString::fromStdString(Deep), FTree.Abs("settings"));
    EXPECT_EQ(Second.Claim(), TClaim::HandedOver) << Second.Error();
    EXPECT_TRUE(testutil::WaitUntil([&] { return Raised.count() == 1; }));
    EXPECT_TRUE(QFileInfo(First.SocketPath()).exists());
}

// A holder that keeps the lock but never listens is not waited for forever.
TEST_F(SingleInstance, AHolderThatDoesNotAnswerIsAnError)
{
    TSingleInstance Probe(Runtime(), FTree.Abs("settings"));
    const QByteArray Lock = QFile::encodeName(Probe.SocketPath() + ".lock");
    const int Fd = ::open(Lock.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(Fd, 0);
    ASSERT_EQ(::flock(Fd, LOCK_EX), 0);
    EXPECT_EQ(Probe.Claim(), TClaim::NoAnswer);
    EXPECT_NE(Probe.Error().find(Lock.toStdString()), std::string::npos) << Probe.Error();
    ::close(Fd);
}

// The second start of AnotherUsersTmpDirectoryLetsNoSecondRun, in its own
// process; nothing to do when run alone.
TEST(SingleInstanceChild, SecondStart)
{
    const QByteArray SettingsDir = qgetenv(SecondStartVariable);
    if (SettingsDir.isEmpty())
        GTEST_SKIP() << "the second start of another test";
    TSingleInstance Second(TSingleInstance::DefaultDir(), SettingsDir.toStdString());
    const TClaim Claim = Second.Claim();
    std::printf("claim: %s\n%s\n", ClaimName(Claim), Second.Error().c_str());
    std::fflush(stdout);
}
