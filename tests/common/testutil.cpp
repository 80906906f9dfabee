/*
 * Lets tests wait on a condition while Qt events run, build throwaway directory trees, and run
 * without the capabilities that bypass file permissions. TempTree resolves relative names through
 * Abs; its destructor first gives directories back their owner rights and then deletes by path,
 * since a directory that cannot be listed cannot be emptied. WithoutFileRights lowers the rights
 * when built and raises them again at the end of its scope only if the lowering succeeded.
 */
#include "testutil.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QThread>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace testutil {

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    QDeadlineTimer deadline(timeout);
    while (!done()) {
        // The condition is asked once more after the time is up, so a change made by the last
        // round of events still counts.
        if (deadline.hasExpired())
            return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::usleep(200);
    }
    return true;
}

TempTree::TempTree()
{
    if (!FDir.isValid())
        throw std::runtime_error("cannot create a temporary directory");
    FPath = QFile::encodeName(FDir.path()).toStdString();
}

namespace {

// Gives back search and write rights that a test took away, parents first, so
// that QTemporaryDir's removal can reach everything.
void RestoreRights(const fs::path& dir)
{
    std::error_code ec;
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
    // Links to directories are skipped, so rights outside the tree stay untouched and a link back
    // to a parent cannot recurse forever.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_directory(ec) && !it->is_symlink(ec))
            RestoreRights(it->path());
}

}  // namespace

TempTree::~TempTree()
{
    RestoreRights(FPath);
    // By bytes: QTemporaryDir cannot name files whose names are not UTF-8.
    std::error_code ec;
    fs::remove_all(FPath, ec);
}

std::string TempTree::Abs(const std::string& rel) const
{
    return FPath + "/" + rel;
}

void TempTree::Write(const std::string& rel, const std::string& content) const
{
    fs::path p = Abs(rel);
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    if (!out)
        throw std::runtime_error("cannot write " + p.string());
    out << content;
}

void TempTree::MakeDir(const std::string& rel) const
{
    fs::create_directories(Abs(rel));
}

void TempTree::Remove(const std::string& rel) const
{
    fs::remove_all(Abs(rel));
}

}  // namespace testutil

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace testutil {

namespace {
constexpr uint32_t kFileRights = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);

bool SetEffectiveFileRights(bool on)
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    // Lowering leaves the permitted set alone, which is what allows raising later. The mask with
    // permitted matters because capset refuses an effective bit that is not permitted.
    if (on)
        data[0].effective |= data[0].permitted & kFileRights;
    else
        data[0].effective &= ~kFileRights;
    return syscall(SYS_capset, &header, data) == 0;
}
}  // namespace

WithoutFileRights::WithoutFileRights() : FDropped(SetEffectiveFileRights(false)) {}

WithoutFileRights::~WithoutFileRights()
{
    if (FDropped)
        SetEffectiveFileRights(true);
}

}  // namespace testutil
