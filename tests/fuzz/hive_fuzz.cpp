// Any bytes: the parser either refuses them or gives a hive that writes out
// and parses back to the same hive and the same bytes.

#include "settings/hive.h"

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    settings::HiveKey hive;
    settings::HiveParseError error;
    if (!settings::ParseHive(text, "HKEY_LOCAL_MACHINE", hive, error))
        return 0;
    const std::string written = settings::SerializeHive(hive, "HKEY_LOCAL_MACHINE");
    settings::HiveKey back;
    if (!settings::ParseHive(written, "HKEY_LOCAL_MACHINE", back, error) || !(back == hive) ||
        settings::SerializeHive(back, "HKEY_LOCAL_MACHINE") != written)
        std::abort();
    return 0;
}
