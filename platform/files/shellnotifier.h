#pragma once

// TShellChangeNotifier: tells its owner, in the main thread, that something
// changed in a directory (or its tree). A notification carries no detail.

#include "platform/files/changebackend.h"
#include "platform/files/notice.h"
#include "platform/runtime/component.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QTimer;


enum TNotifyFilter : uint8_t {
    nfFileNameChange,
    nfDirNameChange,
    nfAttributeChange,
    nfSizeChange,
    nfWriteChange,
    nfSecurityChange
};
using TNotifyFilters = uint8_t;  // bit n for the filter of ordinal n

inline constexpr TNotifyFilters NotifyFilterBit(TNotifyFilter f) { return static_cast<TNotifyFilters>(1u << f); }
inline constexpr bool HasNotifyFilter(TNotifyFilters Set, TNotifyFilter f) { return (Set & NotifyFilterBit(f)) != 0; }

// The backend's filter bits (platform::kWatchFileNames and the rest) that
// serve a set of notify filters.
uint32_t BackendFilters(TNotifyFilters Filters);

class TShellChangeNotifier : public TComponent {
    Q_OBJECT
public:
    // Watches nothing until it has a root and an OnChange.
    explicit TShellChangeNotifier(QObject* AOwner = nullptr);
    ~TShellChangeNotifier() override;

    TNotifyFilters NotifyFilters() const { return FNotifyFilters; }
    void setNotifyFilters(TNotifyFilters Value);
    // Names are exact bytes: a root differing only in letter case is another
    // directory.
    const std::string& Root() const { return FRoot; }
    void setRoot(const std::string& Value);
    bool WatchSubTree() const { return FWatchSubTree; }
    void setWatchSubTree(bool Value);
    // How often directories inotify cannot serve are looked at, in ms.
    int PollInterval() const { return FPollInterval; }
    void setPollInterval(int Value);
    // Every directory polled, none watched.
    bool PollAll() const { return FPollAll; }
    void setPollAll(bool Value);
    // Entries left out, by their path relative to the root (a directory's
    // with a trailing '/'): directories neither watched nor polled, and no
    // change of theirs counts. Asked from the backend's thread.
    void setSkip(std::function<bool(const std::string& Relative)> Value);
    const TNotifyEvent& OnChange() const { return FOnChange; }
    // What the user is told of the tree (limits met, the watch ended, the
    // root gone); Notify raises one, for the notifier's helpers too.
    void setOnNotice(TNoticeEvent Value) { FOnNotice = std::move(Value); }
    void Notify(const TNotice& Notice);
    // When the change OnChange tells of was seen: read by the backend's
    // thread, a little before OnChange could be called.
    std::chrono::steady_clock::time_point ChangeSeenAt() const { return FChangeSeenAt; }
    void setOnChange(TNotifyEvent Value);
    // Every batch of changes, before OnChange, and at each restart of the
    // watch one that says nothing before it is known (Untrusted): for
    // whoever keeps track of where changes were.
    void setOnBatch(std::function<void(const platform::TChangeBatch&)> Value) { FOnBatch = std::move(Value); }
    // The root went (Lost) or is not there to be watched; nothing is watched
    // until Rewatch() finds it.
    void setOnRootMissing(std::function<void(bool Lost)> Value) { FOnRootMissing = std::move(Value); }
    bool RootMissing() const { return FRootMissing; }
    // Watches the root again, as set; when that works, its coming back is
    // told through OnChange. False while it cannot be watched.
    bool Rewatch();
    // Asks for every change the system has queued by now. `Done` comes
    // later, from the event loop: true once they are all in (OnChange has
    // been called for them), false when `Timeout` passed first or the watch
    // was restarted meanwhile. Never called after the notifier is gone.
    // During the set-up the time counts from its end: whatever is asked then
    // is answered once every directory is watched.
    void Flush(std::chrono::milliseconds Timeout, std::function<void(bool)> Done);
    // Tells at once, through OnChange, what the backend has read and not
    // yet told (a burst's reads are told a few at a time). Not from inside
    // a handler of this notifier; one may delete it.
    void TakeWaiting();
    // From a (re)start until every directory below the root is watched: the
    // backend's thread walks the tree meanwhile, or the owner's walk that
    // took the set-up (TakeSetUpWalk). Changes are seen only in what is
    // watched already, so a scan that must miss nothing and does not set
    // the watches itself waits.
    bool SettingUp() const { return FBackend && !FSetUp; }
    // Called once the set-up is over.
    void setOnSetUp(std::function<void()> Value) { FOnSetUp = std::move(Value); }
    // Blocks, without serving the event loop, until every directory is
    // watched; OnSetUp still comes later. For tools and tests.
    void WaitSetUp() const;
    // Each (re)start offers the set-up of the watches below the root to a
    // walk the owner makes anyway (platform::TSetUpWalk), taken in the same
    // turn of the event loop or declined: the backend then walks itself.
    void setOfferSetUpWalk(bool Value) { FOfferSetUpWalk = Value; }
    std::shared_ptr<platform::TSetUpWalk> TakeSetUpWalk();
    bool SetUpWalkOffered() const { return FBackend && FBackend->SetUpWalkOffered(); }

    // False again once waiting for changes failed (the failure goes to the
    // exception reporter); a new root, filter or sub-tree choice retries.
    // False too while the root is missing.
    bool Watching() const { return FBackend != nullptr; }
    int WatchCount() const;

    // How changes are seen right now, for the user.
    enum class THealthState : uint8_t {
        Idle,            // nothing to watch, or watching failed (said through the reporter)
        Watching,        // inotify tells of changes (some directories may be polled)
        Polling,         // every directory is looked at every PollInterval
        WaitingForRoot,  // the root is missing; looked for until it comes
    };
    struct THealth {
        THealthState State = THealthState::Idle;
        int PolledDirs = 0;
        std::string PollWhy;  // with PolledDirs
    };
    THealth Health() const;
    // In a few words, for a status line: "watching", "polling: why"...
    static std::string Describe(const THealth& Health);
    // Called when Health() may have changed: the set-up ended, polling
    // began, the root went or came back, watching failed.
    void setOnHealthChanged(std::function<void()> Value) { FOnHealthChanged = std::move(Value); }

private:
    void Restart();
    bool StartBackend(const platform::TChangeRequest& Request, std::string& Error);
    void MissRoot(bool Lost);
    void Tell(const platform::TChangeBatch& Batch);
    void Changed();
    void Stop();
    void Deliver(const platform::TChangeBatch& Batch);
    void TakeBatches();
    void SayOnce(const std::string& Warning);
    void Fail(const std::string& Failure);
    void AnswerFlushes();
    void SetUpOver();

    TNotifyFilters FNotifyFilters;
    std::string FRoot;
    bool FWatchSubTree = true;
    int FPollInterval = 2000;
    bool FPollAll = false;
    std::function<bool(const std::string&)> FSkip;
    TNotifyEvent FOnChange;
    TNoticeEvent FOnNotice;
    std::function<void(const platform::TChangeBatch&)> FOnBatch;
    std::function<void(bool)> FOnRootMissing;
    bool FRootMissing = false;
    bool FSetUp = false;
    bool FOfferSetUpWalk = false;
    std::function<void()> FOnSetUp;
    std::function<void()> FOnHealthChanged;
    std::chrono::steady_clock::time_point FChangeSeenAt{};
    void HealthChanged();
    uint64_t FFlushAsked = 0;
    uint64_t FFlushed = 0;
    struct FlushWait {
        uint64_t Ticket;
        std::chrono::milliseconds Timeout;
        // Set once the set-up is over.
        std::optional<std::chrono::steady_clock::time_point> Deadline;
        std::function<void(bool)> Done;
        bool Orphaned = false;  // asked of a backend since stopped
    };
    std::vector<FlushWait> FFlushWaits;
    QTimer* FFlushDeadline = nullptr;
    // The hand-over's rest after each delivery.
    QTimer* FRest = nullptr;
    bool FLimitSaid = false;
    // The batches on their way from the backend's thread; one per backend,
    // so that nothing of a stopped one is delivered.
    class THandOver;
    std::shared_ptr<THandOver> FHandOver;
    std::unique_ptr<platform::TChangeBackend> FBackend;
};
