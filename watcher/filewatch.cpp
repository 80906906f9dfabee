#include "watcher/filewatch.h"

std::string DirectoryPart(const std::string& File)
{
    const size_t slash = File.rfind('/');
    return slash == std::string::npos ? std::string() : File.substr(0, slash + 1);
}

TFileWatch::TFileWatch(QObject* Owner, TNotifyFilters Filters, TNotifyEvent OnChange, TNoticeEvent OnNotice)
    : FOwner(Owner), FFilters(Filters), FOnChange(std::move(OnChange)), FOnNotice(std::move(OnNotice))
{
}

TFileWatch::~TFileWatch()
{
    delete FTargetNotifier;
}

void TFileWatch::Read(const std::string& File)
{
    FFileDeletionReported = false;
    platform::FileInfo own, shown;
    platform::FileIdentity target;
    if (!StatWatchedFile(File, own, shown, target))
        own = shown = platform::FileInfo{};
    FFileSize = shown.Size;
    FFileAttr = shown.Attr;
    FFileIdentity = own.Identity;
    FTargetIdentity = target;
}

// The watched file's own status and, when it is a link, what it leads to:
// that is what is reported, and a write there changes nothing of the link.
bool TFileWatch::StatWatchedFile(const std::string& File, platform::FileInfo& Own, platform::FileInfo& Shown,
                                 platform::FileIdentity& Target)
{
    FollowLink(File);
    Target = {};
    if (!platform::StatEntry(File, Own))
        return false;
    Shown = Own;
    if (!FTarget.empty() && platform::StatTarget(File, Shown))
        Target = Shown.Identity;
    return true;
}

void TFileWatch::FollowLink(const std::string& File)
{
    const std::string target = platform::LinkTarget(File);
    if (target == FTarget)
        return;
    FTarget = target;
    // Its own directory is watched already.
    const std::string dir = DirectoryPart(target);
    if (!FTargetNotifier) {
        FTargetNotifier = new TShellChangeNotifier(FOwner);
        FTargetNotifier->setNotifyFilters(FFilters);
        FTargetNotifier->setWatchSubTree(false);
        FTargetNotifier->setOnChange(FOnChange);
        FTargetNotifier->setOnNotice(FOnNotice);
    }
    FTargetNotifier->setRoot(dir == DirectoryPart(File) ? std::string() : dir);
}

void TFileWatch::Check(const std::string& File, std::vector<TChangeRecord>& Changes)
{
    platform::FileInfo info, shown;
    platform::FileIdentity target;
    if (!StatWatchedFile(File, info, shown, target)) {
        // Once per absence: the cycles that follow (the reporting of the
        // deletion may itself start one) have nothing new to say.
        if (!FFileDeletionReported)
            Changes.push_back({neDeleted, File, TRecordValues{}, 0, {}});
        FFileDeletionReported = true;
        return;
    }
    // A link replaced is a change, as is a write to what it leads to.
    if (shown.Size != FFileSize || shown.Attr != FFileAttr || !(info.Identity == FFileIdentity) ||
        !(target == FTargetIdentity))
        Changes.push_back({neChanged, File, TRecordValues{shown.Size, shown.Attr, shown.Time}, shown.Identity.Size,
                           shown.Identity.MTime, {}, shown.Device, shown.Identity});
    FFileSize = shown.Size;
    FFileAttr = shown.Attr;
    FFileIdentity = info.Identity;
    FTargetIdentity = target;
    FFileDeletionReported = false;
}
