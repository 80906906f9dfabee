#pragma once

// The value the counter writer stores: its number, a colon and a filler
// whose length follows from the number, so that the hive's size changes
// with every write and a torn value shows.

#include <cstdint>
#include <string>

// Below HKEY_CURRENT_USER.
inline constexpr const char* TestKey = "Software\\Sentrel Test";
inline constexpr const char* CounterName = "Counter";

inline std::string CounterPayload(int64_t n)
{
    return std::to_string(n) + ":" + std::string(size_t(n * 37 % 3001), 'x');
}

// The number, 0 for no value, -1 for a payload that is not whole.
inline int64_t ParseCounterPayload(const std::string& text)
{
    if (text.empty())
        return 0;
    const size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0)
        return -1;
    int64_t n = 0;
    for (size_t i = 0; i < colon; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return -1;
        n = n * 10 + (text[i] - '0');
    }
    return text == CounterPayload(n) ? n : -1;
}
