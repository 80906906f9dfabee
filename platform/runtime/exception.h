#pragma once

#include <stdexcept>
#include <string>

// Root of the system's own exceptions; what() is the message text as given.
class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& message) : std::runtime_error(message) {}
    std::string Message() const { return what(); }
};
