#pragma once

// One registry root held in memory, and its file form: the registry editor's
// export text ("REGEDIT4", [ROOT\Key\Path] sections, "name"=value lines) in
// UTF-8. Names keep the case they were created with and match ignoring it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

inline constexpr uint32_t REG_NONE = 0;
inline constexpr uint32_t REG_SZ = 1;
inline constexpr uint32_t REG_EXPAND_SZ = 2;
inline constexpr uint32_t REG_BINARY = 3;
inline constexpr uint32_t REG_DWORD = 4;
inline constexpr uint32_t REG_MULTI_SZ = 7;
inline constexpr uint32_t REG_QWORD = 11;

namespace settings {

// Deeper paths are refused, so that no hive nests without bound.
inline constexpr size_t MaxKeyDepth = 512;

struct HiveValue {
    std::string Name;  // empty: the key's unnamed value
    uint32_t Type = REG_NONE;
    std::string Data;  // the stored bytes; a REG_SZ carries its terminating zero
    friend bool operator==(const HiveValue&, const HiveValue&) = default;
};

struct HiveKey {
    std::string Name;
    std::vector<HiveValue> Values;  // in the order they were created
    std::vector<HiveKey> SubKeys;   // likewise

    HiveValue* FindValue(std::string_view name);
    const HiveValue* FindValue(std::string_view name) const;
    HiveKey* FindSubKey(std::string_view name);
    const HiveKey* FindSubKey(std::string_view name) const;
    // Creates the value or replaces its type and data, keeping its name.
    void SetValue(std::string_view name, uint32_t type, std::string data);

    friend bool operator==(const HiveKey&, const HiveKey&) = default;
};

// Equal ignoring case: Unicode case folding for UTF-8 names, ASCII otherwise.
bool NamesEqual(std::string_view a, std::string_view b);

// The names of a key path below a root. One leading backslash and any
// trailing ones are dropped; false for an empty name inside the path, a name
// with a control character or bytes that are not UTF-8, or more than
// MaxKeyDepth names.
bool SplitKeyPath(std::string_view path, std::vector<std::string>& names);

// The key at `names` below `root`, or null.
const HiveKey* FindKey(const HiveKey& root, const std::vector<std::string>& names);
HiveKey* FindKey(HiveKey& root, const std::vector<std::string>& names);
// Finds or creates every key of the path; `created` tells whether any was new.
HiveKey& CreateKey(HiveKey& root, const std::vector<std::string>& names, bool& created);

struct HiveParseError {
    size_t Line = 0;  // 1-based
    std::string Reason;
};

// Parses a whole hive file of root `rootName` into `root`. False, with the
// first fault in `error`, when the text is not a hive of that root.
bool ParseHive(std::string_view text, std::string_view rootName, HiveKey& root, HiveParseError& error);

// The file form; ParseHive gives back an equal tree, and serialising that
// again gives the same bytes.
std::string SerializeHive(const HiveKey& root, std::string_view rootName);

}  // namespace settings
