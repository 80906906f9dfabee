/*
 * Keeps one set of test faults for the whole process and publishes its address through the seam's
 * global pointer. Single settings are written straight into it. Listing and status faults go
 * through EditReadFaults, which replaces their shared table under the lock.
 */
#include "tests/common/faults/faults.h"

#include "platform/files/faultseam.h"

#include <algorithm>
#include <sys/stat.h>

namespace platform {

namespace {

// The faults, armed in the seam from the first use on.
faults::TFaults& Faults()
{
    static faults::TFaults armed;
    faults::gArmed.store(&armed, std::memory_order_release);
    return armed;
}

template <typename Edit>
void EditReadFaults(Edit edit)
{
    // The table is copied, edited and swapped in, so whoever still holds the previous pointer
    // keeps an unchanged table. With all three lists empty the pointer goes back to null and
    // ReadsSet to false.
    faults::TFaults& armed = Faults();
    std::lock_guard lock(armed.Lock);
    auto reads = armed.Reads ? std::make_shared<ReadFaults>(*armed.Reads) : std::make_shared<ReadFaults>();
    edit(*reads);
    const bool any = !reads->Listings.empty() || !reads->Stats.empty() || !reads->BeforeStats.empty();
    armed.Reads = any ? std::move(reads) : nullptr;
    armed.ReadsSet = any;
}

}  // namespace

void SetWatchLimitForTesting(int Count, int Errno)
{
    faults::TFaults& armed = Faults();
    // The limit is stored last, after the count is back at zero and the error is in place.
    armed.WatchesMade = 0;
    armed.WatchFailure = Errno;
    armed.WatchLimit = Count;
}

void FailInotifyInitForTesting(int Errno)
{
    Faults().InitFailure = Errno;
}

void OverflowAfterForTesting(int Events)
{
    // Zero and negative counts are both stored as -1, the withdrawn state.
    Faults().OverflowAfter = Events > 0 ? Events : -1;
}

void FailNextReadForTesting(int Errno)
{
    Faults().ReadFailure = Errno;
}

void SetFileSystemTypeForTesting(const std::string& Prefix, int64_t Type)
{
    faults::TFaults& armed = Faults();
    std::lock_guard lock(armed.Lock);
    armed.FileSystemPrefix = Prefix;
    armed.FileSystemType = Type;
}

void FailListingForTesting(const std::string& Dir, int Nth, int Errno)
{
    // The directory is known by device and inode, so another path to it matches too. If it cannot
    // be looked up, nothing changes, and an earlier fault stays.
    struct stat st;
    if (::stat(Dir.c_str(), &st) != 0)
        return;
    EditReadFaults([&](ReadFaults& faults) {
        // Erasing first leaves at most one fault per directory; an Nth below 1 counts as 1.
        std::erase_if(faults.Listings, [&](const ReadFaults::Listing& l) {
            return l.Device == st.st_dev && l.Inode == st.st_ino;
        });
        if (Errno != 0)
            faults.Listings.push_back(ReadFaults::Listing{st.st_dev, st.st_ino, std::max(1, Nth), Errno});
    });
}

void FailStatForTesting(const std::string& Name, int Errno)
{
    EditReadFaults([&](ReadFaults& faults) {
        std::erase_if(faults.Stats, [&](const auto& s) { return s.first == Name; });
        if (Errno != 0)
            faults.Stats.emplace_back(Name, Errno);
    });
}

void AfterHashForTesting(std::function<void(const std::string& Name)> Then)
{
    Faults().AfterHash = std::move(Then);
}

void BeforeStatForTesting(const std::string& Name, std::function<void()> Then)
{
    EditReadFaults([&](ReadFaults& faults) {
        std::erase_if(faults.BeforeStats, [&](const auto& b) { return b.first == Name; });
        if (Then)
            faults.BeforeStats.emplace_back(Name, std::move(Then));
    });
}

void ClearReadFaultsForTesting()
{
    // AfterHash lives outside this table and stays set.
    EditReadFaults([](ReadFaults& faults) { faults = ReadFaults(); });
}

uint64_t PollLooksForTesting()
{
    return Faults().PollLooks.load();
}

}  // namespace platform
