/*
 * Gives the files of a fresh scan their content hashes, reading as few of them as the verify mode
 * allows. ToRead first settles each directory by name against its stored counterpart, copying
 * hashes that still hold and listing the files left; ReadHashes then opens the directory and
 * hashes those. HashDirContents does this for one directory in the calling thread, while
 * HashContents lists the work of a whole map before sharing it among threads. The lists hold
 * indexes into the fresh directories, so these must not be reordered until the reading is over.
 */
#include "watcher/contentcheck.h"

#include "platform/files/contenthash.h"
#include "platform/runtime/uniquefd.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// Links, devices and files larger than maxSize are neither read nor given a stored hash; a file of
// exactly maxSize is read.
bool Readable(const TDirFiles& dir, int i, uint64_t maxSize)
{
    const platform::FileIdentity id = dir.Identity(i);
    return S_ISREG(id.Mode) && id.Size <= maxSize;
}

// The files of `fresh` to read, appended to `read`; the others take the
// stored hash.
void ToRead(const TContentCheck& check, TDirFiles& fresh, const TDirFiles* stored, std::vector<int>& read)
{
    int i = 0;
    for (int j = 0; j < fresh.Count(); ++j) {
        if (!Readable(fresh, j, check.MaxSize))
            continue;
        // Both directories are sorted by name, so one forward pass of i finds the match for each
        // j.
        while (stored && i < stored->Count() && stored->Name(i) < fresh.Name(j))
            ++i;
        if (check.Mode != TVerifyMode::All && stored && i < stored->Count() && stored->Name(i) == fresh.Name(j)) {
            const std::optional<uint64_t> hash = stored->Content(i);
            // A stored hash is reused only while the values and the whole identity are equal. An
            // unchanged file that has no stored hash is read as well.
            if (hash && stored->Values(i) == fresh.Values(j) && stored->Identity(i) == fresh.Identity(j)) {
                fresh.SetContent(j, hash);
                continue;
            }
        }
        read.push_back(j);
    }
}

void ReadHashes(const TContentCheck& check, const std::string& root, const std::string& key, TDirFiles& fresh,
                std::span<const int> files, std::atomic<uint64_t>* bytes, const std::atomic<bool>* cancel)
{
    // Below the root nothing is followed, as the walk reached the directory.
    const platform::UniqueFd dir(platform::OpenBelow(root, key, O_PATH));
    // The files then get no hash here, and a comparison lacking one of the two hashes goes by
    // values and version instead.
    if (!dir.Valid())
        return;
    std::string name;
    for (int j : files) {
        // Looked at between files, so a file already being read is finished first. Relaxed order
        // is enough, as the flag passes no other data between threads.
        if (cancel && cancel->load(std::memory_order_relaxed))
            return;
        name.assign(fresh.Name(j));
        const platform::FileIdentity id = fresh.Identity(j);
        fresh.SetContent(j, platform::HashEntryAt(dir.Get(), name, id, check.MaxSize));
        if (bytes)
            *bytes += id.Size;
    }
}

}  // namespace

void HashDirContents(const TContentCheck& Check, const std::string& Root, const std::string& Key, TDirFiles& Fresh,
                     const TDirFiles* Stored)
{
    if (Check.Mode == TVerifyMode::Off)
        return;
    std::vector<int> files;
    ToRead(Check, Fresh, Stored, files);
    if (!files.empty())
        ReadHashes(Check, Root, Key, Fresh, files, nullptr, nullptr);
}

bool HashContents(const TContentCheck& Check, const std::string& Root, TDirMap& Fresh, const TDirMap& Stored,
                  int Threads, const std::atomic<bool>* Cancel)
{
    if (Check.Mode == TVerifyMode::Off)
        return true;
    // One list of every file to read, in one block the heap gives back
    // whole, rather than one per directory among the snapshot's own.
    struct TWork {
        const std::string* Key;
        TDirFiles* Dir;
        size_t First, Last;  // of `read`
    };
    std::vector<TWork> work;
    std::vector<int> read;
    THashProgress all;
    for (auto& [key, files] : Fresh) {
        const auto stored = Stored.find(key);
        // The directories share `read`: with 3 files to read in the first and 2 in the second,
        // their ranges are [0, 3) and [3, 5). Offsets are kept because a growing vector may move
        // its elements.
        const size_t first = read.size();
        ToRead(Check, files, stored == Stored.end() ? nullptr : &stored->second, read);
        if (read.size() == first)
            continue;
        files.ReserveContent();
        all.FilesAll += read.size() - first;
        for (size_t k = first; k < read.size(); ++k)
            all.BytesAll += files.Identity(read[k]).Size;
        work.push_back(TWork{&key, &files, first, read.size()});
    }
    if (work.empty())
        return !(Cancel && Cancel->load());
    // A directory at a time to each thread: each writes only its own.
    std::atomic<size_t> next{0};
    std::atomic<uint64_t> files{0}, bytes{0};
    std::mutex lock;
    std::condition_variable over;
    // At least one thread, and no more than there are directories, up to 64: 8 asked for 3
    // directories gives 3. The empty case has returned above, so the upper bound is never below 1,
    // as clamp requires.
    int running = std::clamp(Threads, 1, static_cast<int>(std::min<size_t>(work.size(), 64)));
    const auto hash = [&] {
        // The atomic counter hands out each index once, so no two threads write to the same
        // directory.
        for (size_t i; (i = next++) < work.size();) {
            const std::span<const int> some(read.data() + work[i].First, work[i].Last - work[i].First);
            ReadHashes(Check, Root, *work[i].Key, *work[i].Dir, some, &bytes, Cancel);
            files += some.size();
        }
        // Counting down under the lock keeps the waiter from missing the signal between its test
        // of `running` and its sleep.
        std::lock_guard held(lock);
        if (--running == 0)
            over.notify_all();
    };
    std::vector<std::jthread> pool;
    for (int t = running; t > 0; --t) {
        try {
            pool.emplace_back(hash);
        } catch (const std::system_error&) {
            // No thread to be had: those running do the work.
            std::lock_guard held(lock);
            // Here t counts the threads not started, the failed one included: if the third of 4
            // fails, t is 2 and `running` drops by 2. Without this the wait below would never end.
            running -= t;
            break;
        }
    }
    if (pool.empty()) {
        // The count fell to 0 when the first thread failed; set to 1, it is brought back to 0 by
        // the call itself, and the wait returns at once.
        running = 1;
        hash();
    }
    {
        std::unique_lock held(lock);
        // Progress is told from the calling thread at each 3 seconds that pass without the end, so
        // short work reports none. The lock is held meanwhile, and a worker that finishes waits
        // for the handler to return.
        while (!over.wait_for(held, std::chrono::seconds(3), [&] { return running == 0; }))
            if (Check.Progress) {
                THashProgress now = all;
                now.Files = files;
                now.Bytes = bytes;
                Check.Progress(now);
            }
    }
    // Joins the threads, which use this function's locals by reference; `running` at 0 does not
    // yet mean that they have ended.
    pool.clear();
    return !(Cancel && Cancel->load());
}
