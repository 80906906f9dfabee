#include "cli/sincelog.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <map>
#include <set>

namespace {

constexpr const char* kMagic = "sentrel-since 1";

uint64_t Fnv1a(std::string_view Bytes, uint64_t Hash = 1469598103934665603ull)
{
    for (const unsigned char c : Bytes) {
        Hash ^= c;
        Hash *= 1099511628211ull;
    }
    return Hash;
}

std::string Hex(uint64_t Value)
{
    char text[17];
    std::snprintf(text, sizeof text, "%016" PRIx64, Value);
    return text;
}

std::string RandomInstance()
{
    uint64_t parts[2] = {};
    size_t got = 0;
    while (got < sizeof parts) {
        const ssize_t n = ::getrandom(reinterpret_cast<char*>(parts) + got, sizeof parts - got, 0);
        if (n > 0)
            got += size_t(n);
        else if (errno != EINTR)
            break;
    }
    if (got < sizeof parts) {
        // No entropy source: the clock and the process still tell runs apart.
        timespec now {};
        clock_gettime(CLOCK_REALTIME, &now);
        parts[0] ^= uint64_t(now.tv_sec) * 1000000007ull + uint64_t(now.tv_nsec);
        parts[1] ^= uint64_t(::getpid()) << 32 | uint64_t(now.tv_nsec);
    }
    return Hex(parts[0]) + Hex(parts[1]);
}

bool WriteAll(int Fd, const std::string& Bytes)
{
    for (size_t at = 0; at < Bytes.size();) {
        const ssize_t n = ::write(Fd, Bytes.data() + at, Bytes.size() - at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += size_t(n);
    }
    return true;
}

bool SyncDirectoryOf(const std::string& File)
{
    const std::string dir = std::filesystem::path(File).parent_path().string();
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

// A record's line: its numbers, then the lengths of its two paths and the
// paths' bytes as they are.
std::string RecordText(uint64_t Seq, const TCycleRecord& r)
{
    char head[200];
    std::snprintf(head, sizeof head, "R %" PRIu64 " %d %" PRIu64 " %d %d %d %lld %ld %zu %zu ", Seq, int(r.Reason),
                  r.Size, r.Attr, r.Time, r.MTime ? 1 : 0, r.MTime ? (long long)r.MTime->tv_sec : 0LL,
                  r.MTime ? r.MTime->tv_nsec : 0L, r.Path.size(), r.From.size());
    return head + r.Path + r.From + "\n";
}

}  // namespace

TSinceLog::TSinceLog(const std::string& Root) : FTree(Hex(Fnv1a(Root))), FInstance(RandomInstance()) {}

TSinceLog::~TSinceLog()
{
    if (FFd >= 0)
        ::close(FFd);
}

std::string TSinceLog::Header() const
{
    return std::string(kMagic) + " " + FInstance + " " + FTree + " " + std::to_string(FFloor) + "\n";
}

std::string TSinceLog::Block(uint64_t Seq, const std::vector<TCycleRecord>& Records) const
{
    std::string block;
    for (const TCycleRecord& r : Records)
        block += RecordText(Seq, r);
    return block + "C " + std::to_string(Seq) + " " + std::to_string(Records.size()) + " " + Hex(Fnv1a(block)) + "\n";
}

// The header, then whole cycles; a cycle cut short by a crash, and all
// after it, are left out.
bool TSinceLog::Load(const std::string& Bytes)
{
    const size_t eol = Bytes.find('\n');
    if (eol == std::string::npos)
        return false;
    char instance[64] = {}, tree[32] = {};
    unsigned long long floor = 0;
    if (std::sscanf(Bytes.substr(0, eol).c_str(), "sentrel-since 1 %40s %20s %llu", instance, tree, &floor) != 3 ||
        std::strlen(instance) != 32 || tree != FTree)
        return false;
    FInstance = instance;
    FFloor = FSeq = floor;
    size_t at = eol + 1, blockAt = at;
    std::vector<TLogged> cycle;
    while (at < Bytes.size()) {
        const size_t end = Bytes.find('\n', at);
        if (end == std::string::npos)
            break;
        if (Bytes[at] == 'C') {
            unsigned long long seq = 0, count = 0;
            char hash[32] = {};
            if (std::sscanf(Bytes.c_str() + at, "C %llu %llu %20s", &seq, &count, hash) != 3 ||
                count != cycle.size() || (count > 0 ? seq <= FSeq : seq < FSeq) || hash != Hex(Fnv1a(std::string_view(Bytes).substr(blockAt, at - blockAt))))
                break;
            for (TLogged& l : cycle)
                FChanges.push_back(std::move(l));
            cycle.clear();
            FSeq = seq;
            at = blockAt = end + 1;
            continue;
        }
        unsigned long long seq = 0, size = 0;
        int reason = 0, attr = 0, time = 0, hasM = 0, used = 0;
        long long sec = 0;
        long nsec = 0;
        size_t pathLen = 0, fromLen = 0;
        if (std::sscanf(Bytes.c_str() + at, "R %llu %d %llu %d %d %d %lld %ld %zu %zu %n", &seq, &reason, &size, &attr,
                        &time, &hasM, &sec, &nsec, &pathLen, &fromLen, &used) != 10 ||
            used == 0 || reason < neNew || reason > neRenamed || reason == neDebug)
            break;
        const size_t bytes = at + size_t(used);
        if (bytes + pathLen + fromLen >= Bytes.size() || Bytes[bytes + pathLen + fromLen] != '\n')
            break;
        TLogged l{seq, {}};
        l.Record.Reason = TVoNotifierExplain(reason);
        l.Record.Size = size;
        l.Record.Attr = attr;
        l.Record.Time = time;
        if (hasM)
            l.Record.MTime = timespec{time_t(sec), nsec};
        l.Record.Path = Bytes.substr(bytes, pathLen);
        l.Record.From = Bytes.substr(bytes + pathLen, fromLen);
        cycle.push_back(std::move(l));
        // A path may hold line breaks: the next line begins after its bytes.
        at = bytes + pathLen + fromLen + 1;
    }
    FFileRecords = FChanges.size();
    return true;
}

void TSinceLog::Begin()
{
    FInstance = RandomInstance();
    FSeq = FFloor = 0;
    FChanges.clear();
}

bool TSinceLog::Open(const std::string& File, bool Resume, std::string& Error)
{
    FFile = File;
    bool loaded = false;
    if (Resume) {
        const int fd = ::open(File.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd >= 0) {
            std::string bytes;
            char buffer[1 << 16];
            for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
                bytes.append(buffer, size_t(n));
            ::close(fd);
            loaded = Load(bytes);
            if (!loaded)
                Begin();
        }
    }
    if (!loaded)
        Begin();
    // Written whole at every start: a torn end is gone, and a fresh log
    // replaces one whose tokens no longer hold.
    return Rewrite(Error);
}

// Written to a temporary file, synced, then moved over the log.
bool TSinceLog::Rewrite(std::string& Error)
{
    std::string temp = FFile + ".tmpXXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        Error = FFile + ": " + std::strerror(errno);
        Drop();
        return false;
    }
    std::string bytes = Header();
    for (size_t i = 0; i < FChanges.size();) {
        const uint64_t seq = FChanges[i].Seq;
        std::vector<TCycleRecord> cycle;
        for (; i < FChanges.size() && FChanges[i].Seq == seq; ++i)
            cycle.push_back(FChanges[i].Record);
        bytes += Block(seq, cycle);
    }
    // A log whose last cycles were forgotten still says where it stands.
    if (FChanges.empty() || FChanges.back().Seq != FSeq)
        bytes += Block(FSeq, {});
    if (!WriteAll(fd, bytes) || ::fsync(fd) != 0 || ::rename(temp.c_str(), FFile.c_str()) != 0) {
        Error = FFile + ": " + std::strerror(errno);
        ::close(fd);
        ::unlink(temp.c_str());
        Drop();
        return false;
    }
    SyncDirectoryOf(FFile);
    if (FFd >= 0)
        ::close(FFd);
    FFd = fd;
    ::lseek(FFd, 0, SEEK_END);
    FFileRecords = FChanges.size();
    return true;
}

// No file is better than one that lacks a cycle: a later start begins anew.
void TSinceLog::Drop()
{
    if (FFd >= 0)
        ::close(FFd);
    FFd = -1;
    if (!FFile.empty())
        ::unlink(FFile.c_str());
    FFile.clear();
}

void TSinceLog::Forget()
{
    while (FChanges.size() > kMostRemembered) {
        const uint64_t seq = FChanges.front().Seq;
        while (!FChanges.empty() && FChanges.front().Seq == seq)
            FChanges.pop_front();
        FFloor = seq;
    }
}

bool TSinceLog::Add(const std::vector<TCycleRecord>& Records, std::string& Error)
{
    if (Records.empty())
        return true;
    const uint64_t seq = ++FSeq;
    for (const TCycleRecord& r : Records)
        FChanges.push_back({seq, r});
    Forget();
    if (FFile.empty())
        return true;
    if (FFileRecords + Records.size() > 2 * kMostRemembered)
        return Rewrite(Error);
    if (!WriteAll(FFd, Block(seq, Records)) || ::fdatasync(FFd) != 0) {
        Error = FFile + ": " + std::strerror(errno);
        Drop();
        return false;
    }
    FFileRecords += Records.size();
    return true;
}

std::string TSinceLog::Token() const
{
    return "s1:" + FInstance + ":" + FTree + ":" + std::to_string(FSeq);
}

std::optional<std::vector<TCycleRecord>> TSinceLog::Since(const std::string& Token, bool Renames) const
{
    const std::string prefix = "s1:" + FInstance + ":" + FTree + ":";
    if (!Token.starts_with(prefix) || Token.size() == prefix.size() || Token.size() > prefix.size() + 20 ||
        Token.find_first_not_of("0123456789", prefix.size()) != std::string::npos)
        return std::nullopt;
    errno = 0;
    const unsigned long long seq = std::strtoull(Token.c_str() + prefix.size(), nullptr, 10);
    if (errno != 0 || seq < FFloor || seq > FSeq)
        return std::nullopt;

    // Each path's state at the token (Before) and now, what last touched it,
    // and which path it was at the token when it was moved since.
    struct TNet {
        bool Before = false, Now = false;
        bool Replaced = false;  // not the file it was at the token
        const TCycleRecord* Last = nullptr;
        std::string Origin;
    };
    std::map<std::string, TNet> net;
    const auto at = [&](const std::string& path, bool existed) -> TNet& {
        auto [it, first] = net.try_emplace(path);
        if (first)
            it->second.Before = it->second.Now = existed;
        return it->second;
    };
    auto from = std::lower_bound(FChanges.begin(), FChanges.end(), seq,
                                 [](const TLogged& l, uint64_t s) { return l.Seq <= s; });
    for (; from != FChanges.end(); ++from) {
        const TCycleRecord& r = from->Record;
        switch (r.Reason) {
        case neNew: {
            TNet& n = at(r.Path, false);
            n.Now = n.Replaced = true;
            n.Last = &r;
            n.Origin.clear();
            break;
        }
        case neChanged: {
            TNet& n = at(r.Path, true);
            n.Now = true;
            n.Last = &r;
            break;
        }
        case neDeleted: {
            TNet& n = at(r.Path, true);
            n.Now = false;
            n.Replaced = true;
            n.Last = &r;
            n.Origin.clear();
            break;
        }
        case neRenamed: {
            TNet& old = at(r.From, true);
            std::string origin = !old.Origin.empty() ? old.Origin : old.Before && !old.Replaced ? r.From : "";
            old.Now = false;
            old.Replaced = true;
            old.Origin.clear();
            TNet& moved = at(r.Path, false);
            moved.Now = moved.Replaced = true;
            moved.Last = &r;
            moved.Origin = std::move(origin);
            break;
        }
        case neDebug: break;
        }
    }
    // A move is told as one only when its old path is gone now and its new
    // one was not there: otherwise a change and a deletion, as a cycle tells
    // a file renamed over another.
    std::set<std::string> moved;
    if (Renames)
        for (auto& [path, n] : net)
            if (n.Now && !n.Before && !n.Origin.empty() && !net.at(n.Origin).Now)
                moved.insert(n.Origin);
    std::vector<TCycleRecord> out;
    for (auto& [path, n] : net) {
        if (n.Now) {
            TCycleRecord r = *n.Last;
            r.Path = path;
            r.From.clear();
            r.Offline = false;
            r.Reason = n.Before ? neChanged : neNew;
            if (!n.Before && moved.contains(n.Origin)) {
                r.Reason = neRenamed;
                r.From = n.Origin;
            }
            out.push_back(std::move(r));
        } else if (n.Before && !moved.contains(path)) {
            TCycleRecord r;
            r.Reason = neDeleted;
            r.Path = path;
            out.push_back(std::move(r));
        }
    }
    return out;
}
