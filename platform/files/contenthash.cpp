#include "platform/files/contenthash.h"

#include "platform/files/faultseam.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
// The state's layout, so that it lives on the stack rather than the heap.
#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

namespace platform {

namespace {

bool SameAs(const struct stat& st, const FileIdentity& seen)
{
    return static_cast<uint64_t>(st.st_size) == seen.Size && st.st_mtim.tv_sec == seen.MTime.Sec &&
           static_cast<uint32_t>(st.st_mtim.tv_nsec) == seen.MTime.Nsec &&
           static_cast<uint64_t>(st.st_ino) == seen.Inode;
}

}  // namespace

std::optional<uint64_t> HashEntryAt(int dirFd, const std::string& name, const FileIdentity& seen, uint64_t maxSize)
{
    if (seen.Size > maxSize)
        return std::nullopt;
    // O_NONBLOCK: a FIFO put in the file's place opens at once rather than
    // waiting for a writer; O_NOFOLLOW: a link put there is not read.
    const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct Closer {
        int Fd;
        ~Closer() { ::close(Fd); }
    } closer{fd};
    struct stat before;
    if (::fstat(fd, &before) != 0 || !S_ISREG(before.st_mode) || !SameAs(before, seen))
        return std::nullopt;
    // On the stack: the many threads of a first scan leave no heap behind.
    char buffer[128 * 1024];
    XXH3_state_t state;
    if (XXH3_64bits_reset(&state) != XXH_OK)
        return std::nullopt;
    uint64_t total = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        total += static_cast<uint64_t>(n);
        if (total > seen.Size)
            return std::nullopt;  // grew while read
        XXH3_64bits_update(&state, buffer, static_cast<size_t>(n));
    }
    if (const faults::TFaults* armed = faults::Armed(); armed && armed->AfterHash)
        armed->AfterHash(name);
    struct stat after;
    if (total != seen.Size || ::fstat(fd, &after) != 0 || !SameAs(after, seen))
        return std::nullopt;
    return XXH3_64bits_digest(&state);
}

}  // namespace platform
