#pragma once

// Numbers as the bytes the registry stores them in, least significant first.

#include <QtEndian>

#include <string>
#include <string_view>

namespace platform {

template <class T>
std::string LittleEndianBytes(T value)
{
    std::string out(sizeof value, '\0');
    qToLittleEndian(value, out.data());
    return out;
}

// `bytes` holds exactly sizeof(T) bytes.
template <class T>
T FromLittleEndianBytes(std::string_view bytes)
{
    Q_ASSERT(bytes.size() == sizeof(T));
    return qFromLittleEndian<T>(bytes.data());
}

}  // namespace platform
