/*
 * Turns directory snapshots, and the edits made to them later, into checksummed blocks of bytes
 * and back. Encoders append to a string, where a block is opened, filled and sealed in place
 * before the next one opens. The order is head, trees, end, then appended cycles and told marks;
 * DecodeState refuses another. It walks the blocks once, applies cycles to the trees already read
 * and hands the result over at the very end. PutDir and ReadDirs, like PutEdit and ReadCycle,
 * mirror each other field by field and must change together.
 */
#include "watcher/statefile.h"

#include "platform/runtime/littleendian.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <optional>
#include <system_error>
#include <thread>

namespace {

constexpr std::string_view kMagic = "SNTRLSTA";
// Written low byte first, 0x44414548 becomes the bytes 48 45 41 44, so the kinds can be read as
// letters in a dump of the file.
constexpr uint32_t kHead = 0x44414548;  // "HEAD"
constexpr uint32_t kTree = 0x45455254;  // "TREE"
constexpr uint32_t kDirs = 0x53524944;  // "DIRS"
constexpr uint32_t kEnd = 0x2e444e45;   // "END."
constexpr uint32_t kCycle = 0x4c435943;  // "CYCL"
constexpr uint32_t kTold = 0x444c4f54;   // "TOLD"
// No real time has it: a file marked with it differs from any there.
constexpr uint32_t kUnreportedNsec = 1'000'000'000;
// A block is cut once its payload passes this; the reader refuses one
// past kLargestBlock before it allocates anything for it.
constexpr size_t kBlockTarget = 256 * 1024;
constexpr size_t kLargestBlock = 64 * 1024 * 1024;
// PutDir sizes its record buffer by this, so a longer name in a snapshot would overrun it; the
// readers refuse longer names for both records and edits.
constexpr size_t kLongestName = 255;
// The first version whose files hold their rights, owners and content hash.
constexpr uint32_t kRightsVersion = 3;

// Eight tables: eight bytes a step (slicing by 8).
using TCrcTables = std::array<std::array<uint32_t, 256>, 8>;

// Table 0 holds the CRC step for one byte, low bit first. Entry i of table k is that same step
// followed by k zero bytes, which is what lets StateCrc32 look up eight bytes independently and
// xor the results.
TCrcTables MakeCrcTables()
{
    TCrcTables t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i)
        for (size_t k = 1; k < 8; ++k)
            t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xff];
    return t;
}

void PutU32(std::string& out, uint32_t v)
{
    out += platform::LittleEndianBytes(v);
}

// Needs four bytes at `at`; DecodeState checks the remaining size before each call.
uint32_t GetU32(std::string_view bytes, size_t at)
{
    return platform::FromLittleEndianBytes<uint32_t>(bytes.substr(at, 4));
}

// Writes v at p, returns the byte after it: up to 10 bytes.
char* VarAt(char* p, uint64_t v)
{
    // Low seven bits go first, and a set high bit says more follow. 300 is 0x12c: its low seven
    // bits are 0x2c, written as 0xac, then 300 >> 7 = 2 is written as 0x02.
    while (v >= 0x80) {
        *p++ = static_cast<char>((v & 0x7f) | 0x80);
        v >>= 7;
    }
    *p++ = static_cast<char>(v);
    return p;
}

uint64_t ZigZag(int64_t v)
{
    // Moves the sign into the lowest bit so that small negative numbers stay short too: 0, -1, 1,
    // -2 become 0, 1, 2, 3. The right shift of a negative v gives all ones, which flips the
    // doubled value.
    return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}

void PutVar(std::string& out, uint64_t v)
{
    char bytes[10];
    out.append(bytes, VarAt(bytes, v) - bytes);
}

// A content hash: a 0, or a 1 and its 8 bytes.
char* ContentAt(char* p, const std::optional<uint64_t>& hash)
{
    *p++ = hash ? 1 : 0;
    if (hash) {
        const std::string bytes = platform::LittleEndianBytes(*hash);
        p = std::copy(bytes.begin(), bytes.end(), p);
    }
    return p;
}

// The HEAD block's checksum from version 3: of the version and the block.
uint32_t HeadCrc(std::string_view VersionAndBlock)
{
    return StateCrc32(VersionAndBlock);
}

void PutText(std::string& out, std::string_view text)
{
    PutVar(out, text.size());
    out.append(text);
}

void PutDir(std::string& out, std::string_view key, const TDirFiles& files, int first, int last);

// A block is made where it ends up: its head, then the payload appended to
// `out`, then EndBlock fills the length in and seals it.
size_t BeginBlock(std::string& out, uint32_t kind)
{
    // The offset is kept instead of a pointer, because appending the payload may reallocate the
    // string. The length is 0 until EndBlock knows it.
    const size_t start = out.size();
    PutU32(out, kind);
    PutU32(out, 0);
    return start;
}

void EndBlock(std::string& out, size_t start)
{
    // The 8 bytes taken off are the kind and the length themselves. A block begun at 12 in a
    // string now 25 bytes long has a payload of 25 - 12 - 8 = 5.
    const auto length = static_cast<uint32_t>(out.size() - start - 8);
    out.replace(start + 4, 4, platform::LittleEndianBytes(length));
    // The length must be in place before this, as the checksum covers it along with the kind and
    // the payload.
    PutU32(out, StateCrc32(std::string_view(out).substr(start)));
}

void PutBlock(std::string& out, uint32_t kind, std::string_view payload)
{
    const size_t start = BeginBlock(out, kind);
    out.append(payload);
    EndBlock(out, start);
}

// A block whose payload is one number.
std::string NumberBlock(uint32_t kind, uint64_t n)
{
    std::string out, payload;
    PutVar(payload, n);
    PutBlock(out, kind, payload);
    return out;
}

// The DIRS blocks of [first, last) appended to `out`. Each directory record
// closes at a bound, so that a directory of any size fits blocks of about
// the target's size.
void PutDirBlocks(std::string& out, TDirMap::const_iterator first, TDirMap::const_iterator last)
{
    constexpr int kFilesPerRecord = 4096;
    // npos means that no block is open. A block is opened only when a record is about to go in, so
    // an empty range writes nothing and no empty block is left behind after a cut.
    size_t block = std::string::npos;
    for (auto it = first; it != last; ++it) {
        const auto& [key, files] = *it;
        int from = 0;
        // Runs once even for a directory without files: its record with count 0 keeps the
        // directory in the snapshot and in the number of directories the TREE block promises. A
        // directory of 10000 files goes out as records of 4096, 4096 and 1808.
        do {
            if (block == std::string::npos)
                block = BeginBlock(out, kDirs);
            const int to = std::min(files.Count(), from + kFilesPerRecord);
            PutDir(out, key, files, from, to);
            from = to;
            // Checked after a whole record, so a record never straddles two blocks. The next one,
            // perhaps of the same directory, opens a new block.
            if (out.size() - block >= kBlockTarget) {
                EndBlock(out, block);
                block = std::string::npos;
            }
        } while (from < files.Count());
    }
    if (block != std::string::npos)
        EndBlock(out, block);
}

// Reads a block's payload; every read is checked, and a failed one leaves
// the reader failed for good.
class TReader {
public:
    explicit TReader(std::string_view bytes) : FBytes(bytes) {}
    bool Ok() const { return FOk; }
    bool AtEnd() const { return FAt == FBytes.size(); }

    // Stops at the end of the payload or at a number wider than 64 bits. Failure gives 0, which is
    // also a valid number, so callers must ask Ok() before they trust a value.
    uint64_t Var()
    {
        uint64_t v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (FAt >= FBytes.size())
                return Fail();
            const auto byte = static_cast<unsigned char>(FBytes[FAt++]);
            // The tenth byte holds the top bit alone.
            if (shift == 63 && byte > 1)
                return Fail();
            v |= static_cast<uint64_t>(byte & 0x7f) << shift;
            if ((byte & 0x80) == 0)
                return v;
        }
        return Fail();
    }
    int64_t Signed()
    {
        const uint64_t v = Var();
        // Undoes ZigZag: the lowest bit is turned into all zeros or all ones and flips the rest. 3
        // gives 1 xor all ones, which is -2.
        return static_cast<int64_t>((v >> 1) ^ (~(v & 1) + 1));
    }
    // As ContentAt wrote it; false when malformed.
    bool Content(std::optional<uint64_t>& hash)
    {
        const uint64_t flag = Var();
        if (!FOk || flag > 1 || (flag == 1 && FBytes.size() - FAt < 8)) {
            Fail();
            return false;
        }
        hash.reset();
        if (flag == 1) {
            hash = platform::FromLittleEndianBytes<uint64_t>(FBytes.substr(FAt, 8));
            FAt += 8;
        }
        return true;
    }
    // A length and that many bytes, refused above `most`. The view points into the payload, so
    // callers copy what has to outlive it.
    std::string_view Text(size_t most)
    {
        const uint64_t n = Var();
        // The length is compared with what is left, not added to FAt, so a huge one cannot wrap
        // around and pass.
        if (!FOk || n > most || n > FBytes.size() - FAt) {
            Fail();
            return {};
        }
        const std::string_view text = FBytes.substr(FAt, n);
        FAt += n;
        return text;
    }
    uint64_t Fail()
    {
        FOk = false;
        // Moving to the end makes AtEnd() true and later reads fail as well. Loops over the
        // payload therefore finish, and a caller can read several numbers in a row and check once.
        FAt = FBytes.size();
        return 0;
    }

private:
    std::string_view FBytes;
    size_t FAt = 0;
    bool FOk = true;
};

bool ValidName(std::string_view name)
{
    return !name.empty() && name.size() <= kLongestName && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// Names a directory below the root: every component a name.
bool ValidKey(std::string_view key)
{
    // The empty key is the root itself.
    if (key.empty())
        return true;
    if (key.back() != '/')
        return false;
    for (size_t at = 0; at < key.size();) {
        // Always finds a slash, since the key was seen to end in one. "a/b/" is checked as "a" and
        // "b"; "a//b/" fails on the empty name between the slashes.
        const size_t slash = key.find('/', at);
        if (!ValidName(key.substr(at, slash - at)))
            return false;
        at = slash + 1;
    }
    return true;
}

platform::FileInfo InfoOf(const TDirFiles& dir, int i)
{
    const TRecordValues v = dir.Values(i);
    return {v.Size, v.Attr, v.Time, dir.Identity(i), dir.Device(i), dir.Content(i)};
}

// Binary search for the first name not less than the wanted one, then a test for equality; -1 when
// it is absent. It relies on the files being sorted by name in the byte order of string_view, the
// order ReadDirs enforces and EditDir keeps.
int FindName(const TDirFiles& dir, std::string_view name)
{
    int low = 0, high = dir.Count();
    while (low < high) {
        const int mid = low + (high - low) / 2;
        if (dir.Name(mid) < name)
            low = mid + 1;
        else
            high = mid;
    }
    return low < dir.Count() && dir.Name(low) == name ? low : -1;
}

// A directory's files with `edits` (by name; none: deleted) merged in.
using TNameEdits = std::map<std::string, std::optional<platform::FileInfo>, std::less<>>;

void EditDir(TDirMap& dirs, const std::string& key, const TNameEdits& edits)
{
    // Deletions alone in a directory that is not there change nothing; going on would create an
    // empty directory.
    const auto found = dirs.find(key);
    if (found == dirs.end() && std::none_of(edits.begin(), edits.end(), [](const auto& e) { return e.second; }))
        return;
    const TDirFiles empty;
    const TDirFiles& old = found == dirs.end() ? empty : found->second;
    TDirFiles merged;
    int i = 0;
    auto edit = edits.begin();
    // A merge of two lists sorted by name. c below 0 takes the old file, above 0 the edit, and 0
    // means both name the same file: the edit replaces it, or drops it when it has no info. With
    // files a, c and edits b (new), c (deleted), the result is a, b.
    while (i < old.Count() || edit != edits.end()) {
        const int c = i == old.Count()        ? 1
                      : edit == edits.end() ? -1
                                            : old.Name(i).compare(edit->first);
        if (c < 0) {
            merged.AppendFrom(old, i++);
            continue;
        }
        if (edit->second)
            merged.Append(edit->first, *edit->second);
        if (c == 0)
            ++i;
        ++edit;
    }
    merged.Shrink();
    // Only now may the entry be replaced, as `old` refers to it throughout the merge. A directory
    // that lost its last file stays in the map with no files.
    dirs[key] = std::move(merged);
}

void PutEdit(std::string& out, const TStateEdit& edit)
{
    PutVar(out, edit.Kind);
    PutText(out, edit.Key);
    PutText(out, edit.Name);
    // A deletion ends after its name; ReadCycle stops at the same place, so the kind has to come
    // first.
    if (edit.Kind == TStateEdit::ekDeleted)
        return;
    // Times and inodes go whole here, not as differences: the edits of a cycle may come from
    // different directories, and none depends on the one before.
    const platform::FileIdentity& id = edit.Info.Identity;
    PutVar(out, id.Size);
    PutVar(out, ZigZag(id.MTime.Sec));
    PutVar(out, id.MTime.Nsec);
    PutVar(out, id.Inode);
    PutVar(out, static_cast<uint32_t>(edit.Info.Attr));
    PutVar(out, ZigZag(edit.Info.Time));
    char rest[3 * 10 + 9];
    char* p = VarAt(rest, id.Mode);
    p = VarAt(p, id.Uid);
    p = VarAt(p, id.Gid);
    p = ContentAt(p, edit.Info.Content);
    out.append(rest, p - rest);
}

// One directory record: `first` to `last` of its files (a directory too
// large for one block goes in several records with the same key).
void PutDir(std::string& out, std::string_view key, const TDirFiles& files, int first, int last)
{
    // The prefix and the differences start from nothing in each record, also when it continues a
    // directory, so a record can be decoded without the one before it.
    PutText(out, key);
    PutVar(out, static_cast<uint64_t>(last - first));
    std::string_view before;
    int64_t sec = 0, time = 0, mode = 0, uid = 0, gid = 0;
    uint64_t inode = 0;
    for (int i = first; i < last; ++i) {
        const std::string_view name = files.Name(i);
        size_t shared = 0;
        // Counts the leading bytes shared with the name before. "main.cpp" after "main.c" is
        // stored as 6 and "pp".
        while (shared < before.size() && shared < name.size() && before[shared] == name[shared])
            ++shared;
        // The record whole in a buffer, appended once: a name of at most
        // 255 bytes, eleven numbers of at most 10 and a hash.
        char record[kLongestName + 11 * 10 + 9];
        const std::string_view rest = name.substr(shared);
        char* p = VarAt(record, shared);
        p = VarAt(p, rest.size());
        p = std::copy(rest.begin(), rest.end(), p);
        const platform::FileIdentity id = files.Identity(i);
        const TRecordValues values = files.Values(i);
        p = VarAt(p, id.Size);
        // Subtracted as unsigned, where wrapping is defined, so that times far apart cannot
        // overflow. Seconds 1000 and then 1003 are stored as the differences 1000 and 3, zigzagged
        // to 2000 and 6.
        p = VarAt(p, ZigZag(static_cast<int64_t>(static_cast<uint64_t>(id.MTime.Sec) - static_cast<uint64_t>(sec))));
        p = VarAt(p, id.MTime.Nsec);
        p = VarAt(p, ZigZag(static_cast<int64_t>(id.Inode - inode)));
        p = VarAt(p, static_cast<uint32_t>(values.Attr));
        p = VarAt(p, ZigZag(int64_t{values.Time} - time));
        // The files of a directory mostly share their rights and owners:
        // one byte each as differences.
        p = VarAt(p, ZigZag(int64_t{id.Mode} - mode));
        p = VarAt(p, ZigZag(int64_t{id.Uid} - uid));
        p = VarAt(p, ZigZag(int64_t{id.Gid} - gid));
        p = ContentAt(p, files.Content(i));
        out.append(record, p - record);
        before = name;
        sec = id.MTime.Sec;
        inode = id.Inode;
        time = values.Time;
        mode = id.Mode;
        uid = id.Uid;
        gid = id.Gid;
    }
}

// A DIRS payload into `dirs`; `lastKey` carries the order over blocks.
bool ReadDirs(std::string_view payload, uint32_t version, TDirMap& dirs, std::string& lastKey, bool& anyDir,
              uint64_t& files, std::string& why)
{
    TReader in(payload);
    std::string name;
    while (!in.AtEnd()) {
        const std::string key(in.Text(payload.size()));
        if (!in.Ok() || !ValidKey(key)) {
            why = "a directory's path is malformed";
            return false;
        }
        // The same key again is the next record of a split directory. anyDir is needed because the
        // root's key is empty, as lastKey is before the first directory: without it a root in
        // first place would count as continued.
        const bool continued = anyDir && key == lastKey;
        if (anyDir && !continued && key <= lastKey) {
            why = "the directories are out of order";
            return false;
        }
        // Finds the entry already begun when the record continues one, so the later files are
        // appended to it and the directory is counted once.
        TDirFiles& dir = dirs[key];
        lastKey = key;
        anyDir = true;
        const uint64_t count = in.Var();
        // Every file takes seven bytes at least.
        if (!in.Ok() || count > payload.size() / 7) {
            why = "a directory's file count is malformed";
            return false;
        }
        // The order check spans the records of a split directory, hence its last name so far.
        // `before` serves the shared prefix instead and starts empty, as PutDir does in each
        // record.
        std::string previous = continued && dir.Count() > 0 ? std::string(dir.Name(dir.Count() - 1)) : std::string();
        std::string before;
        int64_t sec = 0, time = 0, mode = 0, uid = 0, gid = 0;
        uint64_t inode = 0;
        for (uint64_t i = 0; i < count; ++i) {
            const uint64_t shared = in.Var();
            const std::string_view rest = in.Text(kLongestName);
            if (!in.Ok() || shared > before.size() || shared + rest.size() > kLongestName) {
                why = "a file name is malformed";
                return false;
            }
            name.assign(before, 0, shared);
            name.append(rest);
            // Strictly ascending names rule out duplicates as well, and FindName and EditDir
            // depend on the order.
            if (!ValidName(name) || (!previous.empty() && name <= previous)) {
                why = "a file name is malformed or out of order";
                return false;
            }
            platform::FileInfo info;
            info.Identity.Size = in.Var();
            // Wrapping, as the writer's differences did.
            sec = static_cast<int64_t>(static_cast<uint64_t>(sec) + static_cast<uint64_t>(in.Signed()));
            const uint64_t nsec = in.Var();
            inode += static_cast<uint64_t>(in.Signed());
            const uint64_t attr = in.Var();
            time = static_cast<int64_t>(static_cast<uint64_t>(time) + static_cast<uint64_t>(in.Signed()));
            if (version >= kRightsVersion) {
                mode = static_cast<int64_t>(static_cast<uint64_t>(mode) + static_cast<uint64_t>(in.Signed()));
                uid = static_cast<int64_t>(static_cast<uint64_t>(uid) + static_cast<uint64_t>(in.Signed()));
                gid = static_cast<int64_t>(static_cast<uint64_t>(gid) + static_cast<uint64_t>(in.Signed()));
                in.Content(info.Content);
            }
            // The mark kUnreportedNsec itself is let through, so a snapshot changed by
            // MarkUnreported can be saved and read back. The running values are checked here,
            // after adding the differences, because the casts below would otherwise cut them
            // silently.
            if (!in.Ok() || nsec > kUnreportedNsec || attr > UINT16_MAX || time < INT32_MIN || time > INT32_MAX ||
                mode < 0 || mode > UINT16_MAX || uid < 0 || uid > UINT32_MAX || gid < 0 || gid > UINT32_MAX) {
                why = "a file record is malformed";
                return false;
            }
            // An older file knows no rights: Mode 0, taken from the first scan.
            info.Identity.Mode = static_cast<uint32_t>(mode);
            info.Identity.Uid = static_cast<uint32_t>(uid);
            info.Identity.Gid = static_cast<uint32_t>(gid);
            info.Identity.MTime = {sec, static_cast<uint32_t>(nsec)};
            info.Identity.Inode = inode;
            // Keeps the low 32 bits of the size, read as signed: 3000000000 becomes -1294967296.
            // The full size stays in Identity.
            info.Size = static_cast<int32_t>(static_cast<uint32_t>(info.Identity.Size));
            info.Attr = static_cast<int32_t>(attr);
            info.Time = static_cast<int32_t>(time);
            dir.Append(name, info);
            before = name;
            previous = name;
            ++files;
        }
    }
    return true;
}

// A CYCL payload: its tree's index, its cycle and edits.
bool ReadCycle(std::string_view payload, uint32_t version, uint64_t& tree, uint64_t& cycle,
               std::vector<TStateEdit>& edits)
{
    TReader in(payload);
    tree = in.Var();
    cycle = in.Var();
    // At least the tree and the cycle must be there; no edits after them is valid, and
    // EncodeStateCycle writes such a block when it is given none.
    while (in.Ok() && !in.AtEnd()) {
        TStateEdit edit;
        const uint64_t kind = in.Var();
        edit.Key = std::string(in.Text(payload.size()));
        edit.Name = std::string(in.Text(kLongestName));
        if (!in.Ok() || kind > TStateEdit::ekNew || !ValidKey(edit.Key) || !ValidName(edit.Name))
            return false;
        edit.Kind = static_cast<TStateEdit::TKind>(kind);
        if (edit.Kind != TStateEdit::ekDeleted) {
            platform::FileIdentity& id = edit.Info.Identity;
            id.Size = in.Var();
            id.MTime.Sec = in.Signed();
            const uint64_t nsec = in.Var();
            id.Inode = in.Var();
            const uint64_t attr = in.Var();
            const int64_t time = in.Signed();
            uint64_t mode = 0, uid = 0, gid = 0;
            if (version >= kRightsVersion) {
                mode = in.Var();
                uid = in.Var();
                gid = in.Var();
                in.Content(edit.Info.Content);
            }
            // Unlike in a directory record, the mark kUnreportedNsec is refused here: an edit has
            // to carry a time a file can really have.
            if (!in.Ok() || nsec >= kUnreportedNsec || attr > UINT16_MAX || time < INT32_MIN || time > INT32_MAX ||
                mode > UINT16_MAX || uid > UINT32_MAX || gid > UINT32_MAX)
                return false;
            id.Mode = static_cast<uint32_t>(mode);
            id.Uid = static_cast<uint32_t>(uid);
            id.Gid = static_cast<uint32_t>(gid);
            id.MTime.Nsec = static_cast<uint32_t>(nsec);
            edit.Info.Size = static_cast<int32_t>(static_cast<uint32_t>(id.Size));
            edit.Info.Attr = static_cast<int32_t>(attr);
            edit.Info.Time = static_cast<int32_t>(time);
        }
        edits.push_back(std::move(edit));
    }
    return in.Ok();
}

}  // namespace

std::string EncodeStateCycle(size_t Tree, uint64_t Cycle, const std::vector<TStateEdit>& Edits)
{
    std::string out;
    size_t i = 0;
    // Runs at least once, so a cycle without edits still leaves a block. Each further block
    // repeats the tree and the cycle, which is why DecodeState accepts the same cycle number
    // several times in a row.
    do {
        const size_t block = BeginBlock(out, kCycle);
        PutVar(out, Tree);
        PutVar(out, Cycle);
        while (i < Edits.size() && out.size() - block < kBlockTarget)
            PutEdit(out, Edits[i++]);
        EndBlock(out, block);
    } while (i < Edits.size());
    return out;
}

std::string EncodeStateTold(uint64_t Cycle)
{
    return NumberBlock(kTold, Cycle);
}

void ApplyStateEdits(TDirMap& Dirs, const std::vector<TStateEdit>& Edits)
{
    std::map<std::string, TNameEdits, std::less<>> byDir;
    for (const TStateEdit& edit : Edits) {
        std::optional<platform::FileInfo> info;
        if (edit.Kind != TStateEdit::ekDeleted)
            info = edit.Info;
        // A later edit of the same file replaces an earlier one, so the order of Edits decides:
        // changed and then deleted leaves the file deleted.
        byDir[edit.Key].insert_or_assign(edit.Name, info);
    }
    for (const auto& [key, edits] : byDir)
        EditDir(Dirs, key, edits);
}

void MarkUnreported(TDirMap& Dirs, const std::vector<TStateEdit>& Edits)
{
    std::map<std::string, TNameEdits, std::less<>> byDir;
    for (const TStateEdit& edit : Edits) {
        platform::FileInfo info;
        // The file's present info is taken so that the mark is put on top of it. Where the file is
        // gone, a record with just the mark is added, which gives the comparison something to find
        // missing.
        const auto dir = Dirs.find(edit.Key);
        const int i = dir == Dirs.end() ? -1 : FindName(dir->second, edit.Name);
        if (i >= 0)
            info = InfoOf(dir->second, i);
        info.Identity.MTime.Nsec = kUnreportedNsec;
        // Nor may its hash say it is the same.
        info.Content.reset();
        byDir[edit.Key].insert_or_assign(edit.Name, info);
    }
    // The marks are collected first and merged in afterwards, so the lookups above see the
    // snapshot as it was. Every edit carries info here, so a directory that is not there is
    // created.
    for (const auto& [key, edits] : byDir)
        EditDir(Dirs, key, edits);
}

// Passing an earlier result as Crc continues it: the CRC of "ab" equals that of "b" started with
// the CRC of "a", because the inversion here undoes the one at the end.
uint32_t StateCrc32(std::string_view Bytes, uint32_t Crc)
{
    // Built on first use; a local static is initialised once even when several of
    // EncodeStateTree's threads arrive together.
    static const TCrcTables t = MakeCrcTables();
    uint32_t c = ~Crc;
    const auto* p = reinterpret_cast<const unsigned char*>(Bytes.data());
    size_t n = Bytes.size();
    for (; n >= 8; p += 8, n -= 8) {
        // Put together byte by byte, which gives the same value on any byte order and needs no
        // alignment. The running CRC goes into the first four bytes alone; the last four are
        // looked up as they are.
        const uint32_t lo = c ^ (uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24);
        c = t[7][lo & 0xff] ^ t[6][(lo >> 8) & 0xff] ^ t[5][(lo >> 16) & 0xff] ^ t[4][lo >> 24] ^ t[3][p[4]] ^
            t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    }
    // The seven or fewer bytes left over, one at a time with table 0.
    for (; n > 0; ++p, --n)
        c = t[0][(c ^ *p) & 0xff] ^ (c >> 8);
    return ~c;
}

std::string EncodeStateTree(std::string_view Root, uint64_t FileSystem, const TDirMap& Dirs, int Threads)
{
    std::string out, payload;
    // These counts are a promise: DecodeState refuses the tree unless its DIRS blocks bring
    // exactly as many directories and files.
    const int files = FileCountOf(Dirs);
    PutText(payload, Root);
    PutVar(payload, FileSystem);
    PutVar(payload, Dirs.size());
    PutVar(payload, static_cast<uint64_t>(files));
    PutBlock(out, kTree, payload);
    // About 18 bytes a file (the benchmark tree's), for one allocation.
    out.reserve(out.size() + static_cast<size_t>(files) * 20 + Dirs.size() * 16);
    // A large tree is cut into runs of directories of about the same number
    // of files, each encoded on a thread of its own; the first run goes into
    // `out` at once, the others are appended in their order.
    const int threads = files >= 100'000 ? std::max(1, Threads) : 1;
    // Neighbouring bounds enclose one run. With one thread the loop adds none, which leaves a
    // single run from begin to end and no helpers.
    std::vector<TDirMap::const_iterator> bounds{Dirs.begin()};
    int counted = 0;
    for (auto it = Dirs.begin(); it != Dirs.end() && int(bounds.size()) < threads; ++it) {
        counted += it->second.Count();
        // A cut falls after the directory that reaches the next equal share. With 100000 files and
        // 4 threads the shares end at 25000, 50000 and 75000; directories are never divided, so
        // runs can differ in size.
        if (counted >= files / threads * int(bounds.size()))
            bounds.push_back(std::next(it));
    }
    bounds.push_back(Dirs.end());
    // Two bounds make one run, and the first run goes to `out`, hence two fewer strings than
    // bounds. It is sized once, before any thread starts, as each helper holds a reference to its
    // own element.
    std::vector<std::string> later(bounds.size() - 2);
    std::vector<std::thread> helpers(later.size());
    for (size_t i = 0; i < later.size(); ++i) {
        auto encode = [&, i] { PutDirBlocks(later[i], bounds[i + 1], bounds[i + 2]); };
        try {
            helpers[i] = std::thread(encode);
        } catch (const std::system_error&) {
            encode();  // no thread to be had: here, then
        }
    }
    PutDirBlocks(out, bounds[0], bounds[1]);
    for (size_t i = 0; i < later.size(); ++i) {
        // Not joinable when the run was encoded on this thread. The join must come before the
        // append, and the runs must follow in their order, since ReadDirs requires ascending keys.
        if (helpers[i].joinable())
            helpers[i].join();
        out += later[i];
    }
    return out;
}

std::string StateHead(std::string_view Settings, size_t Trees)
{
    std::string out(kMagic);
    PutU32(out, kStateFormatVersion);
    std::string payload;
    PutText(payload, Settings);
    PutVar(payload, Trees);
    PutBlock(out, kHead, payload);
    // The header's checksum covers the version too: a flipped bit there
    // would have the blocks read by the rules of another.
    const std::string_view sealed = std::string_view(out).substr(kMagic.size(), out.size() - kMagic.size() - 4);
    out.replace(out.size() - 4, 4, platform::LittleEndianBytes(HeadCrc(sealed)));
    return out;
}

std::string StateEnd(size_t Trees)
{
    return NumberBlock(kEnd, Trees);
}

std::string EncodeState(std::string_view Settings, const std::vector<std::string>& Trees)
{
    std::string out = StateHead(Settings, Trees.size());
    for (const std::string& tree : Trees)
        out += tree;
    return out + StateEnd(Trees.size());
}

bool DecodeState(std::string_view Bytes, TSavedState& Out, std::string& Why, uint64_t* LastCycle, uint64_t* Told)
{
    Out = {};
    // Filled instead of Out, so that a failure halfway leaves Out empty. LastCycle and Told are
    // likewise set on success alone.
    TSavedState state;
    auto fail = [&](std::string why) {
        Why = std::move(why);
        return false;
    };
    if (Bytes.size() < kMagic.size() + 4 || Bytes.substr(0, kMagic.size()) != kMagic)
        return fail(Bytes.size() < kMagic.size() + 4 && kMagic.starts_with(Bytes) ? "it is truncated"
                                                                                   : "it is not a state file");
    const uint32_t version = GetU32(Bytes, kMagic.size());
    // Version 1 is version 2 with no cycles appended; version 2 is version
    // 3 without rights, owners or hashes.
    if (version == 0 || version > kStateFormatVersion)
        return fail("its format version is " + std::to_string(version) + ", this program reads version " +
                    std::to_string(kStateFormatVersion));
    size_t at = kMagic.size() + 4;
    bool head = false, end = false;
    uint64_t trees = 0;
    // The tree being read and what its TREE block promised.
    uint64_t wantDirs = 0, wantFiles = 0, files = 0;
    std::string lastKey;
    bool anyDir = false;
    // The cycles appended after the end, by tree.
    std::vector<std::vector<std::pair<uint64_t, TStateEdit>>> cycles;
    uint64_t lastCycle = 0, told = 0;
    // A tree has no closing block of its own, so it is checked when the next TREE or the end
    // arrives. Before the first tree there is nothing to check.
    auto treeWhole = [&] {
        return state.Trees.empty() || (state.Trees.back().Dirs.size() == wantDirs && files == wantFiles);
    };
    while (at < Bytes.size()) {
        if (end && version == 1)
            return fail("it goes on past its end");
        // The smallest block is 12 bytes: kind, length and checksum around an empty payload.
        const bool headless = Bytes.size() - at < 12;
        const uint32_t kind = headless ? 0 : GetU32(Bytes, at);
        const uint32_t length = headless ? 0 : GetU32(Bytes, at + 4);
        // Only before the end: after it, a nonsensical length belongs to an unfinished append,
        // which ends the reading below without an error.
        if (!end && length > kLargestBlock)
            return fail("a block at byte " + std::to_string(at) + " is too large");
        const bool cut = headless || Bytes.size() - at - 12 < length;
        const std::string_view block = Bytes.substr(at, cut ? 0 : 8 + length);
        const bool versioned = kind == kHead && version >= kRightsVersion;
        // `cut` is tested first because the checksum's bytes may not be there. For a versioned
        // head the range starts at the version, right after the magic, as StateHead sealed it.
        const bool sealed = !cut && (versioned ? HeadCrc(Bytes.substr(kMagic.size(), 4 + 8 + length))
                                               : StateCrc32(block)) == GetU32(Bytes, at + 8 + length);
        // After the end, blocks are appended one at a time, each synced
        // before it counts: one a crash cut short ends the file.
        if (end && !sealed)
            break;
        if (cut)
            return fail("it is truncated");
        if (!sealed)
            return fail("the block at byte " + std::to_string(at) + " fails its checksum");
        const std::string_view payload = block.substr(8);
        const std::string where = " at byte " + std::to_string(at);
        at += 12 + length;
        TReader in(payload);
        if (!head && kind != kHead)
            return fail("its header is missing");
        // Before the end no cycle or told block may come, and after it nothing else may.
        if (end != (kind == kCycle || kind == kTold))
            return fail(end ? "it goes on past its end" : "a cycle comes before the end" + where);
        switch (kind) {
        case kHead: {
            if (head)
                return fail("it has two headers");
            head = true;
            state.Settings = std::string(in.Text(payload.size()));
            trees = in.Var();
            if (!in.Ok() || !in.AtEnd())
                return fail("its header is malformed");
            break;
        }
        case kTree: {
            if (!treeWhole())
                return fail("a tree lacks directories" + where);
            TStateTree tree;
            tree.Root = std::string(in.Text(payload.size()));
            tree.FileSystem = in.Var();
            wantDirs = in.Var();
            wantFiles = in.Var();
            if (!in.Ok() || !in.AtEnd() || tree.Root.empty() || tree.Root.back() != '/' || state.Trees.size() >= trees)
                return fail("a tree's header is malformed" + where);
            state.Trees.push_back(std::move(tree));
            files = 0;
            lastKey.clear();
            anyDir = false;
            break;
        }
        case kDirs: {
            if (state.Trees.empty())
                return fail("directories come before their tree" + where);
            std::string why;
            if (!ReadDirs(payload, version, state.Trees.back().Dirs, lastKey, anyDir, files, why))
                return fail(why + where);
            if (files > wantFiles || state.Trees.back().Dirs.size() > wantDirs)
                return fail("a tree holds more than it says" + where);
            break;
        }
        case kEnd: {
            const uint64_t count = in.Var();
            if (!in.Ok() || !in.AtEnd() || count != trees || state.Trees.size() != trees)
                return fail("its end is malformed" + where);
            if (!treeWhole())
                return fail("a tree lacks directories" + where);
            end = true;
            // One list for each tree, so that the index checked in a CYCL block is valid here too.
            cycles.resize(state.Trees.size());
            break;
        }
        case kCycle: {
            uint64_t tree = 0, cycle = 0;
            std::vector<TStateEdit> edits;
            // The numbers may repeat but not fall, across all trees; 0 is refused, so a LastCycle
            // of 0 means the file holds no cycles.
            if (!ReadCycle(payload, version, tree, cycle, edits) || tree >= state.Trees.size() || cycle == 0 ||
                cycle < lastCycle)
                return fail("a cycle is malformed" + where);
            lastCycle = cycle;
            // Applied at once, in file order, so later cycles build on earlier ones. The edits are
            // kept as well, as a TOLD block for them may still follow.
            ApplyStateEdits(state.Trees[tree].Dirs, edits);
            for (TStateEdit& edit : edits)
                cycles[tree].emplace_back(cycle, std::move(edit));
            break;
        }
        case kTold: {
            const uint64_t cycle = in.Var();
            if (!in.Ok() || !in.AtEnd())
                return fail("a cycle's end is malformed" + where);
            // One mark covers every cycle up to its number, so the highest is enough.
            told = std::max(told, cycle);
            break;
        }
        default:
            return fail("a block of unknown kind" + where);
        }
    }
    if (!end)
        return fail("it is truncated");
    for (size_t i = 0; i < state.Trees.size(); ++i) {
        for (auto& [key, dir] : state.Trees[i].Dirs)
            dir.Shrink();
        // Decided only here, when the last TOLD block is known. With cycles 5, 6 and 7 in the file
        // and 6 told, the edits of 7 alone become Unreported.
        for (auto& [cycle, edit] : cycles[i])
            if (cycle > told)
                state.Trees[i].Unreported.push_back(std::move(edit));
    }
    if (LastCycle)
        *LastCycle = lastCycle;
    if (Told)
        *Told = told;
    Out = std::move(state);
    return true;
}
