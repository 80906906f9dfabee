/*
 * Reads and writes a tree of keys and typed values as REGEDIT4 text, and finds or creates keys in
 * such a tree. For reading, a Parser goes line by line: a section line finds or creates its key,
 * the value lines after it are appended there, and a last pass over the tree refuses repeated
 * value names. Writing walks the tree depth first and gives each value a readable form where that
 * keeps its type and bytes, else hex. Names match without regard to case, through FoldName or an
 * ASCII shortcut that gives the same answer.
 */
#include "settings/hive.h"

#include "platform/runtime/littleendian.h"
#include "platform/runtime/text.h"
#include "platform/runtime/utf8.h"

#include <QString>

#include <cstdio>
#include <unordered_set>

namespace settings {

using platform::EqualIgnoringAsciiCase;
using platform::FromLittleEndianBytes;
using platform::LittleEndianBytes;
using platform::LowerAscii;
using platform::ParseHex;
using platform::TrimBlanks;
using platform::Utf8SequenceAt;

namespace {

constexpr std::string_view Header = "REGEDIT4";
constexpr size_t WrapColumn = 76;

bool IsControl(unsigned char c)
{
    // Tab counts as plain, so it is written raw in names and strings.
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

std::string FoldName(std::string_view s)
{
    // Only plain text gets Unicode folding. Decoding malformed bytes would replace them, and
    // different names could then come out equal; such names have just their ASCII letters lowered.
    if (!IsAscii(s) && IsPlainText(s)) {
        const QByteArray folded = QString::fromUtf8(s.data(), qsizetype(s.size())).toCaseFolded().toUtf8();
        return std::string(folded.constData(), size_t(folded.size()));
    }
    return LowerAscii(s);
}

// The result points into the vector, so adding items there can leave it dangling.
template <class Item>
Item* FindNamed(std::vector<Item>& items, std::string_view name)
{
    for (Item& item : items)
        if (NamesEqual(item.Name, name))
            return &item;
    return nullptr;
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
            uint32_t b;
            // Exactly two digits are taken, so \x414 reads as 'A' followed by '4'. Both must lie
            // inside the text.
            if (pos + 2 >= s.size() || !ParseHex(s.substr(pos + 1, 2), b))
                return false;
            out += char(b);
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
        // Bytes that form no valid sequence are escaped one at a time, so a lone 0xFF becomes \xff
        // and ParseQuoted restores the same byte.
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

// `lineStart` is the offset in `out` where the current line begins. A continuation line has two
// blanks and three characters per byte, so it breaks after 25 bytes: 2 + 75 = 77 reaches
// WrapColumn, where 24 bytes give only 74.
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
    // Taken before the name, so that a long name uses up part of the first line's width.
    const size_t lineStart = out.size();
    if (v.Name.empty())
        out += '@';
    else
        AppendQuotedName(out, v.Name);
    out += '=';
    const std::string_view data = v.Data;
    // The quoted form needs the only NUL to be the last byte, because the parser puts exactly that
    // one back. The test for empty data matters: find would give npos, and size() - 1 wraps to the
    // same value.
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
    // The bytes 10 00 00 00 become dword:00000010. A REG_DWORD of another length goes out as hex
    // with its type, which keeps its bytes.
    if (v.Type == REG_DWORD && data.size() == 4) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "dword:%08x\n", FromLittleEndianBytes<uint32_t>(data));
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
    // All levels share one path buffer; each child's name is appended and then cut off again, so
    // the next sibling starts from this key's path.
    const size_t mark = path.size();
    for (const HiveKey& sub : key.SubKeys) {
        path += '\\';
        path += sub.Name;
        AppendKey(out, sub, path, false);
        path.resize(mark);
    }
}

// Section lines have no escapes, so a name with a line break could not be read back. Backslashes
// are not looked for here: SplitKeyPath has already split at them.
bool ValidKeyName(std::string_view name)
{
    return !name.empty() && IsPlainText(name);
}

// A value names each name only once (ignoring case), in every key.
bool FindDuplicate(const HiveKey& key, std::string& duplicate)
{
    // A new set for each key, so the same name may appear in different keys. Folded names let one
    // pass find what NamesEqual would call equal.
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

// Good for one Run. It keeps views and references to the caller's text, root and error, which must
// outlive it. The line handlers return false once Fail has recorded the line and reason, and Run
// passes that on.
class Parser {
public:
    Parser(std::string_view text, std::string_view rootName, HiveKey& root, HiveParseError& error)
        : FText(text), FRootName(rootName), FRoot(root), FError(error)
    {
    }

    bool Run()
    {
        // Earlier content is dropped at once; after a failure the root holds what was read up to
        // then.
        FRoot = HiveKey{};
        // Nothing at all is a hive without keys.
        if (FText.empty())
            return true;
        std::string_view line;
        if (!NextLine(line) || line != Header)
            return Fail("missing REGEDIT4 header");
        while (NextLine(line)) {
            // The blank test comes first because front() needs a non-empty line. A comment must
            // have its ';' in the first column.
            if (TrimBlanks(line).empty() || line.front() == ';')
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
        // Value appends without searching, so repeats are found here, also those from a section
        // that appears twice. FLine is then at the last line read; the name in the reason tells
        // which value it was.
        std::string duplicate;
        if (FindDuplicate(FRoot, duplicate))
            return Fail("value named twice in one key: " + duplicate);
        return true;
    }

private:
    bool NextLine(std::string_view& line)
    {
        // After a last line without a newline, FPos is one past the size, hence >=. A final
        // newline adds no empty line.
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
        // A lone '[' fails here too, so the line has at least two characters below.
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
        // Creating a key can move its siblings in memory, so each section sets the pointer anew. A
        // repeated section finds the same key and adds to it.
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
        // '@' stands for the value with the empty name, so `name` stays empty.
        if (line.front() == '@') {
            pos = 1;
        } else if (!ParseQuoted(line, pos, name)) {
            return Fail("bad value name");
        }
        if (pos >= line.size() || line[pos] != '=')
            return Fail("'=' expected");
        // Nothing is trimmed here: a blank after '=' is refused, and so is anything after a
        // string's closing quote.
        const std::string_view valueText = line.substr(pos + 1);
        HiveValue v{std::move(name), REG_NONE, {}};
        if (!valueText.empty() && valueText.front() == '"') {
            size_t p = 0;
            if (!ParseQuoted(valueText, p, v.Data) || p != valueText.size())
                return Fail("bad string");
            v.Type = REG_SZ;
            // Stored strings include their terminator, which AppendValue expects and leaves out of
            // the text.
            v.Data += '\0';
        } else if (valueText.starts_with("dword:")) {
            uint32_t n;
            if (!ParseHex(valueText.substr(6), n))
                return Fail("bad dword");
            v.Type = REG_DWORD;
            v.Data = LittleEndianBytes(n);
        } else if (valueText.starts_with("hex")) {
            if (!HexValue(valueText.substr(3), v))
                return false;
        } else {
            return Fail("unknown value form");
        }
        FCurrent->Values.push_back(std::move(v));
        return true;
    }

    // `hexText` follows "hex": ":" or "(type):", then bytes, continued over
    // lines that end in a backslash.
    bool HexValue(std::string_view hexText, HiveValue& v)
    {
        v.Type = REG_BINARY;
        if (!hexText.empty() && hexText.front() == '(') {
            const size_t close = hexText.find(')');
            // For "(7):61,00" the ')' is at 2, so one character, "7", is parsed as the type. Empty
            // parentheses fail in ParseHex.
            if (close == std::string_view::npos || !ParseHex(hexText.substr(1, close - 1), v.Type))
                return Fail("bad hex type");
            hexText.remove_prefix(close + 1);
        }
        if (hexText.empty() || hexText.front() != ':')
            return Fail("':' expected");
        hexText.remove_prefix(1);
        for (;;) {
            // Trimmed first, so that blanks after the backslash do not hide it.
            hexText = TrimBlanks(hexText);
            const bool continued = !hexText.empty() && hexText.back() == '\\';
            if (continued)
                hexText.remove_suffix(1);
            if (!HexBytes(hexText, v.Data, continued))
                return Fail("bad hex bytes");
            if (!continued)
                return true;
            // Reading through NextLine keeps FLine right for errors in continuation lines. The
            // next line is taken as bytes whatever it holds; a blank one ends the value.
            if (!NextLine(hexText))
                return Fail("hex continues past the end");
        }
    }

    // Comma-separated bytes; a continued line ends with its comma, unless
    // it holds none.
    static bool HexBytes(std::string_view s, std::string& out, bool continued)
    {
        s = TrimBlanks(s);
        if (continued && !s.empty()) {
            if (s.back() != ',')
                return false;
            // The comma goes with the line break; left in place, it would make an empty last item,
            // which ParseHex refuses. On a line that is not continued, a trailing comma therefore
            // fails.
            s.remove_suffix(1);
        }
        if (TrimBlanks(s).empty())
            return true;
        for (;;) {
            const size_t comma = s.find(',');
            const std::string_view item = TrimBlanks(s.substr(0, comma));
            uint32_t b;
            // ParseHex takes up to eight digits, so the size check is what keeps an item to one
            // byte. A single digit is accepted: "a" gives 0x0a.
            if (item.size() > 2 || !ParseHex(item, b))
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
    // Number of the line last read, from 1, continuation lines included.
    size_t FLine = 0;
    // Null until the first section; then points into FRoot's tree, or at FRoot itself.
    HiveKey* FCurrent = nullptr;
};

}  // namespace

bool NamesEqual(std::string_view a, std::string_view b)
{
    // Saves building two folded strings; for ASCII names FoldName would give the same result.
    if (IsAscii(a) && IsAscii(b))
        return EqualIgnoringAsciiCase(a, b);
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

// A value that exists keeps its place and the spelling of its name; only type and data change. An
// empty name sets the '@' value.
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

// `created` is true when at least one key on the path was new. Names are used as given, unchecked.
// Adding a key can move its siblings, so pointers to them or into them must not be kept across a
// call.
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

// ParseHive needs the same `rootName` to read the sections back. A root without values or keys
// gives the header and a blank line only.
std::string SerializeHive(const HiveKey& root, std::string_view rootName)
{
    std::string out(Header);
    out += "\n\n";
    std::string path(rootName);
    AppendKey(out, root, path, true);
    return out;
}

}  // namespace settings
