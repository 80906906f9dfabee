/*
 * Holds records whose paths lie in large character blocks, each entry keeping a pointer to its
 * length-prefixed path. Records are appended in any order; Settle then sorts them and drops exact
 * repeats, which LowerBound's binary search relies on. The blocks never move, so sorting or
 * growing the entries leaves the path pointers valid.
 */
#include "tests/common/watcher/recordlist.h"

#include <algorithm>
#include <cstring>

namespace {
constexpr size_t kBlockSize = 256 * 1024;
constexpr size_t kMaxLengthBytes = 5;  // a 32-bit length, 7 bits a byte
}  // namespace

std::vector<std::string> TRecordList::Lines() const
{
    std::vector<std::string> out;
    out.reserve(FEntries.size());
    for (int i = 0; i < Count(); ++i)
        out.push_back(Line(i));
    return out;
}

void TRecordList::Clear()
{
    // Entries point into the blocks, so both go together; with no free bytes left, the next Store
    // takes a new block.
    FEntries.clear();
    FEntries.shrink_to_fit();
    FBlocks.clear();
    FBlockFree = 0;
    FBlockNext = nullptr;
}

const char* TRecordList::Store(std::string_view path)
{
    const size_t need = path.size() + kMaxLengthBytes;
    // Room is checked for the longest length prefix, though only the bytes used are deducted
    // below. A path too long for a standard block gets one of its own size, and the rest of the
    // previous block stays unused.
    if (need > FBlockFree) {
        const size_t size = std::max(kBlockSize, need);
        FBlocks.push_back(std::make_unique_for_overwrite<char[]>(size));
        FBlockNext = FBlocks.back().get();
        FBlockFree = size;
    }
    char* at = FBlockNext;
    char* p = at;
    auto len = static_cast<uint32_t>(path.size());
    do {
        *p++ = static_cast<char>((len & 0x7f) | (len > 0x7f ? 0x80 : 0));
        len >>= 7;
    } while (len != 0);
    if (!path.empty())
        std::memcpy(p, path.data(), path.size());
    p += path.size();
    FBlockFree -= size_t(p - at);
    FBlockNext = p;
    return at;
}

void TRecordList::Append(std::string_view path, const TRecordValues& v, const platform::FileIdentity& id)
{
    FEntries.push_back(Entry{Store(path), v.Attr, v.Time, id});
}

void TRecordList::AppendFrom(const TRecordList& other, int i)
{
    Append(other.Path(i), other.Values(i), other.Identity(i));
}

void TRecordList::Settle(int held)
{
    // The first `held` records must already be sorted by path; only the tail is sorted before the
    // two runs are merged.
    auto key = [](const Entry& e) { return PathAt(e.Path); };
    auto less = [&](const Entry& a, const Entry& b) { return key(a) < key(b); };
    const auto mid = FEntries.begin() + held;
    std::stable_sort(mid, FEntries.end(), less);
    std::inplace_merge(FEntries.begin(), mid, FEntries.end(), less);
    // Stable throughout, so of equal records the first held survives.
    auto same = [&](const Entry& a, const Entry& b) {
        return key(a) == key(b) && a.Attr == b.Attr && a.Time == b.Time && a.Identity == b.Identity;
    };
    std::vector<Entry> kept;
    kept.reserve(FEntries.size());
    for (size_t i = 0; i < FEntries.size(); ++i) {
        bool dup = false;
        // Looks back over all kept records of this path, not just the last: values X, Y, X become
        // X, Y. Records with the same path but different values all stay.
        for (size_t j = kept.size(); j-- > 0 && key(kept[j]) == key(FEntries[i]);)
            if (same(kept[j], FEntries[i])) {
                dup = true;
                break;
            }
        if (!dup)
            kept.push_back(FEntries[i]);
    }
    FEntries.swap(kept);
}

int TRecordList::LowerBound(std::string_view path, int from) const
{
    // Returns Count() when every path from `from` on is smaller.
    auto it = std::lower_bound(FEntries.begin() + from, FEntries.end(), path,
                               [](const Entry& e, std::string_view p) { return PathAt(e.Path) < p; });
    return static_cast<int>(it - FEntries.begin());
}

void FlattenDirs(const TDirMap& Dirs, std::string_view Prefix, TRecordList& Out)
{
    // Prefix, key and name are joined with nothing between them, so any separators must already be
    // in them. Out is added to, neither cleared nor settled.
    std::string path(Prefix);
    const size_t base = path.size();
    ForEachFile(Dirs, [&](std::string_view key, const TDirFiles& dir, int i) {
        path.resize(base);
        path.append(key);
        path.append(dir.Name(i));
        Out.Append(path, dir.Values(i), dir.Identity(i));
    });
}
