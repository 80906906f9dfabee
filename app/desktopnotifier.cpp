/*
 * Keeps one record per kind of event and mirrors it to the notification server over D-Bus.
 * Notify() adds a file to its record and either sends it or, while a call is under way or the
 * capabilities are not known, marks it dirty; the answer that ends the wait sends what is dirty.
 * The number the server returned goes along with the next call, so that it replaces the
 * notification on view. Signals from the server are matched to records by that number.
 */
#include "app/desktopnotifier.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QLoggingCategory>
#include <QVariantMap>

#include <vector>

Q_LOGGING_CATEGORY(lcNotify, "sentrel.notify", QtWarningMsg)

namespace {

const QString Service = QStringLiteral("org.freedesktop.Notifications");
const QString Path = QStringLiteral("/org/freedesktop/Notifications");
const QString Interface = QStringLiteral("org.freedesktop.Notifications");
const QString DefaultAction = QStringLiteral("default");

}  // namespace

TDesktopNotifier::TDesktopNotifier(QObject* parent, const QString& BusName) : QObject(parent), FBusName(BusName) {}

void TDesktopNotifier::Connect()
{
    if (FConnected)
        return;
    FConnected = true;
    FBus = FBusName.isEmpty() ? QDBusConnection::sessionBus() : QDBusConnection(FBusName);
    // Both signals are subscribed to before the first Notify call goes out, so that an early click
    // or closing is not missed.
    FBus.connect(Service, Path, Interface, QStringLiteral("ActionInvoked"), this, SLOT(ActionInvoked(uint, QString)));
    FBus.connect(Service, Path, Interface, QStringLiteral("NotificationClosed"), this,
                 SLOT(NotificationClosed(uint, uint)));
    // A server that reads markup in bodies gets file names escaped, so that
    // a '<' in a name shows as itself. Notifications wait for the answer.
    auto* Caps = new QDBusPendingCallWatcher(
        FBus.asyncCall(QDBusMessage::createMethodCall(Service, Path, Interface, QStringLiteral("GetCapabilities"))),
        this);
    connect(Caps, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* Done) {
        Done->deleteLater();
        const QDBusPendingReply<QStringList> Reply = *Done;
        if (!Reply.isError())
            FMarkup = Reply.value().contains(QStringLiteral("body-markup"));
        // Set after an error too, or the waiting notifications would be held for good; file names
        // then go out unescaped.
        FReady = true;
        // Send() looks up a key that exists and adds none, so the map can be walked meanwhile.
        for (auto& [Kind, Shown] : FShown)
            if (Shown.Dirty)
                Send(Kind);
    });
}

void TDesktopNotifier::Notify(int Kind, const QString& Summary, const QString& File)
{
    Connect();
    TShown& Shown = FShown[Kind];
    Shown.Summary = Summary;
    // With twelve files, ten are listed and More ends at 2, shown as "and 2 more".
    if (Shown.Files.size() < MaxFilesShown)
        Shown.Files.append(File);
    else
        ++Shown.More;
    if (Shown.Sending || !FReady) {
        Shown.Dirty = true;
        return;
    }
    Send(Kind);
}

QString TDesktopNotifier::Body(const TShown& Shown) const
{
    QStringList Lines;
    for (const QString& File : Shown.Files)
        Lines.append(FMarkup ? File.toHtmlEscaped() : File);
    if (Shown.More > 0)
        Lines.append(QStringLiteral("and %1 more").arg(Shown.More));
    return Lines.join(u'\n');
}

void TDesktopNotifier::Send(int Kind)
{
    TShown& Shown = FShown[Kind];
    Shown.Sending = true;
    // Cleared before the call: a file that comes while it is under way sets it again, and
    // Answered() then sends once more.
    Shown.Dirty = false;
    QDBusMessage Call = QDBusMessage::createMethodCall(Service, Path, Interface, QStringLiteral("Notify"));
    const QStringList Actions{DefaultAction, QStringLiteral("Restore")};
    QVariantMap Hints;
    Hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("sentrel"));
    // An Id of 0 asks for a new notification, another number replaces that one; -1 leaves the time
    // on view to the server.
    Call << QStringLiteral("Sentrel") << Shown.Id << QStringLiteral("sentrel") << Shown.Summary << Body(Shown)
         << Actions << Hints << int(-1);
    auto* Watcher = new QDBusPendingCallWatcher(FBus.asyncCall(Call), this);
    connect(Watcher, &QDBusPendingCallWatcher::finished, this, [this, Kind](QDBusPendingCallWatcher* Done) {
        Answered(Kind, Done);
    });
}

void TDesktopNotifier::Answered(int Kind, QDBusPendingCallWatcher* Call)
{
    Call->deleteLater();
    TShown& Shown = FShown[Kind];
    Shown.Sending = false;
    const QDBusPendingReply<uint> Reply = *Call;
    if (Reply.isError()) {
        const QString Why = Reply.error().name() + ": " + Reply.error().message();
        qCWarning(lcNotify).noquote() << "the desktop notification failed:" << Why;
        // The body is built anew, so it also holds files that came after the failed call. With the
        // record erased, the next file starts again from Id 0.
        emit Failed(Shown.Summary, Body(Shown), Why);
        FShown.erase(Kind);
        return;
    }
    Shown.Id = Reply.value();
    qCDebug(lcNotify) << "notification" << Shown.Id << "shown:" << Shown.Summary << Shown.Files;
    if (Shown.Dirty)
        Send(Kind);
}

void TDesktopNotifier::CloseAll()
{
    std::vector<QDBusPendingCall> Calls;
    for (const auto& [Kind, Shown] : FShown) {
        // Not answered yet, so there is no number to close it by.
        if (Shown.Id == 0)
            continue;
        QDBusMessage Call = QDBusMessage::createMethodCall(Service, Path, Interface, QStringLiteral("CloseNotification"));
        Call << Shown.Id;
        Calls.push_back(FBus.asyncCall(Call, 1000));
    }
    FShown.clear();
    // Sent together, so a server that does not answer costs one timeout.
    for (QDBusPendingCall& Call : Calls)
        Call.waitForFinished();
}

uint TDesktopNotifier::NotificationId(int Kind) const
{
    const auto Found = FShown.find(Kind);
    return Found == FShown.end() ? 0 : Found->second.Id;
}

void TDesktopNotifier::ActionInvoked(uint Id, const QString& Key)
{
    qCDebug(lcNotify) << "action" << Key << "of notification" << Id;
    for (const auto& [Kind, Shown] : FShown) {
        // Records that still wait for their first number hold 0, which must match no signal.
        if (Shown.Id == Id && Id != 0) {
            if (Key == DefaultAction)
                emit Restore();
            return;
        }
    }
}

void TDesktopNotifier::NotificationClosed(uint Id, uint Reason)
{
    qCDebug(lcNotify) << "notification" << Id << "closed, reason" << Reason;
    // The next file of that kind starts a new notification.
    for (auto It = FShown.begin(); It != FShown.end(); ++It) {
        // A record with a call under way stays: the answer brings the number that is valid from
        // then on, and Answered() may have to send its files again.
        if (It->second.Id == Id && Id != 0 && !It->second.Sending) {
            FShown.erase(It);
            return;
        }
    }
}
