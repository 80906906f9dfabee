// Any bytes: the reader either refuses them or gives trees that the writer
// puts in its own form, which reads back to the same form. Each input is
// read as it is and with its blocks' checksums made right, so that the
// fuzzer reaches what lies behind them.

#include "watcher/statefile.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::string Encode(const TSavedState& state)
{
    std::vector<std::string> trees;
    for (const TStateTree& tree : state.Trees)
        trees.push_back(EncodeStateTree(tree.Root, tree.FileSystem, tree.Dirs));
    return EncodeState(state.Settings, trees);
}

uint32_t U32At(const std::string& bytes, size_t at)
{
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return v;
}

// The blocks that fit in `bytes`, each sealed with its right checksum.
std::string Resealed(std::string bytes)
{
    for (size_t at = 12; at + 12 <= bytes.size();) {
        const uint32_t length = U32At(bytes, at + 4);
        if (length > bytes.size() - at - 12)
            break;
        const uint32_t crc = StateCrc32(std::string_view(bytes).substr(at, 8 + length));
        for (int i = 0; i < 4; ++i)
            bytes[at + 8 + length + i] = static_cast<char>((crc >> (8 * i)) & 0xff);
        at += 12 + length;
    }
    return bytes;
}

// A key and name name a path below the root: no component empty, "." or
// "..", no NUL.
bool Below(std::string_view key, std::string_view name)
{
    const std::string path = std::string(key) + std::string(name);
    if (path.empty() || path.find('\0') != std::string::npos || name.find('/') != std::string_view::npos)
        return false;
    for (size_t at = 0; at <= path.size();) {
        const size_t slash = std::min(path.find('/', at), path.size());
        const std::string_view part = std::string_view(path).substr(at, slash - at);
        if (part.empty() || part == "." || part == "..")
            return false;
        at = slash + 1;
    }
    return true;
}

void Check(std::string_view bytes)
{
    TSavedState state;
    std::string why;
    if (!DecodeState(bytes, state, why)) {
        if (why.empty() || !state.Trees.empty() || !state.Settings.empty())
            std::abort();
        return;
    }
    for (const TStateTree& tree : state.Trees) {
        for (const auto& [key, dir] : tree.Dirs)
            for (int i = 0; i < dir.Count(); ++i)
                if (!Below(key, dir.Name(i)))
                    std::abort();
        for (const TStateEdit& edit : tree.Unreported)
            if (!Below(edit.Key, edit.Name))
                std::abort();
    }
    const std::string written = Encode(state);
    TSavedState back;
    if (!DecodeState(written, back, why) || Encode(back) != written)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    Check(bytes);
    Check(Resealed(bytes));
    return 0;
}
