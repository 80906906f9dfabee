#pragma once

// The registry the settings live in, kept as one hive file per root (see
// hivefile.h). Every write is read-modify-write of the whole file under its
// lock; reads see the hive as it was when the key was opened.

#include "settings/hive.h"
#include "settings/hivefile.h"
#include "settings/variant.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using HKEY = uint32_t;

inline constexpr HKEY HKEY_CLASSES_ROOT = 0x80000000;
inline constexpr HKEY HKEY_CURRENT_USER = 0x80000001;
inline constexpr HKEY HKEY_LOCAL_MACHINE = 0x80000002;
inline constexpr HKEY HKEY_USERS = 0x80000003;
inline constexpr HKEY HKEY_PERFORMANCE_DATA = 0x80000004;
inline constexpr HKEY HKEY_CURRENT_CONFIG = 0x80000005;
inline constexpr HKEY HKEY_DYN_DATA = 0x80000006;

// "HKEY_LOCAL_MACHINE" and so on; empty for a handle that names no root.
std::string_view RootKeyName(HKEY root);

// The message is one of "Invalid data type for '%s'", "Failed to get data
// for '%s'" and "Failed to set data for '%s'". When a system call was the
// cause, SysError() is its errno and Path() the file it was about.
class ERegistryException : public settings::EFileError {
public:
    using EFileError::EFileError;
    // Raised because of a hive file's failure, whose text becomes Cause().
    ERegistryException(const std::string& message, const settings::EFileError& cause)
        : EFileError(message, cause.SysError(), cause.Path()), FCause(cause.what())
    {
    }

    // The hive file's own account of what went wrong (the file, and the
    // parse error or the failed call with its errno text); empty when no
    // file was at fault.
    const std::string& Cause() const { return FCause; }

private:
    std::string FCause;
};

class TRegistry {
public:
    // Root HKEY_CURRENT_USER.
    TRegistry();
    ~TRegistry();
    TRegistry(const TRegistry&) = delete;
    TRegistry& operator=(const TRegistry&) = delete;

    HKEY RootKey() const { return FRootKey; }
    // Closes the open key. A handle that names no root opens nothing.
    void setRootKey(HKEY value);

    // Opens a key below the root, with or without a leading backslash; with
    // CanCreate, every missing key of the path is created. False when the
    // key is missing, the path is no key path, or its hive cannot be read,
    // parsed or (when creating) written.
    bool OpenKey(const std::string& Key, bool CanCreate);
    void CloseKey();

    bool ValueExists(const std::string& Name) const;

    int32_t ReadInteger(const std::string& Name) const;  // a REG_DWORD
    bool ReadBool(const std::string& Name) const;        // any non-zero REG_DWORD is true
    double ReadFloat(const std::string& Name) const;     // 8-byte REG_BINARY
    TCurrency ReadCurrency(const std::string& Name) const;
    TDateTime ReadDateTime(const std::string& Name) const;
    // REG_SZ or REG_EXPAND_SZ (unexpanded), up to the first zero byte; a
    // value of any type without data is empty.
    std::string ReadString(const std::string& Name) const;

    void WriteInteger(const std::string& Name, int32_t Value);
    void WriteBool(const std::string& Name, bool Value);
    void WriteFloat(const std::string& Name, double Value);
    void WriteCurrency(const std::string& Name, TCurrency Value);
    void WriteDateTime(const std::string& Name, TDateTime Value);
    void WriteString(const std::string& Name, const std::string& Value);

private:
    const settings::HiveValue& Stored(const std::string& Name) const;
    std::string ReadBinary8(const std::string& Name) const;
    void WriteData(const std::string& Name, uint32_t Type, std::string Data);

    HKEY FRootKey = HKEY_CURRENT_USER;
    bool FOpen = false;
    std::vector<std::string> FKeyNames;  // the open key's path
    settings::HiveKey FKey;              // its values as last read or written
    // Why the last OpenKey with creation failed, passed on with the write
    // error that follows.
    std::optional<settings::EFileError> FOpenError;
};
