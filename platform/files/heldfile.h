#pragma once

// A file one process alone uses while it holds it (an exclusive lock on the
// file the path names), whose content is replaced whole or not at all.

#include "platform/runtime/atomicfile.h"
#include "platform/runtime/uniquefd.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace platform {

class HeldFile {
public:
    enum class Outcome { Held, TakenOver, Busy, Refused, Failed };

    // Opens Path, creating it empty when it is missing, and locks it; the
    // temporary files of writes a crash cut short go then. Busy: another
    // process of this user holds it. TakenOver: held, but only processes
    // of other users held it locked (they may read what it says, not keep
    // us out): a new file of the same content took its place. Refused: it
    // is not this user's alone (another's, writable by others, a symbolic
    // link or not a regular file); left as it is. Failed: `Error` holds
    // the errno.
    Outcome Hold(const std::string& Path, int& Error);
    // Refused: what the path names. TakenOver: Pid, one process that held
    // it, and that process's user.
    struct TWhose {
        uid_t Uid = 0;
        mode_t Mode = 0;  // its type bits too
        pid_t Pid = 0;
    };
    const TWhose& Whose() const { return FWhose; }
    bool Held() const { return FFd.Valid(); }
    const std::string& Path() const { return FPath; }

    // The whole content.
    bool Read(std::string& Out, int& Error) const;
    // Writes Data to a new file beside it, locks it, syncs it, renames it
    // over the old one and syncs the directory: after a crash the path holds
    // the old content or the new, whole. The lock goes with the new file.
    bool Replace(std::string_view Data, int& Error);
    // The same with the content given in pieces, written in their order.
    bool Replace(const std::vector<std::string_view>& Pieces, int& Error);
    // Appends Data, synced before it returns when `Sync`. A failed append
    // leaves the file as it was.
    bool Append(std::string_view Data, bool Sync, int& Error);

    // Replace in two steps: the bulk written and synced into a new file
    // first, while the old stays in use; then, at Commit, the last piece
    // added and the new file put in its place. The two are apart so that
    // the caller can hold appends back during the short second step only.
    class Replacement {
        friend class HeldFile;
        AtomicFile FFile;
    };
    bool Prepare(const std::vector<std::string_view>& Pieces, Replacement& Out, int& Error) const;
    bool Commit(Replacement& Made, std::string_view Last, int& Error);

    // Renames the file (held or not, unreadable too) to Path + ".bad", or
    // where that is not ours to replace to the first of Path + ".bad.1",
    // ".bad.2" ... that is not there, and holds a new empty one in its place.
    bool MoveAside(int& Error);
    // Where MoveAside put it.
    const std::string& MovedTo() const { return FMovedTo; }

private:
    Outcome TakeOver(UniqueFd Fd, const struct stat& Old, int& Error);
    bool CreateHeld(int& Error);

    std::string FPath;
    UniqueFd FFd;
    TWhose FWhose;
    std::string FMovedTo;
};

// An id of the file system Path lies on, the same across mounts and
// restarts where the file system keeps one.
bool FileSystemId(const std::string& Path, uint64_t& Id, int& Error);

}  // namespace platform
