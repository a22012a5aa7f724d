#include "Platform/Platform.h"
#include "TestSupport/TemporaryFolder.h"
#include "TestSupport/TestInstaller.h"

#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <csignal>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace fs = boost::filesystem;
using namespace Velmora::Platform;
using Velmora::Testing::CopyTestInstaller;
using Velmora::Testing::RecordedArguments;
using Velmora::Testing::TemporaryFolder;
using Velmora::Testing::WriteFile;

namespace
{

class ProcessTest : public ::testing::Test
{
protected:
    // Starts program with arguments and waits for it; false when it did not start.
    bool StartAndWait(const std::vector<std::string>& arguments, ProcessEnd& end, int& errorCode)
    {
        const int pid = StartProcess(program.string(), arguments, errorCode);
        if (pid == -1)
            return false;
        int waitError = 0;
        EXPECT_TRUE(WaitForProcess(pid, end, waitError)) << waitError;
        return true;
    }

    TemporaryFolder temporary;
    const fs::path program = temporary.Path() / "setup.exe";
};

} // namespace

TEST_F(ProcessTest, ReportsHowTheProgramEnded)
{
    struct Case
    {
        const char* control;
        bool exited;
        int exitCode;
        int signal;
        int runResult;
    };
    const Case cases[] = {
        {"", true, 0, 0, 0},
        {"exit 1", true, 1, 0, 1},
        {"exit 255", true, 255, 0, 255},
        {"signal 9", false, 0, SIGKILL, -1},
        {"signal 15", false, 0, SIGTERM, -1},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.control);
        CopyTestInstaller(program, test.control);
        ProcessEnd end;
        int errorCode = 0;
        ASSERT_TRUE(StartAndWait({program.string()}, end, errorCode)) << errorCode;
        EXPECT_EQ(end.exited, test.exited);
        EXPECT_EQ(end.exitCode, test.exitCode);
        EXPECT_EQ(end.signal, test.signal);
        EXPECT_EQ(RunProgramAndWait(program.string(), {program.string()}), test.runResult);
    }
}

TEST_F(ProcessTest, TheChildReceivesExactlyTheArgumentVector)
{
    CopyTestInstaller(program);
    const std::vector<std::string> arguments{"first name", "",     "\"quoted\"", "$HOME",
                                             "*",          "a\\b", "/SILENT"};
    ProcessEnd end;
    int errorCode = 0;
    ASSERT_TRUE(StartAndWait(arguments, end, errorCode)) << errorCode;
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(RecordedArguments(program), arguments);
}

TEST_F(ProcessTest, WhatIsNoProgramImageDoesNotStart)
{
    // Run by a shell, the script would leave its marker behind.
    const fs::path marker = temporary.Path() / "marker";
    const fs::path script = temporary.Path() / "script.exe";
    WriteFile(script, "touch " + marker.string() + "\nexit 0\n");
    fs::permissions(script, fs::perms::owner_all);
    const fs::path folder = temporary.Path() / "folder.exe";
    fs::create_directory(folder);

    struct Case
    {
        fs::path program;
        int error;
    };
    const Case cases[] = {
        {temporary.Path() / "missing.exe", ENOENT},
        {folder, EACCES},
        {script, ENOEXEC},
        // A bare name is not looked up on PATH.
        {"sh", ENOENT},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.program.string());
        int errorCode = 0;
        EXPECT_EQ(StartProcess(test.program.string(), {test.program.string()}, errorCode), -1);
        EXPECT_EQ(errorCode, test.error);
        EXPECT_EQ(RunProgramAndWait(test.program.string(), {test.program.string()}), -1);
    }
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(ProcessTest, AProgramWithoutItsExecuteBitIsRunAndKeepsItsOtherPermissions)
{
    CopyTestInstaller(program, "exit 7");
    fs::permissions(program,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    int errorCode = 0;
    // Starting alone does not change the file.
    EXPECT_EQ(StartProcess(program.string(), {program.string()}, errorCode), -1);
    EXPECT_EQ(errorCode, EACCES);

    EXPECT_EQ(RunProgramAndWait(program.string(), {program.string()}), 7);
    EXPECT_EQ(fs::status(program).permissions(), fs::perms::owner_all | fs::perms::group_read);
}

TEST_F(ProcessTest, WaitingForAProcessThatIsNotAChildFails)
{
    ProcessEnd end;
    int errorCode = 0;
    EXPECT_FALSE(WaitForProcess(1, end, errorCode));
    EXPECT_EQ(errorCode, ECHILD);
}
