/*
 * Delivers a notice to its handler, with the log as fallback.
 */
#include "platform/files/notice.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcNotice, "sentrel.platform.notice", QtWarningMsg)

void RaiseNotice(const TNoticeEvent& Handler, QObject* Sender, const TNotice& Notice)
{
    if (!Handler) {
        qCWarning(lcNotice) << Notice.Text.c_str();
        return;
    }
    // Keeps the running callable alive if replaced.
    const TNoticeEvent handler = Handler;
    handler(Sender, Notice);
}
