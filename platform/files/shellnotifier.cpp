#include "platform/files/shellnotifier.h"

#include "platform/files/filerecord.h"

#include "platform/runtime/exception.h"
#include "platform/runtime/exceptionreport.h"
#include "platform/runtime/mainthread.h"

#include <QCoreApplication>
#include <algorithm>
#include <deque>
#include <mutex>
#include <QLoggingCategory>
#include <QTimer>

Q_LOGGING_CATEGORY(lcShellNotifier, "sentrel.platform.notifier", QtWarningMsg)

namespace {
// Long enough to gather a burst's reads into a few deliveries, short beside
// any quiet period that matters.
constexpr int kRestMs = 2;
}  // namespace

// The backend's thread never waits for the main thread: what it reads while
// a wake-up is on its way joins the batch waiting, so a busy main thread
// neither holds the reading back nor gathers a queue of wake-ups. Nor is an
// idle one woken for every read of a burst: once it has taken everything it
// rests a moment (kRestMs), and what comes meanwhile only joins the batch. A
// batch that ends the set-up, or that follows a failure or the root's loss,
// stays apart: each is told in its turn.
class TShellChangeNotifier::THandOver {
public:
    explicit THandOver(std::function<void()> Deliver) : FWake(std::move(Deliver)) {}

    // From the backend's thread.
    void Put(const platform::TChangeBatch& Batch)
    {
        bool wake;
        {
            std::lock_guard lock(FLock);
            if (!FBatches.empty() && Joinable(FBatches.back(), Batch))
                FBatches.back().Absorb(platform::TChangeBatch(Batch));
            else
                FBatches.push_back(Batch);
            wake = !FResting || Urgent(Batch);
        }
        if (wake)
            FWake.Post();
    }

    std::optional<platform::TChangeBatch> Take()
    {
        std::lock_guard lock(FLock);
        if (FBatches.empty())
            return std::nullopt;
        platform::TChangeBatch batch = std::move(FBatches.front());
        FBatches.pop_front();
        return batch;
    }

    // The rest begins: what comes from now on waits for its end. Returns
    // how many batches wait now.
    size_t Rest()
    {
        std::lock_guard lock(FLock);
        FResting = true;
        return FBatches.size();
    }

    // What came during the rest is delivered; later batches wake at once.
    void EndRest()
    {
        bool wake;
        {
            std::lock_guard lock(FLock);
            FResting = false;
            wake = !FBatches.empty();
        }
        if (wake)
            FWake.Post();
    }

    bool Empty() const
    {
        std::lock_guard lock(FLock);
        return FBatches.empty();
    }

    // From the main thread: nothing more is delivered.
    void Stop()
    {
        FStopped = true;
        FWake.Cancel();
    }
    bool Stopped() const { return FStopped; }

private:
    // What a caller waits for is not kept resting.
    static bool Urgent(const platform::TChangeBatch& Batch)
    {
        return Batch.Flushed != 0 || Batch.SetUp || !Batch.Failure.empty() || Batch.RootLost;
    }

    static bool Joinable(const platform::TChangeBatch& Earlier, const platform::TChangeBatch& Later)
    {
        return !Earlier.SetUp && !Later.SetUp && Earlier.Failure.empty() && !Earlier.RootLost;
    }

    mutable std::mutex FLock;
    std::deque<platform::TChangeBatch> FBatches;
    bool FResting = false;
    bool FStopped = false;  // the main thread's
    platform::TMainThreadWake FWake;
};

uint32_t BackendFilters(TNotifyFilters Filters)
{
    uint32_t out = 0;
    if (HasNotifyFilter(Filters, nfFileNameChange))
        out |= platform::kWatchFileNames;
    if (HasNotifyFilter(Filters, nfDirNameChange))
        out |= platform::kWatchDirNames;
    // The backend sees contents, sizes, times and permissions as one kind.
    for (TNotifyFilter write : {nfWriteChange, nfSizeChange, nfAttributeChange, nfSecurityChange}) {
        if (HasNotifyFilter(Filters, write))
            out |= platform::kWatchWrites;
    }
    return out;
}

TShellChangeNotifier::TShellChangeNotifier(QObject* AOwner)
    : TComponent(AOwner),
      FNotifyFilters(NotifyFilterBit(nfFileNameChange) | NotifyFilterBit(nfDirNameChange))
{
    FFlushDeadline = new QTimer(this);
    FFlushDeadline->setSingleShot(true);
    connect(FFlushDeadline, &QTimer::timeout, this, [this] { AnswerFlushes(); });
    FRest = new QTimer(this);
    FRest->setSingleShot(true);
    FRest->setInterval(kRestMs);
    connect(FRest, &QTimer::timeout, this, [this] {
        if (FHandOver)
            FHandOver->EndRest();
    });
}

TShellChangeNotifier::~TShellChangeNotifier()
{
    Stop();
}

void TShellChangeNotifier::setNotifyFilters(TNotifyFilters Value)
{
    if (Value == FNotifyFilters)
        return;
    FNotifyFilters = Value;
    Restart();
}

void TShellChangeNotifier::setRoot(const std::string& Value)
{
    if (Value == FRoot)
        return;
    FRoot = Value;
    FLimitSaid = false;  // another tree: what it lacks is told anew
    Restart();
}

void TShellChangeNotifier::setWatchSubTree(bool Value)
{
    if (Value == FWatchSubTree)
        return;
    FWatchSubTree = Value;
    Restart();
}

void TShellChangeNotifier::setPollInterval(int Value)
{
    if (Value == FPollInterval)
        return;
    FPollInterval = Value;
    Restart();
}

void TShellChangeNotifier::setPollAll(bool Value)
{
    if (Value == FPollAll)
        return;
    FPollAll = Value;
    Restart();
}

void TShellChangeNotifier::setSkip(std::function<bool(const std::string&)> Value)
{
    FSkip = std::move(Value);
    Restart();
}

void TShellChangeNotifier::Flush(std::chrono::milliseconds Timeout, std::function<void(bool)> Done)
{
    // Nothing watched, or nothing queued nor on its way: all is in already.
    uint64_t ticket = 0;
    if (Watching() && !(FBackend->NothingPending() && FHandOver->Empty())) {
        ticket = ++FFlushAsked;
        FBackend->Flush(ticket);
    }
    // Its answer, and what comes before it, are not kept waiting.
    if (FHandOver)
        FHandOver->EndRest();
    FlushWait wait{ticket, Timeout, {}, std::move(Done)};
    if (!SettingUp())
        wait.Deadline = std::chrono::steady_clock::now() + Timeout;
    FFlushWaits.push_back(std::move(wait));
    // Answered from the event loop, never inside a caller's frame.
    FFlushDeadline->start(0);
}

// Answers the waits that are over: their changes are in, their time is up,
// or (after a stop) they can never be answered. Each answer may re-aim or
// delete this notifier, so nothing of it is touched after one.
void TShellChangeNotifier::AnswerFlushes()
{
    const auto now = std::chrono::steady_clock::now();
    for (auto it = FFlushWaits.begin(); it != FFlushWaits.end(); ++it) {
        const bool in = it->Ticket <= FFlushed;
        if (in || it->Orphaned || (it->Deadline && *it->Deadline <= now)) {
            const std::function<void(bool)> done = std::move(it->Done);
            FFlushWaits.erase(it);
            // The rest are answered by the next pass.
            if (!FFlushWaits.empty())
                FFlushDeadline->start(0);
            done(in);
            return;
        }
    }
    std::optional<std::chrono::steady_clock::time_point> first;
    for (const FlushWait& wait : FFlushWaits) {
        if (wait.Deadline && (!first || *wait.Deadline < *first))
            first = wait.Deadline;
    }
    // Without one, the set-up's end starts the clocks.
    if (first)
        FFlushDeadline->start(
            static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*first - now).count()));
}

void TShellChangeNotifier::setOnChange(TNotifyEvent Value)
{
    const bool wasAssigned = static_cast<bool>(FOnChange);
    FOnChange = std::move(Value);
    if (!wasAssigned)
        Restart();
}

std::shared_ptr<platform::TSetUpWalk> TShellChangeNotifier::TakeSetUpWalk()
{
    return FBackend ? FBackend->TakeSetUpWalk() : nullptr;
}

void TShellChangeNotifier::WaitSetUp() const
{
    if (SettingUp())
        FBackend->WaitSetUp();
}

int TShellChangeNotifier::WatchCount() const
{
    return Watching() ? FBackend->WatchCount() : 0;
}

TShellChangeNotifier::THealth TShellChangeNotifier::Health() const
{
    THealth health;
    if (FRootMissing) {
        health.State = THealthState::WaitingForRoot;
        return health;
    }
    if (!FBackend)
        return health;
    const platform::TChangeBackend::TPolling polling = FBackend->Polling();
    health.PolledDirs = polling.Dirs;
    health.PollWhy = polling.Why;
    health.State = polling.Dirs > 0 && FBackend->WatchCount() == 0 ? THealthState::Polling : THealthState::Watching;
    return health;
}

std::string TShellChangeNotifier::Describe(const THealth& Health)
{
    switch (Health.State) {
    case THealthState::Idle:
        return "not watching";
    case THealthState::WaitingForRoot:
        return "waiting for the directory to be there";
    case THealthState::Polling:
        return "polling: " + Health.PollWhy;
    case THealthState::Watching:
        break;
    }
    if (Health.PolledDirs == 0)
        return "watching";
    return "watching, " + std::to_string(Health.PolledDirs) + " directories polled: " + Health.PollWhy;
}

void TShellChangeNotifier::HealthChanged()
{
    if (FOnHealthChanged) {
        const auto handler = FOnHealthChanged;
        handler();
    }
}

void TShellChangeNotifier::Stop()
{
    for (FlushWait& wait : FFlushWaits) {
        if (wait.Ticket > FFlushed) {
            wait.Orphaned = true;
            FFlushDeadline->start(0);
        }
    }
    if (FHandOver)
        FHandOver->Stop();
    // The backend's thread touches only the hand-over, never waits for this
    // thread: joining it here ends at once, inside a delivery too.
    FBackend.reset();
    FHandOver.reset();
    FSetUp = false;
}

bool TShellChangeNotifier::StartBackend(const platform::TChangeRequest& Request, std::string& Error)
{
    FHandOver = std::make_shared<THandOver>([this] { TakeBatches(); });
    FBackend = platform::CreateChangeBackend(
        Request, [handOver = FHandOver](const platform::TChangeBatch& batch) { handOver->Put(batch); }, Error);
    if (!FBackend)
        FHandOver.reset();
    return FBackend != nullptr;
}

void TShellChangeNotifier::Restart()
{
    Stop();
    // What happened before the new watches is unknown to them.
    platform::TChangeBatch unknown;
    unknown.Distrust("the watch began anew");
    Tell(unknown);
    FRootMissing = false;
    if (!FOnChange || FRoot.empty())
        return HealthChanged();
    std::string error;
    if (StartBackend(platform::TChangeRequest{FRoot, FWatchSubTree, BackendFilters(FNotifyFilters), FPollInterval,
                                              FPollAll, FSkip, FOfferSetUpWalk},
                     error)) {
        if (FBackend->SetUpWalkOffered()) {
            QTimer::singleShot(0, this, [this, handOver = std::weak_ptr(FHandOver)] {
                if (FBackend && handOver.lock() == FHandOver)
                    FBackend->DeclineSetUpWalk();
            });
        }
        return;  // the set-up's end tells
    }
    qCDebug(lcShellNotifier) << "not watching:" << error.c_str();
    if (!platform::IsDirectory(FRoot))
        MissRoot(false);
    else
        HealthChanged();
}

bool TShellChangeNotifier::Rewatch()
{
    Restart();
    if (!Watching())
        return false;
    FChangeSeenAt = std::chrono::steady_clock::now();
    Changed();
    return true;
}

void TShellChangeNotifier::MissRoot(bool Lost)
{
    Stop();
    FRootMissing = true;
    HealthChanged();
    if (FOnRootMissing) {
        const auto handler = FOnRootMissing;
        handler(Lost);
    }
}

void TShellChangeNotifier::Tell(const platform::TChangeBatch& Batch)
{
    if (FOnBatch) {
        const auto handler = FOnBatch;
        handler(Batch);
    }
}

void TShellChangeNotifier::Changed()
{
    const auto now = std::chrono::steady_clock::now();
    if (FChangeSeenAt > now)
        FChangeSeenAt = now;
    if (FOnChange) {
        const TNotifyEvent handler = FOnChange;  // the handler may replace it
        handler(this);
    }
}

void TShellChangeNotifier::SayOnce(const std::string& Warning)
{
    if (FLimitSaid)
        return;
    FLimitSaid = true;
    qCDebug(lcShellNotifier) << Warning.c_str();
    Notify({TNotice::nkPolled, FRoot, 0, Warning});
}

void TShellChangeNotifier::Notify(const TNotice& Notice)
{
    RaiseNotice(FOnNotice, this, Notice);
}

// The backend's thread has ended: let it go, so that Watching() tells the
// truth, and tell the user. A backend fails once, so this is said once.
void TShellChangeNotifier::Fail(const std::string& Failure)
{
    Stop();
    qCDebug(lcShellNotifier) << Failure.c_str();
    Notify({TNotice::nkWatchEnded, FRoot, 0, Failure});
    HealthChanged();
}

// Each delivery may stop, re-aim or delete this notifier: the hand-over is
// held here and asked before the next.
void TShellChangeNotifier::TakeBatches()
{
    const std::shared_ptr<THandOver> handOver = FHandOver;
    if (!handOver)
        return;
    // What comes while these are told joins a batch for the next wake-up.
    size_t waiting = handOver->Rest();
    if (waiting == 0) {
        handOver->EndRest();  // only a delivery is followed by a rest
        return;
    }
    for (; waiting > 0 && !handOver->Stopped(); --waiting) {
        std::optional<platform::TChangeBatch> batch = handOver->Take();
        if (!batch)
            break;
        Deliver(*batch);
    }
    if (!handOver->Stopped())
        FRest->start();
}

void TShellChangeNotifier::TakeWaiting()
{
    TakeBatches();
}

void TShellChangeNotifier::Deliver(const platform::TChangeBatch& Batch)
{
    FFlushed = std::max(FFlushed, Batch.Flushed);
    if (!FFlushWaits.empty())
        FFlushDeadline->start(0);
    Tell(Batch);
    if (!Batch.Warning.empty()) {
        SayOnce(Batch.Warning);
        HealthChanged();
    }
    if (!Batch.Failure.empty())
        Fail(Batch.Failure);
    else if (Batch.RootLost)
        MissRoot(true);
    // The root's loss is a change too: its files are gone.
    if (Batch.Changed) {
        FChangeSeenAt = Batch.SeenAt;
        Changed();
    }
    if (Batch.SetUp)
        SetUpOver();
}

void TShellChangeNotifier::SetUpOver()
{
    FSetUp = true;
    HealthChanged();
    const auto now = std::chrono::steady_clock::now();
    for (FlushWait& wait : FFlushWaits) {
        if (!wait.Deadline)
            wait.Deadline = now + wait.Timeout;
    }
    if (!FFlushWaits.empty())
        FFlushDeadline->start(0);
    if (FOnSetUp) {
        const auto handler = FOnSetUp;
        handler();
    }
}
