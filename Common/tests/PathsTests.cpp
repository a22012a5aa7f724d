/*
 * Tests folder lookup and the program's own path. The fixture gives each test a temporary home
 * with a .config folder, clears every override variable and XDG_CONFIG_HOME, and points HOME
 * there, so only what a test sets can change a result. Lookup wraps GetKnownFolderPath with
 * standard output captured: a success must print nothing, a failure must leave the output argument
 * as it was, and what a failure printed is kept in lastPrinted. The module path tests compare
 * GetCurrentModulePath with /proc/self/exe and run the separate probe program under several names.
 */
#include "Common/Paths.h"
#include "TestSupport/ScopedEnvironment.h"
#include "TestSupport/StdoutCapture.h"
#include "TestSupport/TemporaryFolder.h"

#include <array>
#include <boost/filesystem.hpp>
#include <cstdio>
#include <gtest/gtest.h>
#include <optional>

using Velmora::Platform::KnownFolder;
using Velmora::Testing::ScopedEnvironment;
using Velmora::Testing::StdoutCapture;
using Velmora::Testing::TemporaryFolder;
using Velmora::Testing::WriteFile;

namespace
{
class PathsTest : public ::testing::Test
{
protected:
    // home is read from homeFolder, which works because homeFolder is declared first and members
    // are built in declaration order.
    PathsTest() : home(homeFolder.Path())
    {
        boost::filesystem::create_directories(home / ".config");
        // Cleared so values in the runner's own environment cannot replace the defaults the tests
        // expect.
        for (const char* name :
             {"UPDATER_DOWNLOADS_DIR", "UPDATER_PROFILE_DIR", "UPDATER_PROGRAM_FILES_DIR",
              "UPDATER_PROGRAM_FILES_X86_DIR", "UPDATER_PROGRAM_DATA_DIR", "XDG_CONFIG_HOME"})
            environment.Clear(name);
        environment.Set("HOME", home.string());
    }

    void WriteUserDirs(const std::string& text)
    {
        WriteFile(home / ".config" / "user-dirs.dirs", text);
    }

    // The folder's path, or nullopt; also checks that a failure prints nothing.
    std::optional<std::string> Lookup(KnownFolder folder)
    {
        // A sentinel: a failing call must leave it unchanged.
        std::string path = "previous value";
        StdoutCapture capture;
        const bool found = GetKnownFolderPath(folder, path);
        const std::string printed = capture.Finish();
        if (!found)
        {
            EXPECT_EQ(path, "previous value");
            lastPrinted = printed;
            return std::nullopt;
        }
        EXPECT_EQ(printed, "");
        return path;
    }

    TemporaryFolder homeFolder;
    const boost::filesystem::path home;
    ScopedEnvironment environment;
    std::string lastPrinted;
};
} // namespace

TEST_F(PathsTest, DownloadsComesFromTheOverrideTheXdgFileOrTheHomeFolder)
{
    const std::string h = home.string();
    struct Case
    {
        const char* name;
        std::optional<std::string> userDirs;
        std::optional<std::string> overridden;
        std::string expected;
    };
    // Precedence: UPDATER_DOWNLOADS_DIR, then XDG_DOWNLOAD_DIR from user-dirs.dirs with $HOME
    // expanded, then HOME/Downloads; a relative entry falls through to the default, as does a file
    // with other keys only.
    const std::vector<Case> cases{
        {"no xdg file", std::nullopt, std::nullopt, h + "/Downloads"},
        {"home-relative entry", "# comment\nXDG_DOWNLOAD_DIR=\"$HOME/Telechargements\"\n",
         std::nullopt, h + "/Telechargements"},
        {"absolute entry", "XDG_DOWNLOAD_DIR=\"/srv/downloads\"\n", std::nullopt, "/srv/downloads"},
        {"relative entry ignored", "XDG_DOWNLOAD_DIR=\"downloads\"\n", std::nullopt,
         h + "/Downloads"},
        {"other keys only", "XDG_MUSIC_DIR=\"$HOME/Music\"\n", std::nullopt, h + "/Downloads"},
        {"override wins", "XDG_DOWNLOAD_DIR=\"/srv/downloads\"\n", std::string("/tmp/demo-dl"),
         "/tmp/demo-dl"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Removed each round so a file written for one case does not carry into the next; removing
        // a file that is not there is not an error.
        boost::filesystem::remove(home / ".config" / "user-dirs.dirs");
        if (c.userDirs)
            WriteUserDirs(*c.userDirs);
        if (c.overridden)
            environment.Set("UPDATER_DOWNLOADS_DIR", *c.overridden);
        else
            environment.Clear("UPDATER_DOWNLOADS_DIR");
        EXPECT_EQ(Lookup(KnownFolder::Downloads), c.expected);
    }
}

TEST_F(PathsTest, XdgConfigHomeIsWhereTheUserDirsFileIs)
{
    const boost::filesystem::path config = home / "elsewhere";
    boost::filesystem::create_directories(config);
    WriteFile(config / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/dl\"\n");
    // With XDG_CONFIG_HOME set, user-dirs.dirs is read from there; home/.config holds no such file
    // here, so "/dl" can only come from the new place.
    environment.Set("XDG_CONFIG_HOME", config.string());
    EXPECT_EQ(Lookup(KnownFolder::Downloads), home.string() + "/dl");
}

TEST_F(PathsTest, MissingOrEmptyHomeGivesFalseWithoutOutput)
{
    // Both a missing and an empty HOME fail the home-based folders, and the failure prints
    // nothing.
    for (const bool empty : {false, true})
    {
        SCOPED_TRACE(empty ? "empty" : "missing");
        if (empty)
            environment.Set("HOME", "");
        else
            environment.Clear("HOME");
        EXPECT_EQ(Lookup(KnownFolder::Downloads), std::nullopt);
        EXPECT_EQ(lastPrinted, "");
        EXPECT_EQ(Lookup(KnownFolder::Profile), std::nullopt);
        EXPECT_EQ(lastPrinted, "");
    }
}

TEST_F(PathsTest, OtherFoldersHaveLinuxDefaultsAndOverrides)
{
    // Without overrides, Profile is HOME and the others are fixed folders; each override variable
    // then replaces its own folder's value.
    EXPECT_EQ(Lookup(KnownFolder::Profile), home.string());
    EXPECT_EQ(Lookup(KnownFolder::ProgramFiles), "/opt");
    EXPECT_EQ(Lookup(KnownFolder::ProgramFilesX86), "/opt");
    EXPECT_EQ(Lookup(KnownFolder::ProgramData), "/var/lib");

    environment.Set("UPDATER_PROFILE_DIR", "/p");
    environment.Set("UPDATER_PROGRAM_FILES_DIR", "/pf64");
    environment.Set("UPDATER_PROGRAM_FILES_X86_DIR", "/pf86");
    environment.Set("UPDATER_PROGRAM_DATA_DIR", "/data");
    EXPECT_EQ(Lookup(KnownFolder::Profile), "/p");
    EXPECT_EQ(Lookup(KnownFolder::ProgramFiles), "/pf64");
    EXPECT_EQ(Lookup(KnownFolder::ProgramFilesX86), "/pf86");
    EXPECT_EQ(Lookup(KnownFolder::ProgramData), "/data");
}

// Nothing is printed: the caller gets the reason, and says it where its user looks.
TEST_F(PathsTest, PathsThatCannotBeGivenExactlyAreRefusedWithTheReason)
{
    // 260 bytes: one more than the 259 accepted.
    const std::string tooLong = "/" + std::string(259, 'a');
    struct Case
    {
        const char* name;
        std::optional<std::string> path;    // nullopt: no setting, and no home folder
        std::optional<std::string> problem; // nullopt: accepted
    };
    // A lone byte 0xE9 is not valid UTF-8, while the paired bytes in the next case are valid
    // two-byte sequences; with no override and no HOME the folder is not defined at all.
    const std::vector<Case> cases{
        {"259 bytes fit", "/" + std::string(258, 'a'), std::nullopt},
        {"260 bytes do not", tooLong,
         "the Downloads folder's path \"" + tooLong + "\" is longer than 259 bytes"},
        {"not UTF-8", "/tmp/caf\xe9",
         "the Downloads folder's path \"/tmp/caf\xe9\" is not valid UTF-8"},
        {"UTF-8 is fine",
         "/tmp/T\xc3\xa9l\xc3\xa9"
         "chargements",
         std::nullopt},
        {"not defined", std::nullopt, "the Downloads folder is not defined for this user"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        if (c.path)
            environment.Set("UPDATER_DOWNLOADS_DIR", *c.path);
        else
        {
            environment.Clear("UPDATER_DOWNLOADS_DIR");
            environment.Clear("HOME");
        }
        // Lookup expects nullopt for a refused path and the path itself for an accepted one, with
        // nothing printed either way.
        EXPECT_EQ(Lookup(KnownFolder::Downloads), c.problem ? std::nullopt : c.path);
        EXPECT_EQ(lastPrinted, "");
        std::string path = "previous value";
        std::string problem = "no problem";
        // The optional third argument receives the reason on failure and is left as it was on
        // success, so "no problem" survives the accepted cases.
        EXPECT_EQ(GetKnownFolderPath(KnownFolder::Downloads, path, &problem), !c.problem);
        EXPECT_EQ(problem, c.problem.value_or("no problem"));
    }
    // Each folder is named as what it is.
    environment.Set("UPDATER_PROFILE_DIR", tooLong);
    std::string path;
    std::string problem;
    EXPECT_FALSE(GetKnownFolderPath(KnownFolder::Profile, path, &problem));
    // rfind from position 0 returns 0 only if problem starts with the text, so this checks the
    // prefix that names the profile folder.
    EXPECT_EQ(problem.rfind("the profile folder's path", 0), 0u) << problem;
}

// Installers go to the Downloads folder, never to one that depends on where the process runs.
TEST_F(PathsTest, TheDownloadsFolderIsAnAbsolutePath)
{
    struct Case
    {
        std::string setting;
        std::optional<std::string> problem; // nullopt: accepted
    };
    // GetDownloadsFolder also refuses a relative path; on failure path is untouched and problem
    // holds the reason, on success problem stays empty. A 301-byte path is refused for its length.
    const Case cases[] = {
        {"/srv/downloads", std::nullopt},
        {"relative/downloads",
         "the Downloads folder's path \"relative/downloads\" is not absolute"},
        {"/" + std::string(300, 'd'),
         "the Downloads folder's path \"/" + std::string(300, 'd') + "\" is longer than 259 bytes"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.setting);
        environment.Set("UPDATER_DOWNLOADS_DIR", c.setting);
        std::string path = "previous value";
        std::string problem;
        EXPECT_EQ(GetDownloadsFolder(path, problem), !c.problem);
        EXPECT_EQ(path, c.problem ? "previous value" : c.setting);
        EXPECT_EQ(problem, c.problem.value_or(""));
    }
}

TEST(ModulePathTest, IsTheRunningProgramFile)
{
    // canonical resolves /proc/self/exe to the real file of the running test, with symbolic links
    // followed.
    EXPECT_EQ(boost::filesystem::path(GetCurrentModulePath()),
              boost::filesystem::canonical("/proc/self/exe"));
}

TEST(ModulePathTest, IsTheProgramFileWhateverNameStartedIt)
{
    TemporaryFolder folder;
    const boost::filesystem::path link = folder.Path() / "updater";
    // MODULE_PATH_PROBE names the probe program, which prints GetCurrentModulePath.
    boost::filesystem::create_symlink(MODULE_PATH_PROBE, link);
    const std::string program = boost::filesystem::canonical(MODULE_PATH_PROBE).string();
    struct Case
    {
        const char* name;
        std::string command;
    };
    // exec -a starts the program with a different argv[0], and the link starts it under another
    // path; each must still print the canonical program file, so the result cannot come from the
    // name it was started by.
    const std::vector<Case> cases{
        {"started by its path", "'" + program + "'"},
        {"another absolute name", "exec -a /elsewhere/updater '" + program + "'"},
        {"through a symbolic link", "'" + link.string() + "'"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string command = "bash -c \"" + c.command + "\"";
        FILE* pipe = popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::array<char, 4096> line{};
        const bool read = std::fgets(line.data(), static_cast<int>(line.size()), pipe) != nullptr;
        // A zero from pclose means the command exited with status 0.
        EXPECT_EQ(pclose(pipe), 0);
        ASSERT_TRUE(read);
        EXPECT_EQ(std::string(line.data()), program + "\n");
    }
}
