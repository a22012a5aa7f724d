#include "Platform/Platform.h"
#include "TestSupport/TemporaryFolder.h"
#include "TestSupport/TestInstaller.h"

#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace fs = boost::filesystem;
using namespace Velmora::Platform;
using Velmora::Testing::CopyTestInstaller;
using Velmora::Testing::ReadFile;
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

    // Opens the file and runs it; -1 when it cannot be opened.
    static int OpenAndRun(const fs::path& file, const std::vector<std::string>& arguments)
    {
        FileHandle handle;
        int errorCode = 0;
        if (!OpenRegularFile(file.string(), handle, errorCode))
            return -1;
        return RunProgramAndWait(handle, arguments);
    }

    // Moves the file at program aside, with its control file, and puts a copy of the test
    // installer that ends with exit code 3 in its place: what a swap between a check and a
    // start does.
    void Swap() const
    {
        const fs::path other = temporary.Path() / "other.exe";
        CopyTestInstaller(other);
        fs::rename(program, aside);
        boost::system::error_code none;
        fs::rename(program.string() + ".control", aside.string() + ".control", none);
        fs::rename(other, program);
        WriteFile(program.string() + ".control", "exit 3");
    }

    TemporaryFolder temporary;
    const fs::path program = temporary.Path() / "setup.exe";
    const fs::path aside = temporary.Path() / "checked.exe";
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
        EXPECT_EQ(OpenAndRun(program, {program.string()}), test.runResult);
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
        EXPECT_EQ(OpenAndRun(test.program, {test.program.string()}), -1);
    }

    // Open, the script fails to start the same way; what holds no file does not start.
    FileHandle file;
    int errorCode = 0;
    ASSERT_TRUE(OpenRegularFile(script.string(), file, errorCode)) << errorCode;
    EXPECT_EQ(StartProcess(file, {script.string()}, errorCode), -1);
    EXPECT_EQ(errorCode, ENOEXEC);
    EXPECT_EQ(StartProcess(FileHandle(), {script.string()}, errorCode), -1);
    EXPECT_EQ(errorCode, EBADF);
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(ProcessTest, AProgramWithoutItsExecuteBitIsRunAndKeepsItsOtherPermissions)
{
    CopyTestInstaller(program, "exit 7");
    const fs::perms without =
        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
    fs::permissions(program, without);
    FileHandle file;
    int errorCode = 0;
    ASSERT_TRUE(OpenRegularFile(program.string(), file, errorCode)) << errorCode;
    // Starting alone does not change the file.
    EXPECT_EQ(StartProcess(file, {program.string()}, errorCode), -1);
    EXPECT_EQ(errorCode, EACCES);

    // The bit goes to the open file, not to what lies at its path by now.
    Swap();
    fs::permissions(program, without);
    EXPECT_EQ(RunProgramAndWait(file, {program.string()}), 7);
    EXPECT_EQ(fs::status(aside).permissions(), fs::perms::owner_all | fs::perms::group_read);
    EXPECT_EQ(fs::status(program).permissions(), without);
}

TEST_F(ProcessTest, AnOpenFileRunsAsItselfWhateverIsPutAtItsPath)
{
    const fs::path record = temporary.Path() / "script.argv";
    const std::vector<std::string> arguments{program.string(), "/SILENT", "two words"};
    struct Case
    {
        const char* what;
        std::function<void()> make;
        std::function<std::vector<std::string>()> received; // by the file that was opened
        std::vector<std::string> expected;
    };
    const auto recordedByTheScript = [&record]
    {
        std::istringstream lines(ReadFile(record));
        std::vector<std::string> received;
        for (std::string line; std::getline(lines, line);)
            received.push_back(line);
        return received;
    };
    const Case cases[] = {
        {"program image", [this] { CopyTestInstaller(program); },
         [this] { return RecordedArguments(aside); }, arguments},
        // Its interpreter reads it from the descriptor, which stays open across the exec; it
        // gets the script in place of argv[0].
        {"script beginning with #!",
         [this, &record]
         { WriteFile(program, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record.string() + "'\n"); },
         recordedByTheScript,
         {arguments.begin() + 1, arguments.end()}},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.what);
        fs::remove(record);
        test.make();
        FileHandle file;
        int errorCode = 0;
        ASSERT_TRUE(OpenRegularFile(program.string(), file, errorCode)) << errorCode;
        Swap();
        EXPECT_EQ(RunProgramAndWait(file, arguments), 0);
        EXPECT_EQ(test.received(), test.expected);
        EXPECT_TRUE(RecordedArguments(program).empty());
        // Processes that others start meanwhile do not inherit it.
        EXPECT_EQ(fcntl(static_cast<int>(file.Native()), F_GETFD), FD_CLOEXEC);
    }
}

TEST_F(ProcessTest, WaitingForAProcessThatIsNotAChildFails)
{
    ProcessEnd end;
    int errorCode = 0;
    EXPECT_FALSE(WaitForProcess(1, end, errorCode));
    EXPECT_EQ(errorCode, ECHILD);
}
