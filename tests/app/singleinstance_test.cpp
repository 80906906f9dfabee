// One program per user and settings directory: the second start reaches
// the first through a real lock file and local socket.

#include "app/singleinstance.h"

#include "testutil.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QSignalSpy>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace {

using TClaim = TSingleInstance::TClaim;

class SingleInstance : public ::testing::Test {
protected:
    QString Runtime() const { return QString::fromStdString(FTree.Abs("run")); }
    void SetUp() override { FTree.MakeDir("run"); }
    testutil::TempTree FTree;
};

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
    {
        TSingleInstance Gone(Runtime(), FTree.Abs("settings"));
        ASSERT_EQ(Gone.Claim(), TClaim::First);
    }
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

TEST_F(SingleInstance, WithoutARuntimeDirectoryItRunsUnguardedAndSaysWhy)
{
    TSingleInstance NoDir(QString(), FTree.Abs("settings"));
    EXPECT_EQ(NoDir.Claim(), TClaim::Unguarded);
    EXPECT_NE(NoDir.Error().find("runtime directory"), std::string::npos);
    TSingleInstance Missing(Runtime() + "/missing", FTree.Abs("settings"));
    EXPECT_EQ(Missing.Claim(), TClaim::Unguarded);
    EXPECT_NE(Missing.Error().find(FTree.Abs("run/missing/sentrel-")), std::string::npos) << Missing.Error();
    EXPECT_NE(Missing.Error().find("No such file or directory"), std::string::npos) << Missing.Error();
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
