// The desktop program's command line: its own options, Qt's passed on, and
// anything else an error that names it.

#include "app/cmdline.h"

#include <gtest/gtest.h>

// One command line and what reading it must give. Args leaves out the program's own name; Name
// ends up in the test's name, so it must be unique and hold only letters, digits and underscores.
struct CommandCase {
    const char* Name;
    std::vector<std::string> Args;
    TCommandAction Action;
    const char* Error;  // for Error: the message
};

// gtest finds this overload through the argument's type and prints the case's name instead of the
// struct's bytes.
inline void PrintTo(const CommandCase& C, std::ostream* Out)
{
    *Out << C.Name;
}

class CommandLine : public ::testing::TestWithParam<CommandCase> {};

TEST_P(CommandLine, IsReadBeforeQtStarts)
{
    const TCommandLine Result = ParseCommandLine(GetParam().Args);
    EXPECT_EQ(Result.Action, GetParam().Action);
    // Compared in every case, so a line that is accepted must leave the message empty.
    EXPECT_EQ(Result.Error, GetParam().Error);
}

// Arguments are judged from left to right: "--bogus --help" fails at its first word, while
// "-platform xcb --help" reaches the help only because xcb is taken as the value of -platform.
// Whether a value may be attached depends on the option: -style=fusion passes, -platform=xcb does
// not.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLine,
    ::testing::Values(
        CommandCase{"Nothing", {}, TCommandAction::Run, ""},
        CommandCase{"Help", {"--help"}, TCommandAction::Help, ""},
        CommandCase{"ShortHelp", {"-h"}, TCommandAction::Help, ""},
        CommandCase{"HelpAfterQtOptions", {"-platform", "xcb", "--help"}, TCommandAction::Help, ""},
        CommandCase{"Version", {"--version"}, TCommandAction::Version, ""},
        CommandCase{"QtOptions", {"-platform", "offscreen", "--style", "fusion", "-reverse", "-session", "x"},
                    TCommandAction::Run, ""},
        CommandCase{"QtOptionWithItsValueAttached", {"-style=fusion"}, TCommandAction::Run, ""},
        CommandCase{"Unknown", {"--bogus"}, TCommandAction::Error, "unknown option '--bogus'"},
        CommandCase{"UnknownShort", {"-x"}, TCommandAction::Error, "unknown option '-x'"},
        CommandCase{"UnknownBeforeHelp", {"--bogus", "--help"}, TCommandAction::Error, "unknown option '--bogus'"},
        CommandCase{"QtOptionWithoutItsValue", {"-platform"}, TCommandAction::Error,
                    "option '-platform' needs a value"},
        CommandCase{"ValueAttachedWhereQtTakesNone", {"-platform=xcb"}, TCommandAction::Error,
                    "unknown option '-platform=xcb'"},
        CommandCase{"AnArgument", {"/home"}, TCommandAction::Error, "unexpected argument '/home'"},
        CommandCase{"ADash", {"-"}, TCommandAction::Error, "unexpected argument '-'"}),
    [](const auto& Info) { return std::string(Info.param.Name); });
