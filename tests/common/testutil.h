#pragma once

#include <QTemporaryDir>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace testutil {

// Pumps the event loop until `done` holds or `timeout` passes; returns `done()`.
bool WaitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Waits until the kernel's coarse clock, which dates files' births, has
// passed now: what was made before is then born before any later look, as
// a file made long before a scan is.
bool PastTheCoarseTick();

// A real temporary directory, removed with everything in it (unreadable
// sub-directories included) when the object goes.
class TempTree {
public:
    TempTree();
    ~TempTree();
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    // The directory, without a trailing '/'.
    const std::string& Path() const { return FPath; }
    // Path() + "/" + rel
    std::string Abs(const std::string& rel) const;

    // Creates the parents of `rel` as needed and writes `content` into it.
    void Write(const std::string& rel, const std::string& content = {}) const;
    void MakeDir(const std::string& rel) const;
    void Remove(const std::string& rel) const;

private:
    QTemporaryDir FDir;
    std::string FPath;
};

// Takes from every thread of the process the rights to read and search any
// directory, so that permission tests mean something when the tests run as
// root, whichever thread looks. Restored when the object goes.
class WithoutFileRights {
public:
    WithoutFileRights();
    ~WithoutFileRights();
    WithoutFileRights(const WithoutFileRights&) = delete;
    WithoutFileRights& operator=(const WithoutFileRights&) = delete;
};

// The warnings (and worse) Qt's log gets while the object lives, none of
// them printed. One at a time.
class LoggedWarnings {
public:
    LoggedWarnings();
    ~LoggedWarnings();
    LoggedWarnings(const LoggedWarnings&) = delete;
    LoggedWarnings& operator=(const LoggedWarnings&) = delete;
    const std::vector<std::string>& Texts() const;
    void Clear();
};

}  // namespace testutil
