/*
 * Checks the settings readers and writers against real hive files. Values go in through the string
 * and flag wrappers, the general variant routine or hand-written hive text, and are then checked
 * through the readers, in the parsed file or as raw bytes. RegKeyPath, RegReadFailed and
 * RegOpenFailed live outside the fixture, so the fixture swaps in its own key path for each test
 * and puts the old one back. Loops over a table remove the registry directory before each row, so
 * no row sees what the previous one stored.
 */
#include "registryfixture.h"

#include "settings/vousereg.h"
#include "settings/voutils.h"

#include <cmath>

namespace {

// Header of the key that the path set in SetUp leads to. It has to stay above ReaderCases, whose
// rows are built from it during static initialisation, in order of definition.
const std::string OwnSection = "[HKEY_LOCAL_MACHINE\\Software\\Brantiq\\Sentrel]\n";

class SettingsTest : public RegistryTest {
protected:
    void SetUp() override
    {
        RegistryTest::SetUp();
        // Saved before the override, since the path outlives the fixture and the next test in the
        // process would otherwise start from this one's.
        FSavedKeyPath = RegKeyPath;
        RegKeyPath = "\\Brantiq\\Sentrel";
    }
    void TearDown() override
    {
        RegKeyPath = FSavedKeyPath;
        RegistryTest::TearDown();
    }

    // The value as TRegistry finds it, or nothing.
    std::optional<settings::HiveValue> Stored(HKEY root, const std::string& key, const std::string& name)
    {
        TRegistry reg;
        reg.setRootKey(root);
        // The false asks for an existing key only, so looking does not create it. This check must
        // come before the lookup below, which dereferences FindKey's result without testing it.
        if (!reg.OpenKey(key, false))
            return std::nullopt;
        const settings::HiveKey hive = ParsedHive(root);
        std::vector<std::string> names;
        settings::SplitKeyPath(key, names);
        const settings::HiveValue* v = settings::FindKey(hive, names)->FindValue(name);
        return v ? std::optional(*v) : std::nullopt;
    }

    // The path as it was before SetUp replaced it. One test also uses it to check the initial
    // value.
    std::string FSavedKeyPath;
};

// ---- The two readers over every kind of stored value ----

struct ReaderCase {
    const char* what;
    std::optional<std::string> hive;  // nothing: no hive file at all
    std::string text;
    // Expected RegReadFailed after reading the value as text; numberFailed is the same for the
    // integer read.
    bool textFailed;
    int32_t number;
    bool numberFailed;
    // Expected after either read, because failing to open the key does not depend on the type
    // asked for.
    bool openFailed;
};

// Results fall into four groups. If the key cannot be opened, the reads give "" and 0 with both
// flags set. If only the value is missing, they give the same results with no flag. A value of the
// wrong type gives "" or -1 with RegReadFailed alone. A match gives the data: dword 0000002a reads
// as 42, and the string bytes 61,62,00,63,64,00 read as "ab", cut at the first zero. Binary
// without data still counts as empty text.
const ReaderCase ReaderCases[] = {
    {"no hive file", std::nullopt, "", true, 0, true, true},
    {"key missing", "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Other]\n\"V\"=\"x\"\n", "", true, 0, true, true},
    {"unparseable hive", "REGEDIT4\n\n" + OwnSection + "\"V\"=\"unterminated\n", "", true, 0, true, true},
    {"value missing", "REGEDIT4\n\n" + OwnSection + "\"W\"=\"x\"\n", "", false, 0, false, false},
    {"string", "REGEDIT4\n\n" + OwnSection + "\"V\"=\"hello\"\n", "hello", false, -1, true, false},
    {"empty string", "REGEDIT4\n\n" + OwnSection + "\"V\"=\"\"\n", "", false, -1, true, false},
    {"name matched ignoring case", "REGEDIT4\n\n" + OwnSection + "\"v\"=\"lower\"\n", "lower", false, -1, true, false},
    {"dword", "REGEDIT4\n\n" + OwnSection + "\"V\"=dword:0000002a\n", "", true, 42, false, false},
    {"dword 0xFFFFFFFF", "REGEDIT4\n\n" + OwnSection + "\"V\"=dword:ffffffff\n", "", true, -1, false, false},
    {"zero byte inside a string", "REGEDIT4\n\n" + OwnSection + "\"V\"=hex(1):61,62,00,63,64,00\n", "ab", false, -1, true, false},
    {"string without its zero", "REGEDIT4\n\n" + OwnSection + "\"V\"=hex(1):61,62\n", "ab", false, -1, true, false},
    {"expandable string, unexpanded", "REGEDIT4\n\n" + OwnSection + "\"V\"=hex(2):25,48,4f,4d,45,25,00\n", "%HOME%", false, -1, true, false},
    {"binary without data", "REGEDIT4\n\n" + OwnSection + "\"V\"=hex:\n", "", false, -1, true, false},
    {"string without data", "REGEDIT4\n\n" + OwnSection + "\"V\"=hex(1):\n", "", false, -1, true, false},
    {"binary", "REGEDIT4\n\n" + OwnSection + "\"V\"=hex:2a,00,00,00\n", "", true, -1, true, false},
    {"dword of two bytes", "REGEDIT4\n\n" + OwnSection + "\"V\"=hex(4):2a,00\n", "", true, -1, true, false},
    {"multi-string", "REGEDIT4\n\n" + OwnSection + "\"V\"=hex(7):61,00,00\n", "", true, -1, true, false},
};

TEST_F(SettingsTest, ReadersGiveTheTabledResultForEveryStoredForm)
{
    for (const ReaderCase& c : ReaderCases) {
        SCOPED_TRACE(c.what);
        FTree.Remove("registry");
        // Without hive text nothing is written, so the row runs with no registry directory at all.
        if (c.hive)
            WriteHive(HKEY_LOCAL_MACHINE, *c.hive);
        const auto before = HiveText(HKEY_LOCAL_MACHINE);

        // Preset to the opposite of the expected result, so a reader that leaves the flag
        // untouched fails the check.
        RegReadFailed = !c.textFailed;
        EXPECT_EQ(ReadRegString("V"), c.text);
        EXPECT_EQ(RegReadFailed, c.textFailed);
        EXPECT_EQ(RegOpenFailed, c.openFailed);

        RegReadFailed = !c.numberFailed;
        EXPECT_EQ(ReadRegInteger("V"), c.number);
        EXPECT_EQ(RegReadFailed, c.numberFailed);
        EXPECT_EQ(RegOpenFailed, c.openFailed);

        EXPECT_EQ(HiveText(HKEY_LOCAL_MACHINE), before) << "a read changed the hive";
    }
}

TEST_F(SettingsTest, MissingKeyFollowedByExistingKeyClearsBothFlags)
{
    WriteRegString("Dir2Spy", "/srv/data");
    // The backslash makes this a value X in a key that was never written, so the open itself fails
    // and both flags go up. The next read has to clear them again.
    EXPECT_EQ(ReadRegString("Nowhere\\X"), "");
    EXPECT_TRUE(RegReadFailed);
    EXPECT_TRUE(RegOpenFailed);
    EXPECT_EQ(ReadRegString("Dir2Spy"), "/srv/data");
    EXPECT_FALSE(RegReadFailed);
    EXPECT_FALSE(RegOpenFailed);
}

TEST_F(SettingsTest, WritersLeaveTheReadFlagsAlone)
{
    // Raises both flags first; the successful writes that follow must not reset them.
    ReadRegString("Missing\\X");
    WriteRegString("A", "1");
    WriteRegBool("B", true);
    EXPECT_TRUE(RegReadFailed);
    EXPECT_TRUE(RegOpenFailed);
}

// ---- Where a name puts its value ----

struct SplitCase {
    const char* keyPath;
    const char* name;
    const char* key;    // below HKEY_LOCAL_MACHINE
    const char* value;
};

// The name is appended to the key path as it stands, and the result is split at its last
// backslash. Without a trailing backslash on the path, "A\B" therefore extends the last key to
// SentrelA and leaves B as the value name; with one, A becomes a subkey. A name ending in a
// backslash leaves the value name empty.
const SplitCase SplitCases[] = {
    {"\\Brantiq\\Sentrel", "Dir2Spy", "Software\\Brantiq\\Sentrel", "Dir2Spy"},
    {"\\Brantiq\\Sentrel", "A\\B", "Software\\Brantiq\\SentrelA", "B"},
    {"\\Brantiq\\Sentrel", "A\\B\\C", "Software\\Brantiq\\SentrelA\\B", "C"},
    {"\\Brantiq\\Sentrel", "", "Software\\Brantiq\\Sentrel", ""},
    {"\\Brantiq\\SoftwareName\\", "Dir2Spy", "Software\\Brantiq\\SoftwareName", "Dir2Spy"},
    {"\\Brantiq\\SoftwareName\\", "A\\B", "Software\\Brantiq\\SoftwareName\\A", "B"},
    {"\\Brantiq\\SoftwareName\\", "A\\", "Software\\Brantiq\\SoftwareName\\A", ""},
};

TEST_F(SettingsTest, NameSplitsIntoKeyPrefixAndValueName)
{
    for (const SplitCase& c : SplitCases) {
        SCOPED_TRACE(std::string(c.keyPath) + " + " + c.name);
        FTree.Remove("registry");
        RegKeyPath = c.keyPath;
        WriteRegString(c.name, "text");
        const auto v = Stored(HKEY_LOCAL_MACHINE, c.key, c.value);
        ASSERT_TRUE(v.has_value());
        EXPECT_EQ(v->Type, REG_SZ);
        // The length of 5 takes in the terminating zero, which is stored as part of the data.
        EXPECT_EQ(v->Data, std::string("text", 5));
        EXPECT_EQ(ReadRegString(c.name), "text");
        EXPECT_FALSE(RegReadFailed);
    }
}

TEST_F(SettingsTest, EmptyNameIsTheKeysUnnamedValue)
{
    WriteRegString("", "default");
    // The hive text writes an unnamed value as @ instead of a quoted name.
    EXPECT_NE(HiveText(HKEY_LOCAL_MACHINE)->find(OwnSection + "@=\"default\"\n"), std::string::npos);
}

TEST_F(SettingsTest, InitialKeyPathIsTheTemplatesKey)
{
    // SetUp has replaced the path, so the saved one is put back to see the initial value. Its
    // trailing backslash is what makes a name's prefix a subkey.
    RegKeyPath = FSavedKeyPath;
    EXPECT_EQ(RegKeyPath, "\\Brantiq\\SoftwareName\\");
}

// ---- Roots ----

TEST_F(SettingsTest, EachRootHasItsOwnHiveAndOthersMeanCurrentUser)
{
    // The first seven rows keep their own root; the last four are not known roots and must end up
    // in the current user's hive.
    const struct {
        HKEY given;
        HKEY used;
    } cases[] = {
        {HKEY_CLASSES_ROOT, HKEY_CLASSES_ROOT},   {HKEY_CURRENT_USER, HKEY_CURRENT_USER},
        {HKEY_LOCAL_MACHINE, HKEY_LOCAL_MACHINE}, {HKEY_USERS, HKEY_USERS},
        {HKEY_PERFORMANCE_DATA, HKEY_PERFORMANCE_DATA}, {HKEY_CURRENT_CONFIG, HKEY_CURRENT_CONFIG},
        {HKEY_DYN_DATA, HKEY_DYN_DATA},           {0x7FFFFFFF, HKEY_CURRENT_USER},
        {0x80000007, HKEY_CURRENT_USER},          {0, HKEY_CURRENT_USER},
        {0xFFFFFFFF, HKEY_CURRENT_USER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        FTree.Remove("registry");
        WriteRegistryValue(c.given, "Software\\Test", "V", Variant(int32_t(7)));
        // Looks in the hive of the root expected to be used, so a value stored under another root
        // is not found.
        EXPECT_TRUE(Stored(c.used, "Software\\Test", "V").has_value());
        EXPECT_EQ(ReadRegistryValue(c.given, "Software\\Test", "V", Variant(int32_t(0))), Variant(int32_t(7)));
        EXPECT_FALSE(RegOpenFailed);
    }
}

// ---- Flags and texts across the two typed wrappers ----

TEST_F(SettingsTest, FlagsAndTextsReadBackOnlyAsTheirOwnType)
{
    WriteRegBool("On", true);
    WriteRegBool("Off", false);
    WriteRegString("Text", "1");

    // The explicit length is needed because the literal contains zero bytes. True is stored as a
    // little-endian dword of 1.
    EXPECT_EQ(Stored(HKEY_LOCAL_MACHINE, "Software\\Brantiq\\Sentrel", "On")->Data, std::string("\1\0\0\0", 4));
    EXPECT_EQ(ReadRegInteger("On"), 1);
    EXPECT_FALSE(RegReadFailed);
    EXPECT_EQ(ReadRegInteger("Off"), 0);
    EXPECT_FALSE(RegReadFailed);

    EXPECT_EQ(ReadRegString("On"), "");  // a flag read as text
    EXPECT_TRUE(RegReadFailed);
    EXPECT_FALSE(RegOpenFailed);
    EXPECT_EQ(ReadRegInteger("Text"), -1);  // text read as a flag
    EXPECT_TRUE(RegReadFailed);
    EXPECT_FALSE(RegOpenFailed);
}

TEST_F(SettingsTest, TheEightSettingsComeBackAsTheyWereLeft)
{
    // Covers a non-ASCII letter, a percent sign, quotes and a backslash, which the hive text must
    // carry through unchanged.
    const std::string texts[] = {"/home/ana/Pictures ü", "New: %s", "Gone \"quoted\"", "Changed\\back"};
    WriteRegString("Dir2Spy", texts[0]);
    WriteRegBool("WatchSubDirs", true);
    WriteRegBool("ckNewFile", false);
    WriteRegBool("ckFileDeleted", true);
    WriteRegBool("ckFileChanged", false);
    WriteRegString("Text1", texts[1]);
    WriteRegString("Text2", texts[2]);
    WriteRegString("Text3", texts[3]);

    EXPECT_EQ(ReadRegString("Dir2Spy"), texts[0]);
    EXPECT_EQ(ReadRegInteger("WatchSubDirs"), 1);
    EXPECT_EQ(ReadRegInteger("ckNewFile"), 0);
    EXPECT_EQ(ReadRegInteger("ckFileDeleted"), 1);
    EXPECT_EQ(ReadRegInteger("ckFileChanged"), 0);
    EXPECT_EQ(ReadRegString("Text1"), texts[1]);
    EXPECT_EQ(ReadRegString("Text2"), texts[2]);
    EXPECT_EQ(ReadRegString("Text3"), texts[3]);
    EXPECT_FALSE(RegReadFailed);
}

// ---- Every variant type through the general routines ----

struct VariantCase {
    const char* what;
    Variant value;
    std::optional<settings::HiveValue> stored;  // nothing: no value is written
    Variant readBack;                            // read with `value` as the default
};

// Builds data that may contain zeros and bytes above 0x7f, which a plain literal or a list of char
// would not take as easily.
std::string Bytes(std::initializer_list<unsigned> bytes)
{
    std::string s;
    for (unsigned b : bytes)
        s += char(b);
    return s;
}

// Smaller integers widen to a dword with their sign kept: smallint -5 becomes fb ff ff ff and
// reads back as integer -5. Single 1.5 is stored as the eight bytes of a double and comes back as
// one. Currency keeps its scaled 64-bit integer, so -12345 starts with c7 cf. The last three types
// store nothing, so reading them returns the default.
const VariantCase VariantCases[] = {
    {"smallint", Variant::Smallint(-5), settings::HiveValue{"V", REG_DWORD, Bytes({0xfb, 0xff, 0xff, 0xff})},
     Variant(int32_t(-5))},
    {"integer", Variant(int32_t(0x12345678)), settings::HiveValue{"V", REG_DWORD, Bytes({0x78, 0x56, 0x34, 0x12})},
     Variant(int32_t(0x12345678))},
    {"byte", Variant::Byte(200), settings::HiveValue{"V", REG_DWORD, Bytes({200, 0, 0, 0})}, Variant(int32_t(200))},
    {"single", Variant::Single(1.5f), settings::HiveValue{"V", REG_BINARY, Bytes({0, 0, 0, 0, 0, 0, 0xf8, 0x3f})},
     Variant(1.5)},
    {"double", Variant(0.1), settings::HiveValue{"V", REG_BINARY, Bytes({0x9a, 0x99, 0x99, 0x99, 0x99, 0x99, 0xb9, 0x3f})},
     Variant(0.1)},
    {"currency", Variant::Currency({-12345}), settings::HiveValue{"V", REG_BINARY, Bytes({0xc7, 0xcf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})},
     Variant::Currency({-12345})},
    {"date", Variant::Date(2.5), settings::HiveValue{"V", REG_BINARY, Bytes({0, 0, 0, 0, 0, 0, 4, 0x40})},
     Variant::Date(2.5)},
    {"olestr", Variant::OleStr("wide"), settings::HiveValue{"V", REG_SZ, std::string("wide", 5)}, Variant("wide")},
    {"string", Variant("日本 \"x\""), settings::HiveValue{"V", REG_SZ, std::string("日本 \"x\"") + '\0'},
     Variant("日本 \"x\"")},
    {"boolean", Variant(true), settings::HiveValue{"V", REG_DWORD, Bytes({1, 0, 0, 0})}, Variant(true)},
    {"empty", Variant(), std::nullopt, Variant()},
    {"int64", Variant::Int64(1), std::nullopt, Variant::Int64(1)},
    {"word", Variant::Word(9), std::nullopt, Variant::Word(9)},
};

TEST_F(SettingsTest, EveryVariantTypeIsStoredInItsFormAndReadBack)
{
    for (const VariantCase& c : VariantCases) {
        SCOPED_TRACE(c.what);
        FTree.Remove("registry");
        WriteRegistryValue(HKEY_CURRENT_USER, "Software\\Test", "V", c.value);
        EXPECT_EQ(Stored(HKEY_CURRENT_USER, "Software\\Test", "V"), c.stored);
        const Variant got = ReadRegistryValue(HKEY_CURRENT_USER, "Software\\Test", "V", c.value);
        EXPECT_EQ(got, c.readBack);
        // A smallint or byte must come back as an integer, so the type is checked as well as the
        // value.
        EXPECT_EQ(got.VarType(), c.readBack.VarType());
    }
}

TEST_F(SettingsTest, NullIsNotWrittenButItsKeyIs)
{
    // The exception comes only after the key has been created, which the checks below rely on.
    // They set no root and so use TRegistry's default, the current user.
    EXPECT_THROW(WriteRegistryValue(HKEY_CURRENT_USER, "Software\\Test", "V", Variant::Null()), EVariantError);
    TRegistry reg;
    EXPECT_TRUE(reg.OpenKey("Software\\Test", false));
    EXPECT_FALSE(reg.ValueExists("V"));
}

TEST_F(SettingsTest, BooleanReadsAnyNonZeroDwordAsTrue)
{
    WriteRegistryValue(HKEY_CURRENT_USER, "Software\\Test", "V", Variant(int32_t(5)));
    // The type of the default decides how the stored dword is read: with a boolean default, 5
    // becomes true.
    EXPECT_EQ(ReadRegistryValue(HKEY_CURRENT_USER, "Software\\Test", "V", Variant(false)), Variant(true));
}

TEST_F(SettingsTest, MismatchedReadRaisesFromTheGeneralReader)
{
    WriteRegistryValue(HKEY_CURRENT_USER, "Software\\Test", "V", Variant(int32_t(5)));
    try {
        // A double default asks for binary data, but a dword is stored. ReadRegString and
        // ReadRegInteger answer such a mismatch with a fallback and RegReadFailed, while this
        // routine raises.
        ReadRegistryValue(HKEY_CURRENT_USER, "Software\\Test", "V", Variant(1.0));
        FAIL() << "no exception";
    } catch (const ERegistryException& e) {
        EXPECT_STREQ(e.what(), "Invalid data type for 'V'");
    }
}

TEST_F(SettingsTest, HiveIsByteForByteTheSameAfterAnUnchangedWrite)
{
    WriteRegString("Dir2Spy", "/srv/a \"b\" \\c");
    WriteRegString("Text1", "two\nlines");
    WriteRegBool("ckNewFile", true);
    WriteRegistryValue(HKEY_LOCAL_MACHINE, "Software\\Brantiq\\Sentrel", "When", Variant::Date(45000.25));
    const std::string first = *HiveText(HKEY_LOCAL_MACHINE);
    // Rewrites a value that has others after it, so a writer that moved it to the end would change
    // the bytes.
    WriteRegString("Text1", "two\nlines");
    EXPECT_EQ(*HiveText(HKEY_LOCAL_MACHINE), first);
    // Parsing and serialising again must also give the same bytes, here with quotes, backslashes,
    // a line break, a dword and binary data.
    EXPECT_EQ(settings::SerializeHive(ParsedHive(HKEY_LOCAL_MACHINE), "HKEY_LOCAL_MACHINE"), first);
}

}  // namespace
