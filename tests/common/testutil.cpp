#include "testutil.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QThread>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <time.h>

namespace fs = std::filesystem;

namespace testutil {

bool PastTheCoarseTick()
{
    timespec now{}, coarse{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return WaitUntil([&] {
        ::clock_gettime(CLOCK_REALTIME_COARSE, &coarse);
        return coarse.tv_sec > now.tv_sec || (coarse.tv_sec == now.tv_sec && coarse.tv_nsec > now.tv_nsec);
    });
}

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

namespace {

std::vector<std::string> gLogged;
QtMessageHandler gLoggedBefore = nullptr;

void TakeLogged(QtMsgType type, const QMessageLogContext&, const QString& text)
{
    if (type >= QtWarningMsg)
        gLogged.push_back(text.toStdString());
}

}  // namespace

LoggedWarnings::LoggedWarnings()
{
    gLogged.clear();
    gLoggedBefore = qInstallMessageHandler(&TakeLogged);
}

LoggedWarnings::~LoggedWarnings()
{
    qInstallMessageHandler(gLoggedBefore);
    gLogged.clear();
}

const std::vector<std::string>& LoggedWarnings::Texts() const
{
    return gLogged;
}

void LoggedWarnings::Clear()
{
    gLogged.clear();
}

}  // namespace testutil

#include <linux/capability.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace testutil {

namespace {
constexpr uint32_t kFileRights = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);

bool SetEffectiveFileRights(bool on)
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    if (on)
        data[0].effective |= data[0].permitted & kFileRights;
    else
        data[0].effective &= ~kFileRights;
    return syscall(SYS_capset, &header, data) == 0;
}

// Capabilities are a thread's own: every other thread (the engine's, the
// walk's helpers, the notifier's) sets its own when this signal comes.
const int kRightsSignal = SIGRTMIN + 3;
std::atomic<bool> gRightsWanted{true};

void OnRightsSignal(int)
{
    const int saved = errno;
    SetEffectiveFileRights(gRightsWanted.load());
    errno = saved;
}

// A hexadecimal field of a thread's status ("CapEff:", "SigBlk:").
bool StatusField(const std::string& status, const char* name, uint64_t& value)
{
    const size_t at = status.find(name);
    if (at == std::string::npos)
        return false;
    value = std::strtoull(status.c_str() + at + std::strlen(name), nullptr, 16);
    return true;
}

// The thread has the rights `on` asks for, or cannot be reached: one that
// blocks the signal (a sanitizer's own) runs nothing of the program's.
bool Settled(pid_t tid, bool on)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
    const std::string status((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    uint64_t eff = 0, prm = 0, blocked = 0;
    if (!StatusField(status, "CapEff:", eff) || !StatusField(status, "CapPrm:", prm) ||
        !StatusField(status, "SigBlk:", blocked))
        return true;  // gone
    if (blocked & (uint64_t{1} << (kRightsSignal - 1)))
        return true;
    return (eff & kFileRights) == (on ? prm & kFileRights : 0);
}

// Sets the rights of every thread of the process, threads started meanwhile
// included (they inherit from a thread that may not have its yet): true
// once all have them, false after ten seconds.
bool SetProcessFileRights(bool on)
{
    static const bool installed = [] {
        struct sigaction action {};
        action.sa_handler = OnRightsSignal;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        return sigaction(kRightsSignal, &action, nullptr) == 0;
    }();
    gRightsWanted = on;
    if (!SetEffectiveFileRights(on) || !installed)
        return false;
    const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        bool all = true;
        std::error_code ec;
        for (fs::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
            const pid_t tid = static_cast<pid_t>(std::atoi(it->path().filename().c_str()));
            if (tid <= 0 || tid == self || Settled(tid, on))
                continue;
            all = false;
            syscall(SYS_tgkill, getpid(), tid, kRightsSignal);
        }
        if (all)
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        // Signals queue: a thread slow to run its handler is not sent more
        // than one every few milliseconds.
        QThread::msleep(2);
    }
}
}  // namespace

WithoutFileRights::WithoutFileRights()
{
    if (!SetProcessFileRights(false))
        std::fprintf(stderr, "WithoutFileRights: not every thread gave up its rights\n");
}

WithoutFileRights::~WithoutFileRights()
{
    // Given back whether or not the drop reached every thread.
    SetProcessFileRights(true);
}

}  // namespace testutil
