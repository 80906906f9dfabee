#pragma once

// A file replaced whole or not at all: the new content goes to a temporary
// file beside it (mode 0600, locked, so that a process clearing up after a
// crash leaves one being written alone), which is synced and renamed over
// the file; then the directory is synced, so that the rename outlives a
// power cut. The temporary goes unless it was committed.

#include "platform/runtime/uniquefd.h"

#include <string>
#include <string_view>

namespace platform {

// A system call on a file that failed: which, on what, and its errno.
struct FileError {
    const char* Call = "";
    std::string Path;
    int Errno = 0;
    // "CALL PATH: reason"
    std::string Text() const;
};

class AtomicFile {
public:
    AtomicFile() = default;
    AtomicFile(AtomicFile&&) = default;
    AtomicFile& operator=(AtomicFile&& Other) noexcept;
    ~AtomicFile();

    // Makes the temporary for `Path`: a name of its own (Path + ".tmp" and
    // six characters) unless `Temporary` is given, a name the caller's own
    // lock keeps to itself (one a crash left there is replaced).
    bool Begin(const std::string& Path, FileError& Error, const std::string& Temporary = {});
    bool Write(std::string_view Data, FileError& Error);
    // Syncs what is written so far.
    bool Sync(FileError& Error);
    // Renames the temporary over the file and syncs the directory. The
    // descriptor, still locked, goes to `Kept` when given.
    bool Commit(FileError& Error, UniqueFd* Kept = nullptr);

    bool Begun() const { return FFd.Valid(); }

private:
    std::string FPath;
    std::string FTemp;
    UniqueFd FFd;
};

// The directory `Path` lies in, synced.
bool SyncDirectoryOf(const std::string& Path, FileError& Error);
// Every byte of Data, writes cut short or interrupted taken up again.
bool WriteAll(int Fd, std::string_view Data, int& Error);
// An exclusive flock at once; false with errno in Error (EWOULDBLOCK: held).
bool LockNow(int Fd, int& Error);

}  // namespace platform
