#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>

#include <map>

class QDBusPendingCallWatcher;

// Desktop notifications through the session bus's notification server
// (org.freedesktop.Notifications). One notification per kind of event: the
// files of that kind that follow while it is still shown are added to its
// body, replacing it, so a burst of files is one notification. Its default
// action ("Restore") raises Restore. Every call is asynchronous: a missing
// or stuck server never holds the program up; a failure raises Failed.
class TDesktopNotifier : public QObject {
    Q_OBJECT

public:
    // Through the session bus, or the connection named BusName (one that
    // QDBusConnection::connectToBus made). The bus is first touched by the
    // first notification: a program that never notifies never connects.
    explicit TDesktopNotifier(QObject* parent = nullptr, const QString& BusName = {});

    // Summary is the kind's text; File is added to that kind's body.
    void Notify(int Kind, const QString& Summary, const QString& File);

    // Takes back every notification on view, for the program's end: their
    // Restore would find no one. Waits a second at most for the server.
    void CloseAll();

    // At most this many files are listed; the rest are counted.
    static constexpr int MaxFilesShown = 10;
    // The server's number for the kind's notification on view; 0 when none.
    uint NotificationId(int Kind) const;

signals:
    void Restore();
    // The server could not be reached or refused the notification.
    void Failed(const QString& Summary, const QString& Body, const QString& Why);

private slots:
    void ActionInvoked(uint Id, const QString& Key);
    void NotificationClosed(uint Id, uint Reason);

private:
    struct TShown {
        uint Id = 0;  // the server's number, 0 until it answered
        QString Summary;
        QStringList Files;
        int More = 0;
        bool Sending = false;  // a call is on its way
        bool Dirty = false;    // files came while it was
    };
    void Connect();
    void Send(int Kind);
    void Answered(int Kind, QDBusPendingCallWatcher* Call);
    QString Body(const TShown& Shown) const;

    QString FBusName;
    QDBusConnection FBus{QString()};
    bool FConnected = false;
    std::map<int, TShown> FShown;
    bool FMarkup = false;
    bool FReady = false;  // the server's capabilities are known
};
