// Writes through the settings store from a process of its own.
//   registry_writer write KEY NAME TEXT     one string value below HKEY_CURRENT_USER
//   registry_writer distinct PREFIX COUNT   PREFIX0 .. PREFIX<COUNT-1>, each its own number
//   registry_writer counter                 Counter = 1, 2, ... until killed; prints each
//                                           number once it is stored
// Exit 2 after a registry error, with "message|errno" on stdout.

#include "settings/registry.h"
#include "settings/voutils.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "counterpayload.h"

namespace {

constexpr HKEY Root = HKEY_CURRENT_USER;

int Write(const std::string& key, const std::string& name, const std::string& text)
{
    WriteRegistryValue(Root, key, name, Variant(text));
    return 0;
}

int Distinct(const std::string& prefix, int count)
{
    for (int i = 0; i < count; ++i)
        WriteRegistryValue(Root, TestKey, prefix + std::to_string(i), Variant(int32_t(i)));
    return 0;
}

int Counter()
{
    const Variant stored = ReadRegistryValue(Root, TestKey, CounterName, Variant(std::string()));
    for (int64_t n = ParseCounterPayload(stored.ToString()) + 1;; ++n) {
        WriteRegistryValue(Root, TestKey, CounterName, Variant(CounterPayload(n)));
        std::printf("%lld\n", static_cast<long long>(n));
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    // A write past the file size limit must fail with EFBIG, not end us.
    std::signal(SIGXFSZ, SIG_IGN);
    const std::string mode = argc > 1 ? argv[1] : "";
    try {
        if (mode == "write" && argc == 5)
            return Write(argv[2], argv[3], argv[4]);
        if (mode == "distinct" && argc == 4)
            return Distinct(argv[2], std::atoi(argv[3]));
        if (mode == "counter" && argc == 2)
            return Counter();
    } catch (const ERegistryException& e) {
        std::printf("%s|%d\n", e.what(), e.SysError());
        return 2;
    }
    std::fprintf(stderr, "usage: registry_writer write KEY NAME TEXT | distinct PREFIX COUNT | counter\n");
    return 64;
}
