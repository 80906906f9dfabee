#include "platform/files/shellnotifier.h"

#include "platform/runtime/exception.h"
#include "platform/runtime/exceptionreport.h"
#include "platform/runtime/mainthread.h"

#include <QLoggingCategory>
#include <QTimer>

Q_LOGGING_CATEGORY(lcShellNotifier, "sentrel.platform.notifier", QtWarningMsg)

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
      FNotifyFilters(NotifyFilterBit(nfFileNameChange) | NotifyFilterBit(nfDirNameChange)),
      FCall(std::make_shared<platform::TMainThreadCall>())
{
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
    Restart();
}

void TShellChangeNotifier::setWatchSubTree(bool Value)
{
    if (Value == FWatchSubTree)
        return;
    FWatchSubTree = Value;
    Restart();
}

void TShellChangeNotifier::setOnChange(TNotifyEvent Value)
{
    const bool wasAssigned = static_cast<bool>(FOnChange);
    FOnChange = std::move(Value);
    if (!wasAssigned)
        Restart();
}

int TShellChangeNotifier::WatchCount() const
{
    return FBackend ? FBackend->WatchCount() : 0;
}

namespace {

// The backend's thread waits for a delivery that is still running here (a
// handler re-aimed the notifier, or the backend failed): joining it now would
// never return, so it goes once that delivery is over.
void DisposeAfterDelivery(std::shared_ptr<platform::TChangeBackend> backend,
                          std::shared_ptr<platform::TMainThreadCall> call)
{
    QTimer::singleShot(0, [backend, call]() mutable {
        if (call->RunningInThisThread())
            DisposeAfterDelivery(std::move(backend), std::move(call));
    });
}

}  // namespace

void TShellChangeNotifier::Stop()
{
    // The backend's thread may be waiting for the main thread; withdraw that
    // call first so that joining it cannot deadlock.
    FCall->Cancel();
    if (FBackend && FCall->RunningInThisThread()) {
        DisposeAfterDelivery(std::shared_ptr<platform::TChangeBackend>(std::move(FBackend)), std::move(FCall));
        FCall = std::make_shared<platform::TMainThreadCall>();
        return;
    }
    FBackend.reset();
    FCall->Reset();
}

void TShellChangeNotifier::Restart()
{
    Stop();
    if (!FOnChange || FRoot.empty())
        return;
    std::string error, warning;
    FBackend = platform::CreateChangeBackend(
        platform::TChangeRequest{FRoot, FWatchSubTree, BackendFilters(FNotifyFilters)},
        [this, call = FCall](const platform::TChangeBatch& batch) {
            call->Run([this, batch] { Deliver(batch); });
        },
        error,
        warning);
    if (!FBackend)
        qCDebug(lcShellNotifier) << "not watching:" << error.c_str();
    if (!warning.empty())
        SayOnce(warning);
}

void TShellChangeNotifier::SayOnce(const std::string& Warning)
{
    if (FLimitSaid)
        return;
    FLimitSaid = true;
    // The reporter is the user's one channel; the log keeps it for debugging.
    qCDebug(lcShellNotifier) << Warning.c_str();
    platform::HandleException(this, std::make_exception_ptr(Exception(Warning)));
}

// The backend's thread has ended: let it go, so that Watching() tells the
// truth, and tell the user. A backend fails once, so this is said once.
void TShellChangeNotifier::Fail(const std::string& Failure)
{
    Stop();
    qCDebug(lcShellNotifier) << Failure.c_str();
    platform::HandleException(this, std::make_exception_ptr(Exception(Failure)));
}

void TShellChangeNotifier::Deliver(const platform::TChangeBatch& Batch)
{
    if (!Batch.Warning.empty())
        SayOnce(Batch.Warning);
    if (!Batch.Failure.empty())
        Fail(Batch.Failure);
    if (Batch.Changed && FOnChange) {
        const TNotifyEvent handler = FOnChange;  // the handler may replace it
        handler(this);
    }
}
