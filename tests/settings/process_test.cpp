// Other processes against the same hive: concurrent writers, writers killed
// mid-write, writers without the right or the room to write.

#include "registryfixture.h"

#include "helper/counterpayload.h"
#include "settings/hivefile.h"
#include "settings/voutils.h"

#include <QProcess>
#include <QTemporaryDir>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

namespace {

namespace fs = std::filesystem;

QProcess* StartWriter(QObject* parent, const QStringList& args, std::function<void()> inChild = {},
                      const QString& program = QStringLiteral(SENTREL_REGISTRY_WRITER))
{
    auto* p = new QProcess(parent);
    p->setProgram(program);
    p->setArguments(args);
    if (inChild)
        p->setChildProcessModifier(inChild);
    p->start();
    EXPECT_TRUE(p->waitForStarted(10000)) << p->errorString().toStdString();
    return p;
}

int Finish(QProcess* p)
{
    EXPECT_TRUE(p->waitForFinished(120000));
    return p->exitStatus() == QProcess::NormalExit ? p->exitCode() : -1;
}

class ProcessTest : public RegistryTest {
protected:
    QObject FParent;
};

TEST_F(ProcessTest, TwoWritersAtOnceLoseNothing)
{
    constexpr int PerWriter = 500;
    QProcess* a = StartWriter(&FParent, {"distinct", "a", QString::number(PerWriter)});
    QProcess* b = StartWriter(&FParent, {"distinct", "b", QString::number(PerWriter)});
    EXPECT_EQ(Finish(a), 0) << a->readAllStandardError().toStdString();
    EXPECT_EQ(Finish(b), 0) << b->readAllStandardError().toStdString();

    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey(TestKey, false));
    int present = 0;
    for (const char* prefix : {"a", "b"})
        for (int i = 0; i < PerWriter; ++i)
            if (reg.ValueExists(prefix + std::to_string(i)) && reg.ReadInteger(prefix + std::to_string(i)) == i)
                ++present;
    EXPECT_EQ(present, 2 * PerWriter);
}

TEST_F(ProcessTest, WriterKilledAtRandomMomentsLeavesOldOrNewValue)
{
    constexpr int Kills = 200;
    // Values that no kill may touch.
    for (int i = 0; i < 20; ++i)
        WriteRegistryValue(HKEY_CURRENT_USER, TestKey, "Keep" + std::to_string(i), Variant(int32_t(i)));
    const settings::HiveFile file(RegistryDir(), "HKEY_CURRENT_USER");

    std::mt19937 random(20240605);
    int64_t lastSeen = 0;  // the last number a writer reported as stored
    int killedMidWrite = 0;
    for (int round = 0; round < Kills; ++round) {
        SCOPED_TRACE(round);
        QProcess* writer = StartWriter(&FParent, {"counter"});
        // Let it store a few values (none, at times), then strike at a random
        // point of the next write.
        for (int n = std::uniform_int_distribution<int>(0, 3)(random); n > 0; --n) {
            while (!writer->canReadLine() && writer->waitForReadyRead(10000)) {
            }
            const QByteArray line = writer->readLine();
            if (!line.isEmpty())
                lastSeen = line.trimmed().toLongLong();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 4000)(random)));
        writer->kill();
        writer->waitForFinished(10000);
        while (writer->canReadLine())
            lastSeen = writer->readLine().trimmed().toLongLong();
        delete writer;

        settings::HiveKey hive;
        ASSERT_NO_THROW(hive = file.Load());
        const settings::HiveKey* key = settings::FindKey(hive, {"Software", "Sentrel Test"});
        ASSERT_NE(key, nullptr);
        const settings::HiveValue* counter = key->FindValue(CounterName);
        const int64_t stored = counter ? ParseCounterPayload(counter->Data.substr(0, counter->Data.size() - 1)) : 0;
        // The value being written when the kill came is the old or the new one.
        ASSERT_TRUE(stored == lastSeen || stored == lastSeen + 1) << "stored " << stored << ", last seen " << lastSeen;
        killedMidWrite += stored == lastSeen + 1;
        lastSeen = stored;
        ASSERT_EQ(key->Values.size(), counter ? 21u : 20u);
    }
    RecordProperty("kills", Kills);
    RecordProperty("new_value_unreported", killedMidWrite);
}

// The writer runs as another user when we are root, for whom the
// permission bits would mean nothing.
void DropRootInChild()
{
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
        ::_exit(70);
}

TEST_F(ProcessTest, UnwritableDirectoryRaisesTheWriteErrorAndTouchesNothing)
{
    WriteRegistryValue(HKEY_CURRENT_USER, TestKey, "Existing", Variant("old"));
    const std::string before = *HiveText(HKEY_CURRENT_USER);
    if (::geteuid() == 0) {
        for (const auto& path : {fs::path(FTree.Path()), fs::path(RegistryDir()), fs::path(HivePath(HKEY_CURRENT_USER)),
                                 fs::path(HivePath(HKEY_CURRENT_USER) + ".lock")})
            ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(::chmod(RegistryDir().c_str(), 0500), 0);
    // The build directory may lie where only root can enter (a clone in
    // /root), so the other user runs a copy from a directory open to all.
    QTemporaryDir binDir;
    ASSERT_TRUE(binDir.isValid());
    const fs::path writerCopy = fs::path(binDir.path().toStdString()) / "registry_writer";
    fs::copy_file(SENTREL_REGISTRY_WRITER, writerCopy);
    ASSERT_EQ(::chmod(binDir.path().toLocal8Bit().constData(), 0755), 0);
    ASSERT_EQ(::chmod(writerCopy.c_str(), 0755), 0);
    for (const char* name : {"Existing", "New"}) {
        QProcess* writer = StartWriter(&FParent, {"write", TestKey, name, "new"}, DropRootInChild,
                                       QString::fromStdString(writerCopy.string()));
        EXPECT_EQ(Finish(writer), 2) << writer->readAllStandardError().toStdString();
        EXPECT_EQ(writer->readAllStandardOutput().toStdString(),
                  "Failed to set data for '" + std::string(name) + "'|" + std::to_string(EACCES) + "\n");
    }
    ASSERT_EQ(::chmod(RegistryDir().c_str(), 0700), 0);
    EXPECT_EQ(HiveText(HKEY_CURRENT_USER), before);
    EXPECT_FALSE(fs::exists(HivePath(HKEY_CURRENT_USER) + ".tmp"));
}

TEST_F(ProcessTest, FullDiskRaisesTheWriteErrorAndKeepsTheOldHive)
{
    WriteRegistryValue(HKEY_CURRENT_USER, TestKey, "Existing", Variant("old"));
    const std::string before = *HiveText(HKEY_CURRENT_USER);
    const std::string big(8192, 'x');
    // A file size limit is a full disk that even root cannot write past.
    QProcess* writer = StartWriter(&FParent, {"write", TestKey, "Big", QString::fromStdString(big)}, [] {
        const rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    });
    EXPECT_EQ(Finish(writer), 2) << writer->readAllStandardError().toStdString();
    EXPECT_EQ(writer->readAllStandardOutput().toStdString(), "Failed to set data for 'Big'|" + std::to_string(EFBIG) + "\n");
    EXPECT_EQ(HiveText(HKEY_CURRENT_USER), before);
    EXPECT_FALSE(fs::exists(HivePath(HKEY_CURRENT_USER) + ".tmp"));
}

}  // namespace
