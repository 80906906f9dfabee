#include "settings/vousereg.h"

#include "settings/log.h"
#include "settings/registry.h"
#include "settings/voutils.h"

std::string RegKeyPath = "\\Brantiq\\SoftwareName\\";
bool RegReadFailed = false;

namespace {

struct SplitName {
    std::string Key;
    std::string Value;
};

// Everything up to and including the last backslash goes to the key, joined
// as it is.
SplitName Split(const std::string& name)
{
    // With the initial RegKeyPath, "Win\Left" gives the key "Software\Brantiq\SoftwareName\Win\"
    // and the value "Left". Without a backslash the cut is 0 and the whole name is the value.
    const size_t last = name.rfind('\\');
    const size_t cut = last == std::string::npos ? 0 : last + 1;
    return {"Software" + RegKeyPath + name.substr(0, cut), name.substr(cut)};
}

settings::HiveFile ProgramHive()
{
    return settings::HiveFile(settings::HiveFile::Directory(), std::string(RootKeyName(HKEY_LOCAL_MACHINE)));
}

}  // namespace

std::string RegFileName()
{
    return ProgramHive().Path();
}

std::string RegFileProblem()
{
    try {
        ProgramHive().Load();
    } catch (const settings::EFileError& e) {
        return e.what();
    }
    return {};
}

void WriteRegString(const std::string& Name, const std::string& Value)
{
    const SplitName n = Split(Name);
    WriteRegistryValue(HKEY_LOCAL_MACHINE, n.Key, n.Value, Variant(Value));
}

void WriteRegBool(const std::string& Name, bool Value)
{
    const SplitName n = Split(Name);
    WriteRegistryValue(HKEY_LOCAL_MACHINE, n.Key, n.Value, Variant(Value));
}

void WriteRegInteger(const std::string& Name, int32_t Value)
{
    const SplitName n = Split(Name);
    WriteRegistryValue(HKEY_LOCAL_MACHINE, n.Key, n.Value, Variant(Value));
}

std::string ReadRegString(const std::string& Name)
{
    RegReadFailed = false;
    const SplitName n = Split(Name);
    try {
        std::string result = ReadRegistryValue(HKEY_LOCAL_MACHINE, n.Key, n.Value, Variant(std::string())).ToString();
        // A missing key raises nothing and yields the default, so only this flag tells it from a
        // stored empty string.
        RegReadFailed = RegOpenFailed;
        return result;
    } catch (const std::exception& e) {
        qCDebug(lcSettings) << "cannot read" << Name.c_str() << "-" << e.what();
        RegReadFailed = true;
        return {};
    }
}

int32_t ReadRegInteger(const std::string& Name)
{
    RegReadFailed = false;
    const SplitName n = Split(Name);
    try {
        // The Byte tag selects the integer read, and its 0 is the answer for a missing key or
        // value.
        const int32_t result = ReadRegistryValue(HKEY_LOCAL_MACHINE, n.Key, n.Value, Variant::Byte(0)).ToInt32();
        RegReadFailed = RegOpenFailed;
        return result;
    } catch (const std::exception& e) {
        qCDebug(lcSettings) << "cannot read" << Name.c_str() << "-" << e.what();
        RegReadFailed = true;
        return -1;
    }
}

bool RegValueExists(const std::string& Name)
{
    const SplitName n = Split(Name);
    TRegistry Reg;
    Reg.setRootKey(HKEY_LOCAL_MACHINE);
    return Reg.OpenKey(n.Key, false) && Reg.ValueExists(n.Value);
}
