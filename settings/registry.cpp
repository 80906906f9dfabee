#include "settings/registry.h"

#include "platform/runtime/littleendian.h"
#include "settings/hivefile.h"

#include <QLoggingCategory>


Q_LOGGING_CATEGORY(lcRegistry, "sentrel.registry")

using settings::EFileError;
using settings::HiveFile;
using settings::HiveKey;
using settings::HiveValue;

namespace {

std::string Quoted(const std::string& name)
{
    return "'" + name + "'";
}

// Only the values are kept; the sub-keys are not needed by the reads.
HiveKey ValuesOf(const HiveKey* key)
{
    // A null key gives an empty copy, in which no value is found.
    HiveKey copy;
    if (key) {
        copy.Name = key->Name;
        copy.Values = key->Values;
    }
    return copy;
}

}  // namespace

std::string_view RootKeyName(HKEY root)
{
    switch (root) {
    case HKEY_CLASSES_ROOT: return "HKEY_CLASSES_ROOT";
    case HKEY_CURRENT_USER: return "HKEY_CURRENT_USER";
    case HKEY_LOCAL_MACHINE: return "HKEY_LOCAL_MACHINE";
    case HKEY_USERS: return "HKEY_USERS";
    case HKEY_PERFORMANCE_DATA: return "HKEY_PERFORMANCE_DATA";
    case HKEY_CURRENT_CONFIG: return "HKEY_CURRENT_CONFIG";
    case HKEY_DYN_DATA: return "HKEY_DYN_DATA";
    // The empty name is what makes OpenKey refuse such a handle before it touches a file.
    default: return {};
    }
}

TRegistry::TRegistry() = default;

TRegistry::~TRegistry()
{
    CloseKey();
}

void TRegistry::setRootKey(HKEY value)
{
    // The copied values and the path belong to the old root, so they must not outlive it.
    CloseKey();
    FRootKey = value;
}

bool TRegistry::OpenKey(const std::string& Key, bool CanCreate)
{
    CloseKey();
    FOpenError.reset();
    const std::string_view rootName = RootKeyName(FRootKey);
    std::vector<std::string> names;
    if (rootName.empty() || !settings::SplitKeyPath(Key, names)) {
        qCDebug(lcRegistry) << "no such key path:" << Key.c_str();
        return false;
    }
    const HiveFile file(HiveFile::Directory(), std::string(rootName));
    try {
        if (CanCreate) {
            const HiveKey root = file.Update([&](HiveKey& hive) {
                bool created;
                settings::CreateKey(hive, names, created);
                return created;
            });
            FKey = ValuesOf(settings::FindKey(root, names));
        } else {
            const HiveKey root = file.Load();
            const HiveKey* key = settings::FindKey(root, names);
            if (!key)
                return false;
            FKey = ValuesOf(key);
        }
    } catch (const EFileError& e) {
        qCWarning(lcRegistry) << "cannot open key" << Key.c_str() << "-" << e.what();
        FOpenError = e;
        return false;
    }
    FKeyNames = std::move(names);
    FOpen = true;
    return true;
}

void TRegistry::CloseKey()
{
    // FOpenError stays as it is; only OpenKey clears it.
    FOpen = false;
    FKeyNames.clear();
    FKey = HiveKey{};
}

bool TRegistry::ValueExists(const std::string& Name) const
{
    return FOpen && FKey.FindValue(Name);
}

// The reference points into FKey, so it holds only until an open, a close or a write replaces
// FKey.
const HiveValue& TRegistry::Stored(const std::string& Name) const
{
    const HiveValue* v = FOpen ? FKey.FindValue(Name) : nullptr;
    if (!v)
        throw ERegistryException("Failed to get data for " + Quoted(Name));
    return *v;
}

int32_t TRegistry::ReadInteger(const std::string& Name) const
{
    const HiveValue& v = Stored(Name);
    if (v.Type != REG_DWORD || v.Data.size() != 4)
        throw ERegistryException("Invalid data type for " + Quoted(Name));
    return platform::FromLittleEndianBytes<int32_t>(v.Data);
}

bool TRegistry::ReadBool(const std::string& Name) const
{
    return ReadInteger(Name) != 0;
}

std::string TRegistry::ReadBinary8(const std::string& Name) const
{
    // Doubles and currencies share this 8-byte form and nothing stored tells them apart, so a
    // value must be read back as the kind it was written as.
    const HiveValue& v = Stored(Name);
    if (v.Type != REG_BINARY || v.Data.size() != 8)
        throw ERegistryException("Invalid data type for " + Quoted(Name));
    return v.Data;
}

double TRegistry::ReadFloat(const std::string& Name) const
{
    return platform::FromLittleEndianBytes<double>(ReadBinary8(Name));
}

TCurrency TRegistry::ReadCurrency(const std::string& Name) const
{
    return {platform::FromLittleEndianBytes<int64_t>(ReadBinary8(Name))};
}

TDateTime TRegistry::ReadDateTime(const std::string& Name) const
{
    return ReadFloat(Name);
}

std::string TRegistry::ReadString(const std::string& Name) const
{
    const HiveValue& v = Stored(Name);
    // Tested before the type, so a value without data reads as empty text whatever its type.
    if (v.Data.empty())
        return {};
    if (v.Type != REG_SZ && v.Type != REG_EXPAND_SZ)
        throw ERegistryException("Invalid data type for " + Quoted(Name));
    // The bytes "abc\0" give "abc"; without a zero, find returns npos and substr keeps everything.
    return v.Data.substr(0, v.Data.find('\0'));
}

void TRegistry::WriteData(const std::string& Name, uint32_t Type, std::string Data)
{
    const std::string message = "Failed to set data for " + Quoted(Name);
    if (!FOpen)
        throw FOpenError ? ERegistryException(message, *FOpenError) : ERegistryException(message);
    const HiveFile file(HiveFile::Directory(), std::string(RootKeyName(FRootKey)));
    try {
        const HiveKey root = file.Update([&](HiveKey& hive) {
            // Made again should someone have removed it since it was opened.
            bool created;
            settings::CreateKey(hive, FKeyNames, created).SetValue(Name, Type, Data);
            return true;
        });
        FKey = ValuesOf(settings::FindKey(root, FKeyNames));
    } catch (const EFileError& e) {
        qCWarning(lcRegistry) << "cannot write" << Name.c_str() << "-" << e.what();
        throw ERegistryException(message, e);
    }
}

void TRegistry::WriteInteger(const std::string& Name, int32_t Value)
{
    // Four bytes, as ReadInteger requires: 1 is stored as 01 00 00 00.
    WriteData(Name, REG_DWORD, platform::LittleEndianBytes(Value));
}

void TRegistry::WriteBool(const std::string& Name, bool Value)
{
    WriteInteger(Name, Value ? 1 : 0);
}

void TRegistry::WriteFloat(const std::string& Name, double Value)
{
    WriteData(Name, REG_BINARY, platform::LittleEndianBytes(Value));
}

void TRegistry::WriteCurrency(const std::string& Name, TCurrency Value)
{
    WriteData(Name, REG_BINARY, platform::LittleEndianBytes(Value.Scaled));
}

void TRegistry::WriteDateTime(const std::string& Name, TDateTime Value)
{
    WriteFloat(Name, Value);
}

void TRegistry::WriteString(const std::string& Name, const std::string& Value)
{
    // Even empty text stores one byte, its terminating zero. A zero inside Value is stored too,
    // but ReadString stops there.
    WriteData(Name, REG_SZ, Value + '\0');
}
