/*
 * Tests the version helpers and the file and registry finders against a temporary folder tree and
 * a registry export file, both set for the code under test through environment variables that the
 * fixture sets. The fixture writes a minimal program image whose version reads back as
 * 2023.1.5.60000. Run calls a finder with preset outputs, so each case can see which outputs Find
 * wrote. Log captures check the finders' success messages.
 */
#include "TestSupport/LogCapture.h"
#include "TestSupport/PeImage.h"
#include "TestSupport/ScopedEnvironment.h"
#include "TestSupport/TemporaryFolder.h"
#include "UpdateManager/Versions/FileVersionFinder.h"
#include "UpdateManager/Versions/RegKeyVersionFinder.h"
#include "UpdateManager/Versions/VersionFinder.h"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace fs = boost::filesystem;
using namespace Velmora::UpdateManager;
using Velmora::Testing::LogCapture;
using Velmora::Testing::MinimalPeImage;
using Velmora::Testing::ScopedEnvironment;
using Velmora::Testing::TemporaryFolder;
using Velmora::Testing::VersionHalf;
using Velmora::Testing::WriteFile;

namespace
{

// The first line of a registry export; WriteRegistry puts it before the key it writes.
const std::string RegistryHeader = "Windows Registry Editor Version 5.00\r\n\r\n";

// Escapes a text for a string value of a registry export.
std::string RegText(const std::string& text)
{
    // Backslashes and double quotes each get a backslash before them: C:\A becomes "C:\\A" with
    // its quotes.
    std::string escaped;
    for (char character : text)
    {
        if (character == '\\' || character == '"')
            escaped += '\\';
        escaped += character;
    }
    return "\"" + escaped + "\"";
}

class VersionFinderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        environment.Set("UPDATER_PROGRAM_FILES_X86_DIR", (root / "x86").string());
        environment.Set("UPDATER_PROGRAM_FILES_DIR", (root / "x64").string());
        environment.Set("UPDATER_PROGRAM_DATA_DIR", (root / "data").string());
        environment.Set("UPDATER_PROFILE_DIR", (root / "user").string());
        environment.Set("UPDATER_REGISTRY_FILE", (root / "registry.reg").string());
        fs::create_directories(root / "x86" / "Velmora" / "Player");
        player = root / "x86" / "Velmora" / "Player" / "player.exe";
        // The image's version halves read back as "2023.1.5.60000" in the finder tests.
        WriteFile(player, MinimalPeImage(VersionHalf(2023, 1), VersionHalf(5, 60000)));
    }

    void WriteRegistry(const std::string& values)
    {
        // Each call replaces the whole file with one key,
        // HKEY_LOCAL_MACHINE\SOFTWARE\Velmora\Player, followed by the given value lines.
        WriteFile(root / "registry.reg",
                  RegistryHeader + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmora\\Player]\r\n" + values);
    }

    struct Outcome
    {
        bool result;
        bool found;
        std::string version;
    };

    static Outcome Run(VersionFinder& finder)
    {
        // found starts true and version starts as "before", so a false found shows that Find set
        // it, and "before" shows that it left version untouched.
        Outcome outcome{false, true, "before"};
        outcome.result = finder.Find(outcome.version, outcome.found);
        return outcome;
    }

    TemporaryFolder temporary;
    // temporary is declared first, so its folder exists when root is taken from it.
    const fs::path root = temporary.Path();
    ScopedEnvironment environment;
    fs::path player;
};

} // namespace

TEST_F(VersionFinderTest, PlaceholdersExpandOnlyExactlyAndAtTheStart)
{
    struct Case
    {
        const char* text;
        std::string expanded;
    };
    // Only an exact, lower-case placeholder at the very start expands; a missing '>' or empty text
    // comes back as given.
    const Case cases[] = {
        {"<pf86>\\App\\app.exe", (root / "x86").string() + "\\App\\app.exe"},
        {"<pf64>\\App\\app.exe", (root / "x64").string() + "\\App\\app.exe"},
        {"<data>\\App", (root / "data").string() + "\\App"},
        {"<user>", (root / "user").string()},
        {"<PF86>\\App\\app.exe", "<PF86>\\App\\app.exe"},
        {"<pf32>\\App\\app.exe", "<pf32>\\App\\app.exe"},
        {"C:\\<pf86>\\app.exe", "C:\\<pf86>\\app.exe"},
        {"<pf86", "<pf86"},
        {"", ""},
    };
    for (const Case& test : cases)
        EXPECT_EQ(ExpandPathPlaceholders(test.text), test.expanded) << test.text;

    // The test expects a 300-character folder path to count as not found, which leaves the text as
    // given.
    environment.Set("UPDATER_PROGRAM_FILES_X86_DIR", std::string(300, 'x'));
    EXPECT_EQ(ExpandPathPlaceholders("<pf86>\\app.exe"), "<pf86>\\app.exe");
}

TEST_F(VersionFinderTest, FileVersionsKeepAllSixteenBitsOfEachPart)
{
    struct Case
    {
        std::uint32_t ms;
        std::uint32_t ls;
        const char* text;
    };
    // Parts above 255, and the 16-bit maximum 65535, must come through whole.
    const Case cases[] = {
        {VersionHalf(1, 2), VersionHalf(3, 4), "1.2.3.4"},
        {VersionHalf(300, 2), VersionHalf(3, 4), "300.2.3.4"},
        {VersionHalf(256, 257), VersionHalf(3, 4), "256.257.3.4"},
        {VersionHalf(65535, 65535), VersionHalf(65535, 0), "65535.65535.65535.0"},
    };
    const fs::path file = root / "app.exe";
    for (const Case& test : cases)
    {
        WriteFile(file, MinimalPeImage(test.ms, test.ls));
        std::string version;
        EXPECT_TRUE(ReadFileVersion(file, version));
        EXPECT_EQ(version, test.text);
    }
    // Text that is not a program image gives false and keeps the previous version.
    WriteFile(file, "not a program");
    std::string version = "kept";
    EXPECT_FALSE(ReadFileVersion(file, version));
    EXPECT_EQ(version, "kept");
}

TEST_F(VersionFinderTest, AFileRuleFindsItsFileAndReadsItsVersion)
{
    // A folder named like a program and a plain text file both exist but hold no version, so each
    // is found without a version.
    fs::create_directories(root / "x86" / "Folder.exe");
    WriteFile(root / "x86" / "text.exe", "text");
    struct Case
    {
        const char* rule;
        Outcome outcome;
    };
    // The upper-case placeholder does not expand, so its path does not exist and is not found.
    const Case cases[] = {
        {"<pf86>\\Velmora\\Player\\player.exe", {true, true, "2023.1.5.60000"}},
        {"<pf86>\\Folder.exe", {false, true, "before"}},
        {"<pf86>\\text.exe", {false, true, "before"}},
        {"<pf86>\\missing.exe", {false, false, "before"}},
        {"<PF86>\\Velmora\\Player\\player.exe", {false, false, "before"}},
    };
    LogCapture log("update_manager=0");
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.rule);
        FileVersionFinder finder(test.rule);
        const Outcome outcome = Run(finder);
        EXPECT_EQ(outcome.result, test.outcome.result);
        EXPECT_EQ(outcome.found, test.outcome.found);
        EXPECT_EQ(outcome.version, test.outcome.version);
    }
    EXPECT_NE(
        log.Finish().find("FileVersion: Found version 2023.1.5.60000 for item " + player.string()),
        std::string::npos);
}

TEST_F(VersionFinderTest, TheKeyTextSplitsAtItsLastSeparator)
{
    struct Case
    {
        const char* text;
        const char* key;
        const char* valueName;
    };
    // The key splits at its last backslash or slash. A trailing separator leaves an empty value
    // name, and text without a separator serves as both key and value name.
    const Case cases[] = {
        {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmora\\Player\\InstallDir",
         "HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmora\\Player", "InstallDir"},
        {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmora/Player/InstallDir",
         "HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmora/Player", "InstallDir"},
        {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmora\\Player\\",
         "HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmora\\Player", ""},
        {"InstallDir", "InstallDir", "InstallDir"},
    };
    for (const Case& test : cases)
    {
        const RegKeyVersionFinder finder(test.text, "player.exe", "");
        EXPECT_EQ(finder.GetKey(), test.key) << test.text;
        EXPECT_EQ(finder.GetValueName(), test.valueName) << test.text;
    }
}

TEST_F(VersionFinderTest, RegistryRootsAreTestedByTheirFullNamesInAnyCase)
{
    // The value is written as "Dir" and read as "dir", so value names match in any case.
    WriteRegistry("\"Dir\"=" + RegText(player.parent_path().string()) + "\r\n");
    struct Case
    {
        const char* key;
        bool read;
        bool rejected;
    };
    // A known root in any case passes. HKEY_CURRENT_USER passes the root test but lacks the key.
    // HKLM and HKEY_USERS are rejected and logged. Forward slashes in the key are not separators,
    // so that key is not found.
    const Case cases[] = {
        {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmora\\Player", true, false},
        {"hkey_local_machine\\Software\\velmora\\player", true, false},
        {"HKEY_CURRENT_USER\\SOFTWARE\\Velmora\\Player", false, false},
        {"HKLM\\SOFTWARE\\Velmora\\Player", false, true},
        {"HKEY_USERS\\SOFTWARE\\Velmora\\Player", false, true},
        {"HKEY_LOCAL_MACHINE\\SOFTWARE/Velmora/Player", false, false},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.key);
        // A fresh capture per case lets the rejection message be checked for that key alone.
        LogCapture log("external=0");
        std::string text = "kept";
        EXPECT_EQ(ReadRegistryString(test.key, "dir", text), test.read);
        EXPECT_EQ(text, test.read ? player.parent_path().string() : "kept");
        const std::string output = log.Finish();
        EXPECT_EQ(output.find("Reg Key is none of {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, "
                              "HKEY_CLASSES_ROOT}\n The registrykey could not be resolved.") !=
                      std::string::npos,
                  test.rejected);
    }
}

TEST_F(VersionFinderTest, OnlyPlainStringsThatFitAreRead)
{
    // "Expandable" is not a plain string. "Longest" is the most that fits, and "TooLong" is one
    // character more. "Cut" holds a NUL after its first character, so only "a" is read.
    WriteRegistry("\"Plain\"=\"text\"\r\n"
                  "\"Expandable\"=hex(2):74,00,00,00\r\n"
                  "\"Longest\"=\"" +
                  std::string(2047, 'a') +
                  "\"\r\n"
                  "\"TooLong\"=\"" +
                  std::string(2048, 'a') +
                  "\"\r\n"
                  // 1,024 two-byte characters need 2,048 bytes narrow: one more than fits.
                  "\"WideTooLong\"=\"" +
                  std::string(1024 * 2, '\0') +
                  "\"\r\n"
                  "\"Cut\"=hex(1):61,00,00,00,62,00,00,00\r\n");
    std::string registry = Velmora::Testing::ReadFile(root / "registry.reg");
    // The run of 2,048 NULs written for WideTooLong is found and replaced in the file by 1,024
    // two-byte UTF-8 characters.
    const std::string marker(1024 * 2, '\0');
    std::string wide;
    for (int index = 0; index < 1024; ++index)
        wide += "\xC3\xA9";
    registry.replace(registry.find(marker), marker.size(), wide);
    WriteFile(root / "registry.reg", registry);

    struct Case
    {
        const char* name;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {"Plain", std::string("text")},      {"Expandable", std::nullopt},
        {"Longest", std::string(2047, 'a')}, {"TooLong", std::nullopt},
        {"WideTooLong", std::nullopt},       {"Cut", std::string("a")},
    };
    for (const Case& test : cases)
    {
        std::string text;
        const bool read =
            ReadRegistryString("HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmora\\Player", test.name, text);
        // A failed read maps to nullopt, so it compares with the cases that expect no text.
        EXPECT_EQ(read ? std::optional<std::string>(text) : std::nullopt, test.text) << test.name;
    }
}

TEST_F(VersionFinderTest, ARegistryRuleLooksInTheFolderTheValueNames)
{
    const std::string folder = player.parent_path().string();
    const std::string parent = player.parent_path().parent_path().string();
    // The values give the player's folder, the same folder with a trailing backslash, its parent,
    // an empty text, a relative path and a number.
    WriteRegistry("\"Dir\"=" + RegText(folder) + "\r\n" +
                  "\"WindowsDir\"=" + RegText(parent + "\\Player\\") + "\r\n" +
                  "\"Parent\"=" + RegText(parent) + "\r\n" + "\"Empty\"=\"\"\r\n" +
                  "\"Relative\"=\"Velmora\\\\Player\"\r\n" + "\"Number\"=dword:00000001\r\n");
    // A relative folder would be looked in from here.
    fs::current_path(root / "x86");
    struct Case
    {
        const char* value;
        const char* file;
        const char* subFolder;
        Outcome outcome;
    };
    // A sub-folder may come with or without backslashes around it. A file name that is a folder is
    // found without a version. An empty, relative, non-string or missing value finds nothing, even
    // though the relative path exists from the current folder.
    const Case cases[] = {
        {"Dir", "player.exe", "", {true, true, "2023.1.5.60000"}},
        {"WindowsDir", "player.exe", "", {true, true, "2023.1.5.60000"}},
        {"Parent", "player.exe", "Player", {true, true, "2023.1.5.60000"}},
        {"Parent", "player.exe", "\\Player\\", {true, true, "2023.1.5.60000"}},
        {"Parent", "Player", "", {false, true, "before"}},
        {"Dir", "missing.exe", "", {false, false, "before"}},
        {"Empty", "Velmora\\Player\\player.exe", "", {false, false, "before"}},
        {"Relative", "player.exe", "", {false, false, "before"}},
        {"Number", "player.exe", "", {false, false, "before"}},
        {"Missing", "player.exe", "", {false, false, "before"}},
    };
    // The log is captured to check the success line of the "Dir" case.
    LogCapture log("update_manager=0");
    for (const Case& test : cases)
    {
        SCOPED_TRACE(std::string(test.value) + " " + test.subFolder + " " + test.file);
        RegKeyVersionFinder finder(std::string("HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmora\\Player\\") +
                                       test.value,
                                   test.file, test.subFolder);
        const Outcome outcome = Run(finder);
        EXPECT_EQ(outcome.result, test.outcome.result);
        EXPECT_EQ(outcome.found, test.outcome.found);
        EXPECT_EQ(outcome.version, test.outcome.version);
    }
    // The working folder leaves root before the fixture's temporary folder is removed.
    fs::current_path(fs::temp_directory_path());
    // The item is logged as the key and the value name joined by '/'.
    EXPECT_NE(log.Finish().find("RegKeyVersion: Found version 2023.1.5.60000 for item "
                                "HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmora\\Player/Dir"),
              std::string::npos);
}
