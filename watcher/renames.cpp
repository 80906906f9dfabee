#include "watcher/renames.h"

#include "platform/files/filerecord.h"
#include "platform/runtime/uniquefd.h"
#include "watcher/paths.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <tuple>

namespace {

bool Pairable(const TChangeRecord& r, TVoNotifierExplain reason)
{
    return r.Reason == reason && r.Identity.Inode != 0;
}

// Which file a record is of: a directory pairs with a directory alone, for
// an inode freed by one may be given to a file.
auto FileOf(const TChangeRecord& r)
{
    return std::tuple(r.Device, r.Identity.Inode, platform::IsDirectoryAttr(r.Values.Attr));
}

// The records of one reason that may pair, by device, inode and path.
std::vector<size_t> Candidates(const std::vector<TChangeRecord>& changes, TVoNotifierExplain reason)
{
    std::vector<size_t> out;
    for (size_t i = 0; i < changes.size(); ++i)
        if (Pairable(changes[i], reason))
            out.push_back(i);
    std::sort(out.begin(), out.end(), [&](size_t a, size_t b) {
        const TChangeRecord& x = changes[a];
        const TChangeRecord& y = changes[b];
        return std::tuple_cat(FileOf(x), std::tie(x.Path)) < std::tuple_cat(FileOf(y), std::tie(y.Path));
    });
    return out;
}

bool SameFile(const TChangeRecord& a, const TChangeRecord& b)
{
    return FileOf(a) == FileOf(b);
}

// The content is another when its size or time is.
bool ContentDiffers(const TChangeRecord& deleted, const TChangeRecord& added)
{
    return deleted.Identity.Size != added.Identity.Size || !(deleted.Identity.MTime == added.Identity.MTime);
}

}  // namespace

std::vector<TChangeRecord> PairRenames(std::vector<TChangeRecord> Changes, const TExistedThen& Existed)
{
    const std::vector<size_t> deleted = Candidates(Changes, neDeleted);
    if (deleted.empty())
        return Changes;
    const std::vector<size_t> added = Candidates(Changes, neNew);
    // For each new record, the deletion it pairs with; SIZE_MAX: none.
    std::vector<size_t> pairedWith(Changes.size(), SIZE_MAX);
    std::vector<bool> gone(Changes.size(), false);
    size_t d = 0, a = 0;
    while (d < deleted.size() && a < added.size()) {
        const TChangeRecord& x = Changes[deleted[d]];
        const TChangeRecord& y = Changes[added[a]];
        if (SameFile(x, y)) {
            if (!ContentDiffers(x, y) || (Existed && Existed(x, y))) {
                pairedWith[added[a]] = deleted[d];
                gone[deleted[d]] = true;
            }
            ++d;
            ++a;
        } else if (FileOf(x) < FileOf(y)) {
            ++d;
        } else {
            ++a;
        }
    }
    std::vector<TChangeRecord> out;
    out.reserve(Changes.size());
    for (size_t i = 0; i < Changes.size(); ++i) {
        if (gone[i])
            continue;
        if (pairedWith[i] == SIZE_MAX) {
            out.push_back(std::move(Changes[i]));
            continue;
        }
        const TChangeRecord& old = Changes[pairedWith[i]];
        // A directory's content is its records.
        const bool changed = ContentDiffers(old, Changes[i]) && !platform::IsDirectoryAttr(old.Values.Attr);
        TChangeRecord renamed = std::move(Changes[i]);
        renamed.Reason = neRenamed;
        renamed.From = old.Path;
        out.push_back(renamed);
        if (changed) {
            renamed.Reason = neChanged;
            renamed.From.clear();
            out.push_back(std::move(renamed));
        }
    }
    return out;
}

bool BornBy(const std::string& Root, const TChangeRecord& Deleted, const TChangeRecord& Added)
{
    const std::string root = WithTrailingSlash(Root);
    if (!Added.Path.starts_with(root))
        return false;
    // Reached as the cycle reached it: from the root one name at a time,
    // so that a directory replaced by a link is not entered.
    const std::string_view relative = std::string_view(Added.Path).substr(root.size());
    const size_t slash = relative.rfind('/');
    const bool below = slash != std::string_view::npos;
    const platform::UniqueFd at(platform::OpenBelow(root, below ? relative.substr(0, slash) : "", O_PATH));
    platform::FileTime born;
    if (!at.Valid() || !platform::BirthTimeAt(at.Get(), std::string(below ? relative.substr(slash + 1) : relative), born))
        return false;
    const platform::FileTime& seen = Deleted.Identity.MTime;
    return born.Sec < seen.Sec || (born.Sec == seen.Sec && born.Nsec <= seen.Nsec);
}
