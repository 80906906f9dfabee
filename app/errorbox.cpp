/*
 * Reduces a reported exception to its message, logs it, and opens a modal box: directly on the
 * main thread, through qApp's event queue from any other.
 */
#include "app/errorbox.h"

#include "app/log.h"
#include "platform/runtime/exceptionreport.h"
#include "platform/runtime/mainthread.h"

#include <QApplication>
#include <QMessageBox>
#include <QMetaObject>

namespace {

void ShowError(const QString& Text)
{
    // With no active window the parent is null and the box stands alone; the call returns once it
    // is closed.
    QMessageBox::critical(QApplication::activeWindow(), QStringLiteral("Sentrel"), Text);
}

}  // namespace

void InstallErrorBoxReporter()
{
    platform::SetExceptionReporter([](QObject*, std::exception_ptr Error) {
        const QString Text = QString::fromStdString(platform::ExceptionMessage(Error));
        qCWarning(lcApp) << "error reported:" << Text;
        // A worker thread must not wait for the user: the box is queued.
        if (platform::IsMainThread())
            ShowError(Text);
        else
            QMetaObject::invokeMethod(qApp, [Text] { ShowError(Text); }, Qt::QueuedConnection);
    });
}
