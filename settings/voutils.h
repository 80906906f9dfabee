#pragma once

// One named value under any key of a chosen root, its stored type picked by
// the variant's type code.

#include "settings/registry.h"
#include "settings/variant.h"

#include <string>

// Set by every ReadRegistryValue: true when its key was not opened.
extern bool RegOpenFailed;

// A root outside HKEY_CLASSES_ROOT..HKEY_DYN_DATA means HKEY_CURRENT_USER.
// Creates the key as needed; a type code without a stored form writes
// nothing. Raises ERegistryException ("Failed to set data for '%s'") and
// EVariantError.
void WriteRegistryValue(HKEY RootKey, const std::string& Key, const std::string& Name, const Variant& Value);

// The stored value, read as the type of Default asks, or Default itself when
// the key or the value is missing or the type code has no stored form.
// Raises ERegistryException when the stored value is of another type.
Variant ReadRegistryValue(HKEY RootKey, const std::string& Key, const std::string& Name, const Variant& Default);
