/*
 * Turns each reported exception into display text and hands it to one callback, directly or
 * through the event loop depending on the thread that reports it.
 */
#include "app/errorreport.h"

#include "app/filename.h"
#include "app/log.h"
#include "platform/runtime/exceptionreport.h"

#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QThread>

void InstallErrorReporter(QObject* Context, std::function<void(const QString& Text)> Tell)
{
    platform::SetExceptionReporter([Context, Tell = std::move(Tell)](QObject*, std::exception_ptr Error) {
        // Messages name paths by their bytes: shown as the log shows files.
        const QString Text = ShownName(platform::ExceptionMessage(Error));
        qCDebug(lcApp) << "error reported:" << Text;
        // In the right thread the call is direct, so Tell has returned before the reporter does.
        if (QThread::currentThread() == Context->thread())
            Tell(Text);
        else
            QMetaObject::invokeMethod(Context, [Tell, Text] { Tell(Text); }, Qt::QueuedConnection);
    });
}
