// Any bytes: the parser either refuses them or gives a hive that writes out
// and parses back to the same hive and the same bytes.

#include "settings/hive.h"

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    platform::HiveKey hive;
    platform::HiveParseError error;
    if (!platform::ParseHive(text, "HKEY_LOCAL_MACHINE", hive, error))
        return 0;
    const std::string written = platform::SerializeHive(hive, "HKEY_LOCAL_MACHINE");
    platform::HiveKey back;
    if (!platform::ParseHive(written, "HKEY_LOCAL_MACHINE", back, error) || !(back == hive) ||
        platform::SerializeHive(back, "HKEY_LOCAL_MACHINE") != written)
        std::abort();
    return 0;
}
