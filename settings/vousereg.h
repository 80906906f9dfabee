#pragma once

// Typed access to the program's own key: HKEY_LOCAL_MACHINE, key "Software"
// + RegKeyPath + the part of the name up to its last backslash, value named
// by the rest.

#include <cstdint>
#include <string>

// Placed after "Software" as it is, with no separator added.
extern std::string RegKeyPath;
// Outcome of the last ReadRegString or ReadRegInteger: true when no stored
// value could be delivered. A missing value in an existing key is no failure.
extern bool RegReadFailed;

// The file the program's key is kept in.
std::string RegFileName();
// Why that file cannot be read or parsed, naming it; empty when it can, or
// when there is none yet.
std::string RegFileProblem();

// Raise ERegistryException ("Failed to set data for '%s'").
void WriteRegString(const std::string& Name, const std::string& Value);
void WriteRegBool(const std::string& Name, bool Value);  // REG_DWORD 1 or 0
void WriteRegInteger(const std::string& Name, int32_t Value);  // REG_DWORD

// Never raise. Missing key: "" or 0, failed. Missing value: "" or 0, not
// failed. Value of another type or size: "" or -1, failed.
std::string ReadRegString(const std::string& Name);
int32_t ReadRegInteger(const std::string& Name);
// Whether the value is stored; false too when the key cannot be read.
bool RegValueExists(const std::string& Name);
