/*
 * Tests the registry classes and the helper functions over them against real hive files in the
 * fixture's directory. Most tests write through the store and then read the file itself, so they
 * fix the exact text on disk as well as the values returned. Others put a prepared hive in place
 * first and check what the store makes of it. The order of steps within a test often matters:
 * whether a file exists yet, and which key was opened last, decide the result.
 */
#include "registryfixture.h"

#include "settings/vousereg.h"
#include "settings/voutils.h"

#include <QtGlobal>

#include <sys/stat.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;

class TRegistryTest : public RegistryTest {};

// The permission bits alone: the mask removes the file type that stat puts in the same field. A
// failed stat is reported and gives 0.
mode_t ModeOf(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Runs the call and returns the text of its registry exception, or a marker no real message
// equals. Other exceptions pass through and fail the test.
std::string MessageOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const ERegistryException& e) {
        return e.what();
    }
    return "(no exception)";
}

TEST_F(TRegistryTest, StartsAtCurrentUser)
{
    TRegistry reg;
    EXPECT_EQ(reg.RootKey(), HKEY_CURRENT_USER);
}

TEST_F(TRegistryTest, OpenKeyCreatesEveryMissingKeyOnlyWhenAllowed)
{
    // The refusing open comes first, while there is no hive file, to show that it creates none.
    TRegistry reg;
    EXPECT_FALSE(reg.OpenKey("Software\\A\\B", false));
    EXPECT_FALSE(HiveText(HKEY_CURRENT_USER).has_value()) << "a failed open wrote";
    ASSERT_TRUE(reg.OpenKey("Software\\A\\B", true));
    // A leading or trailing backslash and another case all lead to the same key.
    for (const char* path : {"Software", "\\Software\\A", "Software\\A\\B\\", "software\\a\\b"})
        EXPECT_TRUE(reg.OpenKey(path, false)) << path;
    // Each parent has a section of its own even when it holds no values, and the four opens above
    // added nothing.
    EXPECT_EQ(*HiveText(HKEY_CURRENT_USER),
              "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software]\n\n[HKEY_CURRENT_USER\\Software\\A]\n\n"
              "[HKEY_CURRENT_USER\\Software\\A\\B]\n\n");
}

TEST_F(TRegistryTest, PathsThatNameNoKeyDoNotOpen)
{
    TRegistry reg;
    // An empty name in the middle, two leading backslashes, a control character and a byte that is
    // not UTF-8. Creation is allowed, so only the path can be the reason for the refusal.
    for (const char* path : {"Software\\\\A", "\\\\Software", "Soft\nware", "Bad\xff"}) {
        EXPECT_FALSE(reg.OpenKey(path, true)) << path;
        EXPECT_EQ(MessageOf([&] { reg.WriteInteger("V", 1); }), "Failed to set data for 'V'");
    }
    EXPECT_FALSE(HiveText(HKEY_CURRENT_USER).has_value());
}

TEST_F(TRegistryTest, NamesMatchIgnoringCaseAndKeepTheirFirstCase)
{
    // The names differ in the case of non-ASCII letters too (ü and Ü, Ä and ä), so folding ASCII
    // alone would create a second key and a second value.
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey("Software\\Grüße", true));
    reg.WriteString("ÄrgerValue", "one");
    ASSERT_TRUE(reg.OpenKey("software\\GRÜßE", true));
    EXPECT_TRUE(reg.ValueExists("ärgervalue"));
    reg.WriteString("ärgerVALUE", "two");
    EXPECT_EQ(reg.ReadString("ÄRGERVALUE"), "two");
    const std::string text = *HiveText(HKEY_CURRENT_USER);
    // The second write replaced the data but kept the spelling of the first.
    EXPECT_NE(text.find("[HKEY_CURRENT_USER\\Software\\Grüße]\n\"ÄrgerValue\"=\"two\"\n"), std::string::npos) << text;
}

TEST_F(TRegistryTest, ReadsAndWritesRaiseTheGivenMessages)
{
    TRegistry reg;
    // With no key open, reads and writes raise the same messages as a failed access would.
    EXPECT_EQ(MessageOf([&] { reg.WriteString("Name", "x"); }), "Failed to set data for 'Name'");
    EXPECT_EQ(MessageOf([&] { reg.ReadString("Name"); }), "Failed to get data for 'Name'");
    ASSERT_TRUE(reg.OpenKey("Software", true));
    reg.WriteString("Text", "x");
    reg.WriteInteger("Number", 3);
    // A value that is absent and one of the wrong type are told apart by the message. A dword is
    // not converted for a float, currency or string read.
    const struct {
        const char* what;
        std::function<void()> call;
        const char* message;
    } cases[] = {
        {"missing value", [&] { reg.ReadInteger("Absent"); }, "Failed to get data for 'Absent'"},
        {"integer of text", [&] { reg.ReadInteger("Text"); }, "Invalid data type for 'Text'"},
        {"bool of text", [&] { reg.ReadBool("Text"); }, "Invalid data type for 'Text'"},
        {"float of dword", [&] { reg.ReadFloat("Number"); }, "Invalid data type for 'Number'"},
        {"currency of dword", [&] { reg.ReadCurrency("Number"); }, "Invalid data type for 'Number'"},
        {"date of text", [&] { reg.ReadDateTime("Text"); }, "Invalid data type for 'Text'"},
        {"string of dword", [&] { reg.ReadString("Number"); }, "Invalid data type for 'Number'"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MessageOf(c.call), c.message) << c.what;
    // Closing the key puts the object back to having none open: asking for a value then answers
    // false, while writing raises.
    reg.CloseKey();
    EXPECT_FALSE(reg.ValueExists("Text"));
    EXPECT_EQ(MessageOf([&] { reg.WriteInteger("Number", 4); }), "Failed to set data for 'Number'");
}

TEST_F(TRegistryTest, ValuesOfOtherTypesAreKeptWhenTheHiveIsRewritten)
{
    // Written just as the store itself would write them, so the comparison below can be exact.
    // They include an unknown type number, a value without data and a dword of a single byte.
    const std::string others = "\"Multi\"=hex(7):61,00,62,00,00,00\n"
                               "\"Quad\"=hex(b):01,02,03,04,05,06,07,08\n"
                               "\"Expand\"=hex(2):25,41,25,00\n"
                               "\"None\"=hex(0):\n"
                               "\"Odd\"=hex(1234abcd):ff\n"
                               "\"Short\"=hex(4):01\n";
    WriteHive(HKEY_CURRENT_USER, "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software]\n" + others + "\n");
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey("Software", true));
    // One write saves the whole hive again, so the other values pass through the parser and the
    // writer. The new one goes last in its section.
    reg.WriteInteger("New", 1);
    EXPECT_EQ(*HiveText(HKEY_CURRENT_USER),
              "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software]\n" + others + "\"New\"=dword:00000001\n\n");
}

TEST_F(TRegistryTest, FilesArePrivateAndNoTemporaryIsLeft)
{
    WriteRegString("Dir2Spy", "/x");
    EXPECT_EQ(ModeOf(RegistryDir()), 0700u);
    EXPECT_EQ(ModeOf(HivePath(HKEY_LOCAL_MACHINE)), 0600u);
    EXPECT_EQ(ModeOf(HivePath(HKEY_LOCAL_MACHINE) + ".lock"), 0600u);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(RegistryDir()))
        names.push_back(e.path().filename().string());
    // Directory iteration has no defined order.
    std::sort(names.begin(), names.end());
    // The lock file stays beside the hive after the write; a leftover temporary would make the
    // list longer.
    EXPECT_EQ(names, (std::vector<std::string>{"HKEY_LOCAL_MACHINE.reg", "HKEY_LOCAL_MACHINE.reg.lock"}));
}

TEST_F(TRegistryTest, DirectoryWhoseNameIsNotUtf8IsUsedByteForByte)
{
    // The literal is split because 'd' is a hex digit and would otherwise be read as part of the
    // \xff escape.
    const std::string dir = FTree.Abs("reg\xff" "dir");
    // Set after the fixture's own setup, so the write below must look the directory up anew to
    // land there.
    qputenv("SENTREL_REGISTRY_DIR", dir.c_str());
    WriteRegString("Dir2Spy", "/x");
    EXPECT_TRUE(ReadFileBytes(dir + "/HKEY_LOCAL_MACHINE.reg").has_value());
}

TEST_F(TRegistryTest, ReadsSeeTheKeyAsItWasOpened)
{
    TRegistry writer, reader;
    ASSERT_TRUE(writer.OpenKey("Software", true));
    writer.WriteInteger("V", 1);
    ASSERT_TRUE(reader.OpenKey("Software", false));
    // The reader opened the key while V was 1 and keeps that view until it opens the key again,
    // even though both objects are in one process.
    writer.WriteInteger("V", 2);
    EXPECT_EQ(reader.ReadInteger("V"), 1);
    ASSERT_TRUE(reader.OpenKey("Software", false));
    EXPECT_EQ(reader.ReadInteger("V"), 2);
}

// ---- A hive that does not parse ----

const char* const BrokenHives[] = {
    "garbage\n",
    "REGEDIT5\n\n[HKEY_LOCAL_MACHINE\\Software]\n",
    "REGEDIT4\n\n\"V\"=\"value before any section\"\n",
    "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Brantiq\\Sentrel]\n\"V\"=dword:123456789\n",
    "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Brantiq\\Sentrel]\n\"V\"=hex:1,2,zz\n",
    "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Brantiq\\Sentrel]\n\"V\"=\"a\"\n\"v\"=\"twice\"\n",
    "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software]\n",
    "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\\\Empty]\n",
    "REGEDIT4\n\n[-HKEY_LOCAL_MACHINE\\Software]\n",
    "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Brantiq\\Sentrel]\n\"V\"=hex:01,\\\n",
};

TEST_F(TRegistryTest, UnparseableHiveFailsLikeAMissingKeyAndIsNeverRewritten)
{
    // RegKeyPath is shared by the whole process, so it is put back at the end for the tests that
    // follow.
    const std::string savedKeyPath = RegKeyPath;
    RegKeyPath = "\\Brantiq\\Sentrel";
    for (const char* broken : BrokenHives) {
        SCOPED_TRACE(broken);
        WriteHive(HKEY_LOCAL_MACHINE, broken);
        // The read helpers do not raise: they return an empty string or 0 and leave the failure in
        // the two flags.
        EXPECT_EQ(ReadRegString("V"), "");
        EXPECT_TRUE(RegReadFailed);
        EXPECT_TRUE(RegOpenFailed);
        EXPECT_EQ(ReadRegInteger("V"), 0);
        EXPECT_TRUE(RegReadFailed);
        // Written out instead of using EXPECT_THROW, because the path and cause carried by the
        // exception are checked as well.
        try {
            WriteRegString("V", "new");
            ADD_FAILURE() << "the write did not raise";
        } catch (const ERegistryException& e) {
            EXPECT_STREQ(e.what(), "Failed to set data for 'V'");
            EXPECT_EQ(e.Path(), HivePath(HKEY_LOCAL_MACHINE));
            // The parse error: the file, its line and what is wrong there.
            EXPECT_EQ(e.Cause().rfind(HivePath(HKEY_LOCAL_MACHINE) + ":", 0), 0u) << e.Cause();
            // ":4:" after the path is three characters, so a longer cause must say something
            // beyond the line number.
            EXPECT_GT(e.Cause().size(), HivePath(HKEY_LOCAL_MACHINE).size() + 3) << e.Cause();
        }
        EXPECT_EQ(RegFileName(), HivePath(HKEY_LOCAL_MACHINE));
        // The broken text must still be there byte for byte, so that a failed write does not
        // destroy what could be mended by hand.
        EXPECT_EQ(HiveText(HKEY_LOCAL_MACHINE), broken);
        EXPECT_FALSE(fs::exists(HivePath(HKEY_LOCAL_MACHINE) + ".tmp"));
    }
    RegKeyPath = savedKeyPath;
}

}  // namespace
