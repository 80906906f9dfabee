#pragma once

// A hive on disk: one file per root, replaced whole by every change, so a
// reader never sees half a file, and changed only under a lock, so two
// processes writing at once lose nothing.

#include "platform/runtime/exception.h"
#include "settings/hive.h"

#include <functional>
#include <string>

namespace settings {

// A failure that may come with the errno of a system call (SysError(), 0
// when none) and the file it was about. Hive files raise it when they cannot
// be read, parsed or written.
class EFileError : public Exception {
public:
    explicit EFileError(const std::string& message, int sysError = 0, std::string path = {})
        : Exception(message), FSysError(sysError), FPath(std::move(path))
    {
    }
    int SysError() const { return FSysError; }
    const std::string& Path() const { return FPath; }

private:
    int FSysError;
    std::string FPath;
};

class HiveFile {
public:
    // $SENTREL_REGISTRY_DIR, else ${XDG_CONFIG_HOME:-~/.config}/sentrel/registry.
    static std::string Directory();

    // `rootName` names the file: <directory>/<rootName>.reg.
    HiveFile(const std::string& directory, const std::string& rootName);

    const std::string& Path() const { return FPath; }

    // The hive as the file holds it now; no file is a hive without keys.
    HiveKey Load() const;

    // Under the lock: reads the hive afresh and lets `change` edit it; when
    // `change` returns true, the hive is written to a temporary file, synced
    // and renamed over the old one. Returns the hive as it then stands. A
    // file that does not parse is left as it is and raises.
    HiveKey Update(const std::function<bool(HiveKey&)>& change) const;

private:
    std::string FDirectory;
    std::string FRootName;
    std::string FPath;
};

}  // namespace settings
