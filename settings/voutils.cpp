/*
 * Stores or fetches one registry value through a TRegistry that lives for a single call. The type
 * code chooses the accessor: the value's own code on a write, the default's on a read. Both
 * switches group the codes alike, so a value should be read with a default from the group it was
 * written with. RegOpenFailed reports on reads alone; a write leaves it unchanged.
 */
#include "settings/voutils.h"

#include "settings/log.h"

Q_LOGGING_CATEGORY(lcSettings, "sentrel.settings")

bool RegOpenFailed = false;

namespace {

void ApplyRoot(TRegistry& reg, HKEY root)
{
    // Any other root is no error: the registry object keeps the root it was built with.
    if (root >= HKEY_CLASSES_ROOT && root <= HKEY_DYN_DATA)
        reg.setRootKey(root);
}

}  // namespace

void WriteRegistryValue(HKEY RootKey, const std::string& Key, const std::string& Name, const Variant& Value)
{
    TRegistry reg;
    ApplyRoot(reg, RootKey);
    // A key that cannot be opened makes the write below raise.
    reg.OpenKey(Key, true);
    switch (Value.VarType()) {
    case varNull:
    case varSmallint:
    case varInteger:
    case varByte:
        reg.WriteInteger(Name, Value.ToInt32());
        break;
    case varSingle:
    case varDouble:
        reg.WriteFloat(Name, Value.ToDouble());
        break;
    case varCurrency:
        reg.WriteCurrency(Name, Value.ToCurrency());
        break;
    case varDate:
        reg.WriteDateTime(Name, Value.ToDouble());
        break;
    case varOleStr:
    case varString:
        reg.WriteString(Name, Value.ToString());
        break;
    case varBoolean:
        reg.WriteBool(Name, Value.ToBoolean());
        break;
    // OpenKey was already asked to create the key, so a Word, LongWord or Int64 value can leave a
    // new key without the value.
    default:
        qCDebug(lcSettings) << "no stored form for variant type" << Value.VarType() << "of" << Name.c_str();
        break;
    }
    reg.CloseKey();
}

Variant ReadRegistryValue(HKEY RootKey, const std::string& Key, const std::string& Name, const Variant& Default)
{
    Variant result = Default;
    TRegistry reg;
    ApplyRoot(reg, RootKey);
    RegOpenFailed = false;
    if (!reg.OpenKey(Key, false)) {
        // The caller gets Default for a missing key and for a missing value alike; this flag tells
        // them apart.
        RegOpenFailed = true;
        return result;
    }
    if (reg.ValueExists(Name)) {
        // The result may carry another tag than Default: a Byte default comes back as varInteger,
        // a Single as varDouble and an OleStr as varString.
        switch (Default.VarType()) {
        case varNull:
        case varSmallint:
        case varInteger:
        case varByte:
            result = Variant(reg.ReadInteger(Name));
            break;
        case varSingle:
        case varDouble:
            result = Variant(reg.ReadFloat(Name));
            break;
        case varCurrency:
            result = Variant::Currency(reg.ReadCurrency(Name));
            break;
        case varDate:
            result = Variant::Date(reg.ReadDateTime(Name));
            break;
        case varOleStr:
        case varString:
            result = Variant(reg.ReadString(Name));
            break;
        case varBoolean:
            result = Variant(reg.ReadBool(Name));
            break;
        default:
            break;
        }
    }
    reg.CloseKey();
    return result;
}
