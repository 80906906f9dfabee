#pragma once

// What the watcher tells its user about the tree: news, not a fault. Every
// such message is one of these, raised through one event of the component
// and shown by each program its own way (the log and the tray in sentrel,
// stderr in sentrel-watch).

#include <cstdint>
#include <functional>
#include <string>

class QObject;

struct TNotice {
    enum TKind : uint8_t {
        nkPolled,       // directories inotify cannot serve are polled; Text says why
        nkWatchEnded,   // change notification failed for good: nothing more is seen
        nkRootGone,     // the watched directory went; it is waited for
        nkUnreadable,   // a directory cannot be read; its files are kept as they were
    };
    TKind Kind = nkPolled;
    std::string Path;  // the directory it is about
    int Errno = 0;     // the cause, where a system call gave one
    std::string Text;  // the sentence for the user
};

using TNoticeEvent = std::function<void(QObject* Sender, const TNotice& Notice)>;

// Calls `Handler` (a copy: it may replace itself) or, where nobody takes
// notices, writes it to the log.
void RaiseNotice(const TNoticeEvent& Handler, QObject* Sender, const TNotice& Notice);
