#pragma once

// The desktop program's command line, read before Qt looks for a display:
// its own options, and Qt's standard ones passed on to Qt untouched.

#include <string>
#include <vector>

enum class TCommandAction { Run, Help, Version, Error };

struct TCommandLine {
    TCommandAction Action = TCommandAction::Run;
    std::string Error;  // for Error: what is wrong, naming the argument
};

// `Args` without the program name.
TCommandLine ParseCommandLine(const std::vector<std::string>& Args);

extern const char* const kSentrelUsage;
