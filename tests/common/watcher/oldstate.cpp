/*
 * Writes a saved state as a chain of checksummed blocks: a head, then for each tree its own block
 * and one per directory, then an end block. Payloads are built from variable-length numbers and
 * length-prefixed texts. The order of the fields is the format, as nothing in the bytes names
 * them.
 */
#include "tests/common/watcher/oldstate.h"

#include "platform/runtime/littleendian.h"

namespace {

void Var(std::string& out, uint64_t v)
{
    // Seven bits a byte, lowest first, the high bit meaning more follow: 300 becomes AC 02, and 0
    // still takes one byte.
    while (v >= 0x80) {
        out += static_cast<char>((v & 0x7f) | 0x80);
        v >>= 7;
    }
    out += static_cast<char>(v);
}

void Signed(std::string& out, int64_t v)
{
    // Folds the sign into the lowest bit so that small negatives stay short: -1 becomes 1, 1
    // becomes 2, -2 becomes 3.
    Var(out, (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63));
}

void Text(std::string& out, std::string_view text)
{
    Var(out, text.size());
    out.append(text);
}

void Block(std::string& out, std::string_view kind, const std::string& payload)
{
    // The checksum covers the kind and the length as well as the payload.
    std::string block(kind);
    block += platform::LittleEndianBytes(static_cast<uint32_t>(payload.size()));
    block += payload;
    out += block + platform::LittleEndianBytes(StateCrc32(block));
}

}  // namespace

std::string EncodeVersion2(const TSavedState& State)
{
    std::string out = "SNTRLSTA" + platform::LittleEndianBytes(uint32_t{2});
    std::string head;
    Text(head, State.Settings);
    Var(head, State.Trees.size());
    Block(out, "HEAD", head);
    for (const TStateTree& tree : State.Trees) {
        std::string top;
        Text(top, tree.Root);
        Var(top, tree.FileSystem);
        Var(top, tree.Dirs.size());
        Var(top, static_cast<uint64_t>(FileCountOf(tree.Dirs)));
        Block(out, "TREE", top);
        for (const auto& [key, files] : tree.Dirs) {
            std::string dirs;
            Text(dirs, key);
            Var(dirs, static_cast<uint64_t>(files.Count()));
            // The differences start from zero in each directory, so a block can be decoded without
            // the one before.
            int64_t sec = 0, time = 0;
            uint64_t inode = 0;
            for (int i = 0; i < files.Count(); ++i) {
                const platform::FileIdentity id = files.Identity(i);
                Var(dirs, 0);
                Text(dirs, files.Name(i));
                Var(dirs, id.Size);
                Signed(dirs, id.MTime.Sec - sec);
                Var(dirs, id.MTime.Nsec);
                // Unsigned subtraction wraps, and the cast turns it into a signed step: inode 5
                // after 9 gives -4, written as 7.
                Signed(dirs, static_cast<int64_t>(id.Inode - inode));
                Var(dirs, static_cast<uint32_t>(files.Values(i).Attr));
                Signed(dirs, int64_t{files.Values(i).Time} - time);
                sec = id.MTime.Sec;
                inode = id.Inode;
                time = files.Values(i).Time;
            }
            Block(out, "DIRS", dirs);
        }
    }
    std::string end;
    Var(end, State.Trees.size());
    Block(out, "END.", end);
    return out;
}
