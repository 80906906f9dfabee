/*
 * Points the registry code at a per-test directory through an environment variable and gives tests
 * raw and parsed access to the hive files in it. Each root maps to one file there, which the text
 * and parsing helpers both find through HivePath.
 */
#include "registryfixture.h"

#include <QtGlobal>

#include <fstream>
#include <sstream>

void RegistryTest::SetUp()
{
    qputenv("SENTREL_REGISTRY_DIR", RegistryDir().c_str());
}

void RegistryTest::TearDown()
{
    qunsetenv("SENTREL_REGISTRY_DIR");
}

std::string RegistryTest::HivePath(HKEY root) const
{
    return RegistryDir() + "/" + std::string(RootKeyName(root)) + ".reg";
}

std::optional<std::string> ReadFileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::optional<std::string> RegistryTest::HiveText(HKEY root) const
{
    return ReadFileBytes(HivePath(root));
}

void RegistryTest::WriteHive(HKEY root, const std::string& text) const
{
    FTree.Write("registry/" + std::string(RootKeyName(root)) + ".reg", text);
}

settings::HiveKey RegistryTest::ParsedHive(HKEY root) const
{
    settings::HiveKey hive;
    settings::HiveParseError error;
    // A missing file is parsed as empty text. A parse failure is recorded without ending the test,
    // so the caller still gets a hive.
    const std::string text = HiveText(root).value_or("");
    EXPECT_TRUE(settings::ParseHive(text, RootKeyName(root), hive, error))
        << "line " << error.Line << ": " << error.Reason << "\n" << text;
    return hive;
}
