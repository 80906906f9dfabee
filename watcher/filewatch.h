#pragma once

// File mode of TVoFilesNotifier: one file, looked at by its status at each
// cycle. When it is a link, what it leads to is what is reported, and the
// directory of the link's target is watched as well.

#include "platform/files/filerecord.h"
#include "platform/files/shellnotifier.h"
#include "watcher/records.h"

#include <string>
#include <vector>

// Everything up to and including the last '/', or empty without one.
std::string DirectoryPart(const std::string& File);

class TFileWatch {
public:
    // `Owner` owns the notifier on the target's directory; `OnChange` and
    // `OnNotice` are what it calls.
    TFileWatch(QObject* Owner, TNotifyFilters Filters, TNotifyEvent OnChange, TNoticeEvent OnNotice);
    ~TFileWatch();
    TFileWatch(const TFileWatch&) = delete;
    TFileWatch& operator=(const TFileWatch&) = delete;

    // What `File` is now becomes what the next look compares with.
    void Read(const std::string& File);
    // Appends to `Changes` what differs in `File` since the last look.
    void Check(const std::string& File, std::vector<TChangeRecord>& Changes);
    int32_t FileSize() const { return FFileSize; }

private:
    bool StatWatchedFile(const std::string& File, platform::FileInfo& Own, platform::FileInfo& Shown,
                         platform::FileIdentity& Target);
    void FollowLink(const std::string& File);

    QObject* FOwner;
    TNotifyFilters FFilters;
    TNotifyEvent FOnChange;
    TNoticeEvent FOnNotice;
    int32_t FFileSize = 0;
    int32_t FFileAttr = 0;
    platform::FileIdentity FFileIdentity;
    // When the file is a link: what it leads to, its identity, and a
    // notifier on its directory when that is another.
    std::string FTarget;
    platform::FileIdentity FTargetIdentity;
    TShellChangeNotifier* FTargetNotifier = nullptr;
    // The file's absence was reported and it has not come back since.
    bool FFileDeletionReported = false;
};
