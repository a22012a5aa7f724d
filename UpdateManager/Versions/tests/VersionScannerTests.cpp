/*
 * Tests VersionScanner end to end: each test writes a definition file into a temporary folder,
 * builds a scanner from it and checks IsLoaded, HasProduct, Search, ScanAll and the log lines. The
 * fixture points the x86 program folder at the temporary root and writes two program images. It
 * also writes a registry export naming the root and starts a log capture, which each case may
 * replace.
 */
#include "TestSupport/LogCapture.h"
#include "TestSupport/PeImage.h"
#include "TestSupport/ScopedEnvironment.h"
#include "TestSupport/TemporaryFolder.h"
#include "UpdateManager/Download/JsonLimits.h"
#include "UpdateManager/Versions/VersionScanner.h"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>

namespace fs = boost::filesystem;
using namespace Velmora::UpdateManager;
using Velmora::Testing::CountOf;
using Velmora::Testing::LogCapture;
using Velmora::Testing::MinimalPeImage;
using Velmora::Testing::ScopedEnvironment;
using Velmora::Testing::TemporaryFolder;
using Velmora::Testing::VersionHalf;
using Velmora::Testing::WriteFile;

namespace
{

using Versions = std::map<std::string, std::string>;

class VersionScannerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // With this, "<pf86>\Velmora\player.exe" names root/Velmora/player.exe.
        environment.Set("UPDATER_PROGRAM_FILES_X86_DIR", root.string());
        environment.Set("UPDATER_REGISTRY_FILE", (root / "registry.reg").string());
        // The Folder folder gives rules a path that exists but has no version.
        fs::create_directories(root / "Velmora" / "Folder");
        WriteFile(root / "Velmora" / "player.exe",
                  MinimalPeImage(VersionHalf(2, 1), VersionHalf(0, 5)));
        WriteFile(root / "Velmora" / "editor.exe",
                  MinimalPeImage(VersionHalf(300, 2), VersionHalf(3, 4)));
        // The Editor key's InstallDir is root, so a registry rule with sub-folder "Velmora"
        // reaches editor.exe and its version 300.2.3.4.
        WriteFile(root / "registry.reg", "Windows Registry Editor Version 5.00\r\n\r\n"
                                         "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmora\\Editor]\r\n"
                                         "\"InstallDir\"=\"" +
                                             root.string() + "\"\r\n");
        // The capture is optional so that cases can replace it with emplace.
        log.emplace("update_manager=0");
    }

    // A scanner over a definition file of the given text; the log so far in output.
    VersionScanner Scanner(const std::string& definition)
    {
        // Each call rewrites the same scanner.json before the scanner reads it.
        WriteFile(definitionPath, definition);
        return VersionScanner(definitionPath);
    }

    std::string LogOutput() { return log->Finish(); }

    TemporaryFolder temporary;
    const fs::path root = temporary.Path();
    const fs::path definitionPath = root / "scanner.json";
    ScopedEnvironment environment;
    std::optional<LogCapture> log;
};

} // namespace

TEST_F(VersionScannerTest, AFileThatCannotBeLoadedGivesNoProducts)
{
    fs::create_directory(root / "folder.json");
    struct Case
    {
        const char* name;
        fs::path path;
        std::optional<std::string> content; // written to path when given
        const char* logged;
    };
    // One case for each failure in Load: empty path, missing file, folder, invalid JSON, a file
    // padded past MaxJsonSize, and nesting 300 levels deep. The size and depth limits show in the
    // logged texts.
    const Case cases[] = {
        {"empty path", fs::path(), std::nullopt, " Caught exception while parsing json file : "},
        {"no such file", root / "missing.json", std::nullopt,
         "Could not find scanner definition file: "},
        {"a folder", root / "folder.json", std::nullopt,
         " Caught exception while parsing json file "},
        {"not JSON", definitionPath, std::string("{\"scanner\": ["),
         " Caught exception while parsing json file "},
        {"too large", definitionPath,
         "{\"scanner\": []," + std::string(MaxJsonSize, ' ') + "\"x\": 1}",
         "larger than 8388608 bytes"},
        {"nested too deep", definitionPath,
         "{\"scanner\": [], \"x\": " + std::string(300, '[') + std::string(300, ']') + "}",
         "nested deeper than 256 levels"},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.name);
        // Each case starts a fresh capture, so the output holds only that case's lines.
        log.emplace("update_manager=0");
        if (test.content)
            WriteFile(test.path, *test.content);
        VersionScanner scanner(test.path);
        EXPECT_FALSE(scanner.IsLoaded());
        EXPECT_EQ(scanner.Search("VEL-PLAYER"), std::make_pair(std::string(), std::string()));
        EXPECT_TRUE(scanner.ScanAll().empty());
        const std::string output = LogOutput();
        EXPECT_NE(output.find(test.logged), std::string::npos) << output;
        // Every failure logs exactly one of the two messages: the warning for a missing file, or
        // the error for the rest.
        EXPECT_EQ(CountOf(output, "| warning | Could not find") +
                      CountOf(output, "| error  |  Caught exception"),
                  1u);
    }
}

TEST_F(VersionScannerTest, AFileWithoutScannerLoadsNoProducts)
{
    // An empty object, a wrongly cased "Scanner" and a top-level array all load with no products.
    for (const char* definition : {"{}", "{\"Scanner\": []}", "[1, 2]"})
    {
        SCOPED_TRACE(definition);
        log.emplace("update_manager=0");
        const VersionScanner scanner = Scanner(definition);
        EXPECT_TRUE(scanner.IsLoaded());
        EXPECT_FALSE(scanner.HasProduct(""));
        EXPECT_NE(LogOutput().find("'scanner' node not found in scanner definition file: "),
                  std::string::npos);
    }
}

TEST_F(VersionScannerTest, EntriesAndRulesAreFiledOrSkipped)
{
    // The first Player entry files a folder rule and a file rule, and its extra "regkey" is
    // ignored. The entries missing sku or name, and the plain value, are skipped. "Skipped" keeps
    // a set with no finders. Editor's rules are an object. The second Player entry adds a third
    // rule.
    VersionScanner scanner = Scanner(R"({"scanner": [
        {"name": "Player", "sku": "VEL-PLAYER", "rules": [
            {"file": "<pf86>\\Velmora\\Folder"},
            {"file": "<pf86>\\Velmora\\player.exe", "regkey": ["ignored", "x"]}]},
        {"name": "No SKU", "rules": []},
        {"sku": "VEL-NONAME", "rules": []},
        "a plain value",
        {"name": "Empty", "sku": "VEL-EMPTY", "rules": []},
        {"name": "Skipped", "sku": "VEL-SKIPPED", "rules": [
            "plain", {}, [], {"regkey": ["one"]},
            {"regkey": ["a", "b", "c", "d"]}, {"File": "<pf86>\\x.exe"}]},
        {"name": "Editor", "sku": "VEL-EDITOR", "rules": {
            "first": {"regkey": ["HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmora\\Editor\\InstallDir",
                                 "editor.exe", "Velmora"]}}},
        {"name": "Player again", "sku": "VEL-PLAYER", "rules": [{"file": "<pf86>\\none.exe"}]}
    ]})");
    EXPECT_TRUE(scanner.IsLoaded());
    for (const char* sku : {"VEL-PLAYER", "VEL-EMPTY", "VEL-SKIPPED", "VEL-EDITOR"})
        EXPECT_TRUE(scanner.HasProduct(sku)) << sku;
    for (const char* sku : {"VEL-NONAME", ""})
        EXPECT_FALSE(scanner.HasProduct(sku)) << sku;

    // Player's folder rule finds no version, so its file rule gives 2.1.0.5. VEL-EMPTY and
    // VEL-SKIPPED have no finders and are left out.
    EXPECT_EQ(scanner.ScanAll(),
              (Versions{{"VEL-EDITOR", "300.2.3.4"}, {"VEL-PLAYER", "2.1.0.5"}}));

    const std::string output = LogOutput();
    for (const char* line : {
             "| info   | 2 scan rules to find VEL-PLAYER",
             "| info   | 3 scan rules to find VEL-PLAYER",
             "| warning | Bad scanner definition for product 'No SKU': No such node (sku)",
             "| warning | Bad scanner definition for product '': No such node (name)",
             "| info   | 0 scan rules to find VEL-EMPTY",
             "| info   | 0 scan rules to find VEL-SKIPPED",
             "| info   | 1 scan rules to find VEL-EDITOR",
             "| warning | Missing a string in RegkeyVersionFinder definition in json 'regkey'",
             "| warning | Could not add Unknown Rule 'File'",
             "| info   | Complete Scan",
         })
        EXPECT_NE(output.find(line), std::string::npos) << line;
    // Three bad entries: no sku, no name, and the plain value.
    EXPECT_EQ(CountOf(output, "Bad scanner definition"), 3u);
    EXPECT_EQ(CountOf(output, "Missing a string in RegkeyVersionFinder"), 2u);
    EXPECT_EQ(CountOf(output, "Could not add Unknown Rule 'regkey'"), 2u);
    // The regkey rules with one and with four texts each also log the unknown-rule warning, as
    // does "File".
    EXPECT_EQ(CountOf(output, "Could not add Unknown Rule"), 3u);
}

TEST_F(VersionScannerTest, ASearchTakesTheFirstVersionReadAndTellsAFileWithoutOne)
{
    // "scanner" and its rules' products are object members here, which Load iterates like an
    // array.
    VersionScanner scanner = Scanner(R"({"scanner": {
        "a": {"name": "Player", "sku": "VEL-PLAYER", "rules": [
            {"file": "<pf86>\\Velmora\\Folder"}, {"file": "<pf86>\\Velmora\\player.exe"},
            {"file": "<pf86>\\Velmora\\editor.exe"}]},
        "b": {"name": "Folder only", "sku": "VEL-FOLDER", "rules": [
            {"file": "<pf86>\\Velmora\\Folder"}, {"file": "<pf86>\\Velmora\\missing.exe"}]},
        "c": {"name": "Missing", "sku": "VEL-MISSING", "rules": [
            {"file": "<pf86>\\Velmora\\missing.exe"}]}
    }})");
    struct Case
    {
        const char* sku;
        std::pair<std::string, std::string> result;
    };
    // VEL-FOLDER's folder exists but holds no version, so it is found with "unknown".
    // VEL-MISSING's file is absent and VEL-UNKNOWN has no set, so both give two empty texts.
    const Case cases[] = {
        {"VEL-PLAYER", {"VEL-PLAYER", "2.1.0.5"}},
        {"VEL-FOLDER", {"VEL-FOLDER", "unknown"}},
        {"VEL-MISSING", {"", ""}},
        {"VEL-UNKNOWN", {"", ""}},
    };
    for (const Case& test : cases)
        EXPECT_EQ(scanner.Search(test.sku), test.result) << test.sku;

    const std::string output = LogOutput();
    EXPECT_NE(output.find("| info   | Searching for VEL-PLAYER"), std::string::npos);
    EXPECT_NE(output.find("| info   | Found VEL-PLAYER/2.1.0.5"), std::string::npos);
    EXPECT_NE(output.find("| info   | Found VEL-FOLDER/unknown"), std::string::npos);
    EXPECT_NE(output.find("| info   | Searching for VEL-UNKNOWN"), std::string::npos);
    // The two empty results are logged as "Found /".
    EXPECT_EQ(CountOf(output, "| info   | Found /"), 2u);
    // Only the folder's and the missing file's sets read no version.
    EXPECT_EQ(CountOf(output, "VersionFinderSet: Didn't find any version number."), 2u);
}
