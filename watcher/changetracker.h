#pragma once

// Keeps track of what one shell notifier saw between two cycles: where the
// changes were, so that a cycle looks only there, and whether the watched
// root is there at all. While it is missing (never there, deleted or moved
// away) its nearest existing parent is watched for it to come, and once it
// is back the notifier watches it again and tells the change.

#include <QObject>
#include <QPointer>

#include <functional>
#include <map>
#include <set>
#include <string>

class QTimer;
class TShellChangeNotifier;

namespace platform {
struct TChangeBatch;
}

// Where changes were seen, relative to the root ("" for the root itself).
struct TDirtySet {
    // What changed is not known (events were lost, the watch began anew, the
    // root went): only a rescan of everything tells.
    bool RescanAll = true;
    // Why, for a trace.
    std::string Why = "nothing is known yet";
    std::set<std::string> Dirs;   // their own entries changed
    std::set<std::string> Trees;  // everything below may differ
    // Directories where only these entries changed (other than
    // directories), by name; none is in Dirs.
    std::map<std::string, std::set<std::string>> Names;
};

class TChangeTracker : public QObject {
    Q_OBJECT
public:
    // Follows `Shell` for as long as both live; made a child of it.
    explicit TChangeTracker(TShellChangeNotifier* Shell);
    ~TChangeTracker() override;

    // Where changes were seen since the last call (or since watching began:
    // everything), and starts a new account.
    TDirtySet Take();
    // The root is missing, and watched for.
    bool WaitingForRoot() const { return FWaiting; }
    // Offered the names noted, by directory, once a batch brings the count
    // since the last offer to kAheadNames: a handler that takes them (moves
    // them out and returns true) has them looked at ahead of the cycle, and
    // an event that comes for one afterwards notes it again, for the cycle.
    using TAheadNames = std::map<std::string, std::set<std::string>>;
    void setOnAhead(std::function<bool(TAheadNames&)> Value) { FOnAhead = std::move(Value); }

private:
    void Note(const platform::TChangeBatch& Batch);
    void RescanAll(const char* Why);
    void OfferAhead();
    void RootMissing(bool Lost);
    void LookForRoot();

    QPointer<TShellChangeNotifier> FShell;
    TDirtySet FDirty;
    std::function<bool(TAheadNames&)> FOnAhead;
    size_t FNamesSinceOffer = 0;
    bool FWaiting = false;
    // Watches the nearest existing parent of the missing root.
    TShellChangeNotifier* FParentWatch = nullptr;
    // Looks for the root every second when not even a parent can be watched.
    QTimer* FRootCheck = nullptr;
};
