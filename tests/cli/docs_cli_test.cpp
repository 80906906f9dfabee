// The options of sentrel-watch are told in three places: the parser, --help
// and the manual page. Each is read here on its own terms, so that none can
// name an option the others lack.

#include "cli/options.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>

namespace {

using TNames = std::set<std::string>;

std::string ReadSource(const std::string& Relative)
{
    std::ifstream in(std::string(SENTREL_SOURCE_DIR) + "/" + Relative, std::ios::binary);
    EXPECT_TRUE(in.is_open()) << Relative;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The first names on each tag line (after .TP) of the OPTIONS section:
// ".BR \-0 \", \" \-\-null" gives -0 and --null.
TNames ManualOptions(const std::string& Page)
{
    const size_t begin = Page.find("\n.SH OPTIONS\n");
    EXPECT_NE(begin, std::string::npos) << "no OPTIONS section";
    const std::string section = Page.substr(begin + 1, Page.find("\n.SH ", begin + 1) - begin);
    TNames names;
    std::istringstream lines(section);
    bool tag = false;
    static const std::regex name(R"((?:^|[\s"])((?:\\-){1,2}[A-Za-z0-9](?:[A-Za-z0-9]|\\-)*))");
    for (std::string line; std::getline(lines, line);) {
        if (tag) {
            for (std::sregex_iterator m(line.begin(), line.end(), name), end; m != end; ++m)
                names.insert(std::regex_replace((*m)[1].str(), std::regex(R"(\\-)"), "-"));
        }
        tag = line == ".TP";
    }
    return names;
}

// The lines of the option list begin with two spaces and the names, comma
// separated: "  -0, --null       end each ...".
TNames HelpOptions(const std::string& Help)
{
    TNames names;
    std::istringstream lines(Help);
    static const std::regex entry(R"(^  (-[-A-Za-z0-9]+(?:, -[-A-Za-z0-9]+)*)(?: |$))");
    static const std::regex name("-[-A-Za-z0-9]+");
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (!std::regex_search(line, m, entry))
            continue;
        const std::string list = m[1].str();
        for (std::sregex_iterator n(list.begin(), list.end(), name), end; n != end; ++n)
            names.insert(n->str());
    }
    return names;
}

// The names the parser compares an argument with, read from its source: it
// has no table of them, only its chain of tests and kNumberOptions. "-"
// (a PATH of that name) and "--" (the end of the options) name none.
TNames ParserOptions(const std::string& Source)
{
    TNames names;
    static const std::regex compared(R"re(\ba == "(-[-A-Za-z0-9]*)"|\{"(-[-A-Za-z0-9]*)", &TWatchOptions::)re");
    for (std::sregex_iterator m(Source.begin(), Source.end(), compared), end; m != end; ++m)
        if (const std::string n = (*m)[1].matched ? (*m)[1].str() : (*m)[2].str(); n != "-" && n != "--")
            names.insert(n);
    return names;
}

// "in the manual alone: --x; in the parser alone: --y", empty when equal.
std::string Difference(const char* AName, const TNames& A, const char* BName, const TNames& B)
{
    std::string said;
    for (const auto& [name, one, other] : {std::tuple{AName, &A, &B}, std::tuple{BName, &B, &A}}) {
        std::string alone;
        for (const std::string& n : *one)
            if (!other->contains(n))
                alone += " " + n;
        if (!alone.empty())
            said += std::string(said.empty() ? "" : "; ") + "in " + name + " alone:" + alone;
    }
    return said;
}

bool Unknown(const std::string& Name)
{
    std::string error;
    ParseWatchOptions({Name}, error);
    return error == "unknown option " + Name;
}

}  // namespace

TEST(WatchDocs, ManualHelpAndParserNameTheSameOptions)
{
    const TNames manual = ManualOptions(ReadSource("packaging/sentrel-watch.1"));
    const TNames help = HelpOptions(kWatchUsage);
    const TNames parser = ParserOptions(ReadSource("cli/options.cpp"));
    // A reader that found nothing would make the three agree.
    ASSERT_GE(parser.size(), 30u);
    EXPECT_EQ(Difference("packaging/sentrel-watch.1's OPTIONS", manual, "cli/options.cpp's parser", parser), "");
    EXPECT_EQ(Difference("kWatchUsage", help, "cli/options.cpp's parser", parser), "");
    // What was read from the source is what the parser takes.
    for (const std::string& n : parser)
        EXPECT_FALSE(Unknown(n)) << n;
    EXPECT_TRUE(Unknown("--no-such-option"));
}

TEST(WatchDocs, ManualAndHelpTellEveryExitStatus)
{
    const std::string page = ReadSource("packaging/sentrel-watch.1");
    const size_t begin = page.find("\n.SH EXIT STATUS\n");
    ASSERT_NE(begin, std::string::npos);
    const std::string section = page.substr(begin, page.find("\n.SH ", begin + 1) - begin);
    const std::string help = kWatchUsage;
    for (int status : {0, kExitUsage, kExitPath, kExitOutput, kExitUnreadable, kExitState, kExitSocket, kExitAnswer}) {
        EXPECT_NE(section.find("\n.B " + std::to_string(status) + "\n"), std::string::npos) << status;
        EXPECT_TRUE(help.find(" " + std::to_string(status) + " ") != std::string::npos ||
                    help.find("\n" + std::to_string(status) + " ") != std::string::npos)
            << status;
    }
}
