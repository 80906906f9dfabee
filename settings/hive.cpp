#include "settings/hive.h"

#include "platform/runtime/utf8.h"

#include <QString>

#include <cstdio>
#include <unordered_set>

namespace platform {

namespace {

constexpr std::string_view Header = "REGEDIT4";
constexpr size_t WrapColumn = 76;

bool IsControl(unsigned char c)
{
    return (c < 0x20 && c != '\t') || c == 0x7F;
}

// Valid UTF-8 without control characters: fit for a line of the file as it is.
bool IsPlainText(std::string_view s)
{
    for (size_t i = 0; i < s.size();) {
        const size_t n = Utf8SequenceAt(s, i);
        if (n == 0 || (n == 1 && IsControl(static_cast<unsigned char>(s[i]))))
            return false;
        i += n;
    }
    return true;
}

bool IsAscii(std::string_view s)
{
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    return true;
}

char AsciiLower(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c + ('a' - 'A')) : c;
}

std::string FoldName(std::string_view s)
{
    if (!IsAscii(s) && IsPlainText(s)) {
        const QByteArray folded = QString::fromUtf8(s.data(), qsizetype(s.size())).toCaseFolded().toUtf8();
        return std::string(folded.constData(), size_t(folded.size()));
    }
    std::string out(s);
    for (char& c : out)
        c = AsciiLower(c);
    return out;
}

template <class Item>
Item* FindNamed(std::vector<Item>& items, std::string_view name)
{
    for (Item& item : items)
        if (NamesEqual(item.Name, name))
            return &item;
    return nullptr;
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = AsciiLower(c);
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// A whole run of 1..8 hex digits.
bool ParseHex32(std::string_view s, uint32_t& out)
{
    if (s.empty() || s.size() > 8)
        return false;
    out = 0;
    for (char c : s) {
        const int d = HexDigit(c);
        if (d < 0)
            return false;
        out = (out << 4) | uint32_t(d);
    }
    return true;
}

std::string_view TrimSpaces(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

std::string LittleEndian32(uint32_t v)
{
    return {char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF), char((v >> 24) & 0xFF)};
}

// Reads a quoted text starting at s[pos] == '"'; pos ends past the closing
// quote. Beside \\ and \" a name may carry \n, \r and \xHH.
bool ParseQuoted(std::string_view s, size_t& pos, std::string& out)
{
    out.clear();
    for (++pos; pos < s.size(); ++pos) {
        const char c = s[pos];
        if (c == '"') {
            ++pos;
            return true;
        }
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++pos == s.size())
            return false;
        switch (s[pos]) {
        case '\\': out += '\\'; break;
        case '"': out += '"'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 'x': {
            if (pos + 2 >= s.size())
                return false;
            const int hi = HexDigit(s[pos + 1]), lo = HexDigit(s[pos + 2]);
            if (hi < 0 || lo < 0)
                return false;
            out += char(hi * 16 + lo);
            pos += 2;
            break;
        }
        default:
            return false;
        }
    }
    return false;
}

void AppendQuotedName(std::string& out, std::string_view s)
{
    out += '"';
    for (size_t i = 0; i < s.size();) {
        const size_t n = Utf8SequenceAt(s, i);
        const auto c = static_cast<unsigned char>(s[i]);
        if (n == 0 || (n == 1 && IsControl(c))) {
            if (c == '\n') {
                out += "\\n";
            } else if (c == '\r') {
                out += "\\r";
            } else {
                char buf[5];
                std::snprintf(buf, sizeof buf, "\\x%02x", c);
                out += buf;
            }
            ++i;
            continue;
        }
        if (c == '\\' || c == '"')
            out += '\\';
        out.append(s.substr(i, n));
        i += n;
    }
    out += '"';
}

void AppendHexBytes(std::string& out, std::string_view data, size_t lineStart)
{
    static constexpr char Digits[] = "0123456789abcdef";
    for (size_t i = 0; i < data.size(); ++i) {
        if (i > 0) {
            out += ',';
            if (out.size() - lineStart >= WrapColumn) {
                out += "\\\n  ";
                lineStart = out.size() - 2;
            }
        }
        const auto b = static_cast<unsigned char>(data[i]);
        out += Digits[b >> 4];
        out += Digits[b & 0xF];
    }
}

void AppendValue(std::string& out, const HiveValue& v)
{
    const size_t lineStart = out.size();
    if (v.Name.empty())
        out += '@';
    else
        AppendQuotedName(out, v.Name);
    out += '=';
    const std::string_view data = v.Data;
    if (v.Type == REG_SZ && !data.empty() && data.find('\0') == data.size() - 1 &&
        IsPlainText(data.substr(0, data.size() - 1))) {
        out += '"';
        for (char c : data.substr(0, data.size() - 1)) {
            if (c == '\\' || c == '"')
                out += '\\';
            out += c;
        }
        out += "\"\n";
        return;
    }
    if (v.Type == REG_DWORD && data.size() == 4) {
        uint32_t n = 0;
        for (int k = 3; k >= 0; --k)
            n = (n << 8) | static_cast<unsigned char>(data[size_t(k)]);
        char buf[16];
        std::snprintf(buf, sizeof buf, "dword:%08x\n", n);
        out += buf;
        return;
    }
    if (v.Type == REG_BINARY) {
        out += "hex:";
    } else {
        char buf[24];
        std::snprintf(buf, sizeof buf, "hex(%x):", v.Type);
        out += buf;
    }
    AppendHexBytes(out, data, lineStart);
    out += '\n';
}

void AppendKey(std::string& out, const HiveKey& key, std::string& path, bool isRoot)
{
    // The root's own section only when it holds values; every other key has
    // one, so that empty keys survive.
    if (!isRoot || !key.Values.empty()) {
        out += '[';
        out += path;
        out += "]\n";
        for (const HiveValue& v : key.Values)
            AppendValue(out, v);
        out += '\n';
    }
    const size_t mark = path.size();
    for (const HiveKey& sub : key.SubKeys) {
        path += '\\';
        path += sub.Name;
        AppendKey(out, sub, path, false);
        path.resize(mark);
    }
}

bool ValidKeyName(std::string_view name)
{
    return !name.empty() && IsPlainText(name);
}

// A value names each name only once (ignoring case), in every key.
bool FindDuplicate(const HiveKey& key, std::string& duplicate)
{
    std::unordered_set<std::string> seen;
    for (const HiveValue& v : key.Values)
        if (!seen.insert(FoldName(v.Name)).second) {
            duplicate = v.Name;
            return true;
        }
    for (const HiveKey& sub : key.SubKeys)
        if (FindDuplicate(sub, duplicate))
            return true;
    return false;
}

class Parser {
public:
    Parser(std::string_view text, std::string_view rootName, HiveKey& root, HiveParseError& error)
        : FText(text), FRootName(rootName), FRoot(root), FError(error)
    {
    }

    bool Run()
    {
        FRoot = HiveKey{};
        // Nothing at all is a hive without keys.
        if (FText.empty())
            return true;
        std::string_view line;
        if (!NextLine(line) || line != Header)
            return Fail("missing REGEDIT4 header");
        while (NextLine(line)) {
            if (TrimSpaces(line).empty() || line.front() == ';')
                continue;
            if (line.front() == '[') {
                if (!Section(line))
                    return false;
            } else if (line.front() == '"' || line.front() == '@') {
                if (!Value(line))
                    return false;
            } else {
                return Fail("unexpected line");
            }
        }
        std::string duplicate;
        if (FindDuplicate(FRoot, duplicate))
            return Fail("value named twice in one key: " + duplicate);
        return true;
    }

private:
    bool NextLine(std::string_view& line)
    {
        if (FPos >= FText.size())
            return false;
        size_t end = FText.find('\n', FPos);
        if (end == std::string_view::npos)
            end = FText.size();
        line = FText.substr(FPos, end - FPos);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        FPos = end + 1;
        ++FLine;
        return true;
    }

    bool Fail(std::string reason)
    {
        FError.Line = FLine;
        FError.Reason = std::move(reason);
        return false;
    }

    bool Section(std::string_view line)
    {
        if (line.back() != ']')
            return Fail("section without ']'");
        const std::string_view path = line.substr(1, line.size() - 2);
        const std::string_view root = path.substr(0, path.find('\\'));
        if (!NamesEqual(root, FRootName))
            return Fail("section outside this hive's root");
        std::vector<std::string> names;
        if (root.size() < path.size()) {
            const std::string_view rest = path.substr(root.size() + 1);
            if (rest.empty() || rest.back() == '\\' || !SplitKeyPath(rest, names) || rest.front() == '\\')
                return Fail("bad key path");
        }
        bool created;
        FCurrent = &CreateKey(FRoot, names, created);
        return true;
    }

    bool Value(std::string_view line)
    {
        // Only sections create keys, so FCurrent stays where it points.
        if (!FCurrent)
            return Fail("value before any section");
        size_t pos = 0;
        std::string name;
        if (line.front() == '@') {
            pos = 1;
        } else if (!ParseQuoted(line, pos, name)) {
            return Fail("bad value name");
        }
        if (pos >= line.size() || line[pos] != '=')
            return Fail("'=' expected");
        std::string_view spec = line.substr(pos + 1);
        HiveValue v{std::move(name), REG_NONE, {}};
        if (!spec.empty() && spec.front() == '"') {
            size_t p = 0;
            if (!ParseQuoted(spec, p, v.Data) || p != spec.size())
                return Fail("bad string");
            v.Type = REG_SZ;
            v.Data += '\0';
        } else if (spec.starts_with("dword:")) {
            uint32_t n;
            if (!ParseHex32(spec.substr(6), n))
                return Fail("bad dword");
            v.Type = REG_DWORD;
            v.Data = LittleEndian32(n);
        } else if (spec.starts_with("hex")) {
            if (!HexValue(spec.substr(3), v))
                return false;
        } else {
            return Fail("unknown value form");
        }
        FCurrent->Values.push_back(std::move(v));
        return true;
    }

    // `spec` follows "hex": ":" or "(type):", then bytes, continued over
    // lines that end in a backslash.
    bool HexValue(std::string_view spec, HiveValue& v)
    {
        v.Type = REG_BINARY;
        if (!spec.empty() && spec.front() == '(') {
            const size_t close = spec.find(')');
            if (close == std::string_view::npos || !ParseHex32(spec.substr(1, close - 1), v.Type))
                return Fail("bad hex type");
            spec.remove_prefix(close + 1);
        }
        if (spec.empty() || spec.front() != ':')
            return Fail("':' expected");
        spec.remove_prefix(1);
        for (;;) {
            spec = TrimSpaces(spec);
            const bool continued = !spec.empty() && spec.back() == '\\';
            if (continued)
                spec.remove_suffix(1);
            if (!HexBytes(spec, v.Data, continued))
                return Fail("bad hex bytes");
            if (!continued)
                return true;
            if (!NextLine(spec))
                return Fail("hex continues past the end");
        }
    }

    // Comma-separated bytes; a continued line ends with its comma, unless
    // it holds none.
    static bool HexBytes(std::string_view s, std::string& out, bool continued)
    {
        s = TrimSpaces(s);
        if (continued && !s.empty()) {
            if (s.back() != ',')
                return false;
            s.remove_suffix(1);
        }
        if (TrimSpaces(s).empty())
            return true;
        for (;;) {
            const size_t comma = s.find(',');
            const std::string_view item = TrimSpaces(s.substr(0, comma));
            uint32_t b;
            if (item.size() > 2 || !ParseHex32(item, b))
                return false;
            out += char(b);
            if (comma == std::string_view::npos)
                return true;
            s.remove_prefix(comma + 1);
        }
    }

    std::string_view FText;
    std::string_view FRootName;
    HiveKey& FRoot;
    HiveParseError& FError;
    size_t FPos = 0;
    size_t FLine = 0;
    HiveKey* FCurrent = nullptr;
};

}  // namespace

bool NamesEqual(std::string_view a, std::string_view b)
{
    if (IsAscii(a) && IsAscii(b)) {
        if (a.size() != b.size())
            return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (AsciiLower(a[i]) != AsciiLower(b[i]))
                return false;
        return true;
    }
    return FoldName(a) == FoldName(b);
}

HiveValue* HiveKey::FindValue(std::string_view name)
{
    return FindNamed(Values, name);
}

const HiveValue* HiveKey::FindValue(std::string_view name) const
{
    return const_cast<HiveKey*>(this)->FindValue(name);
}

HiveKey* HiveKey::FindSubKey(std::string_view name)
{
    return FindNamed(SubKeys, name);
}

const HiveKey* HiveKey::FindSubKey(std::string_view name) const
{
    return const_cast<HiveKey*>(this)->FindSubKey(name);
}

void HiveKey::SetValue(std::string_view name, uint32_t type, std::string data)
{
    if (HiveValue* v = FindValue(name)) {
        v->Type = type;
        v->Data = std::move(data);
    } else {
        Values.push_back({std::string(name), type, std::move(data)});
    }
}

bool SplitKeyPath(std::string_view path, std::vector<std::string>& names)
{
    names.clear();
    if (!path.empty() && path.front() == '\\')
        path.remove_prefix(1);
    while (!path.empty() && path.back() == '\\')
        path.remove_suffix(1);
    while (!path.empty()) {
        const size_t sep = path.find('\\');
        const std::string_view name = path.substr(0, sep);
        if (!ValidKeyName(name) || names.size() == MaxKeyDepth)
            return false;
        names.emplace_back(name);
        path.remove_prefix(sep == std::string_view::npos ? path.size() : sep + 1);
    }
    return true;
}

HiveKey* FindKey(HiveKey& root, const std::vector<std::string>& names)
{
    HiveKey* key = &root;
    for (const std::string& name : names)
        if (!(key = key->FindSubKey(name)))
            return nullptr;
    return key;
}

const HiveKey* FindKey(const HiveKey& root, const std::vector<std::string>& names)
{
    return FindKey(const_cast<HiveKey&>(root), names);
}

HiveKey& CreateKey(HiveKey& root, const std::vector<std::string>& names, bool& created)
{
    created = false;
    HiveKey* key = &root;
    for (const std::string& name : names) {
        HiveKey* sub = key->FindSubKey(name);
        if (!sub) {
            sub = &key->SubKeys.emplace_back();
            sub->Name = name;
            created = true;
        }
        key = sub;
    }
    return *key;
}

bool ParseHive(std::string_view text, std::string_view rootName, HiveKey& root, HiveParseError& error)
{
    return Parser(text, rootName, root, error).Run();
}

std::string SerializeHive(const HiveKey& root, std::string_view rootName)
{
    std::string out(Header);
    out += "\n\n";
    std::string path(rootName);
    AppendKey(out, root, path, true);
    return out;
}

}  // namespace platform
