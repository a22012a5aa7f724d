#include "Platform/Platform.h"
#include "TestSupport/TemporaryFolder.h"
#include "TestSupport/TestInstaller.h"

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = boost::filesystem;
using namespace Velmora::Platform;
using Velmora::Testing::CopyFile;
using Velmora::Testing::CopyTestInstaller;
using Velmora::Testing::ReadFile;
using Velmora::Testing::RecordedArguments;
using Velmora::Testing::RecordedDescriptors;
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
        return RunProgramAndWait(handle, file.string(), arguments, errorCode);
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

    // Writes a "#!" script at file that records, beside record, "$0" and its arguments one
    // per line (record.argv) and the descriptors its shell holds (record.fds), as the test
    // installer program does.
    void WriteRecordingScript(const fs::path& file) const
    {
        // find writes its file itself: a redirection would open it in the shell.
        const std::string base = "'" + record.string() + "'";
        WriteFile(file, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > " + base +
                            ".argv\nfind /proc/$$/fd -mindepth 1 -fprintf " + base +
                            ".fds '%f %l\\n'\nexit 0\n");
        fs::permissions(file, fs::perms::owner_all);
    }

    TemporaryFolder temporary;
    const fs::path record = temporary.Path() / "script";
    const fs::path program = temporary.Path() / "setup.exe";
    const fs::path aside = temporary.Path() / "checked.exe";
};

// Descriptors that a started program could inherit, held while it lives: a copy of standard
// error and a socket, neither closed on exec, and a pipe as standard input.
class HeldDescriptors
{
public:
    HeldDescriptors()
    {
        int ends[2] = {-1, -1};
        EXPECT_EQ(pipe(ends), 0);
        pipeEnd = ends[1];
        savedInput = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
        dup2(ends[0], STDIN_FILENO);
        close(ends[0]);
        char target[256] = {};
        EXPECT_GT(readlink("/proc/self/fd/0", target, sizeof target - 1), 0);
        input = target;
    }

    ~HeldDescriptors()
    {
        dup2(savedInput, STDIN_FILENO);
        for (const int descriptor : {savedInput, pipeEnd, errorCopy, socketEnd})
            close(descriptor);
    }

    HeldDescriptors(const HeldDescriptors&) = delete;
    HeldDescriptors& operator=(const HeldDescriptors&) = delete;

    // What standard input names now ("pipe:[...]").
    const std::string& Input() const { return input; }

private:
    int errorCopy = dup(STDERR_FILENO);
    int socketEnd = socket(AF_INET, SOCK_STREAM, 0);
    int pipeEnd = -1;
    int savedInput = -1;
    std::string input;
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
    EXPECT_EQ(StartProcess(file, script.string(), {script.string()}, errorCode), -1);
    EXPECT_EQ(errorCode, ENOEXEC);
    EXPECT_EQ(StartProcess(FileHandle(), script.string(), {script.string()}, errorCode), -1);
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
    EXPECT_EQ(StartProcess(file, program.string(), {program.string()}, errorCode), -1);
    EXPECT_EQ(errorCode, EACCES);

    // The bit goes to the open file, not to what lies at its path by now.
    Swap();
    fs::permissions(program, without);
    EXPECT_EQ(RunProgramAndWait(file, program.string(), {program.string()}, errorCode), 7);
    EXPECT_EQ(errorCode, 0);
    EXPECT_EQ(fs::status(aside).permissions(), fs::perms::owner_all | fs::perms::group_read);
    EXPECT_EQ(fs::status(program).permissions(), without);
}

TEST_F(ProcessTest, AnOpenProgramImageRunsAsItselfWhateverIsPutAtItsPath)
{
    const std::vector<std::string> arguments{program.string(), "/SILENT", "two words"};
    CopyTestInstaller(program);
    FileHandle file;
    int errorCode = 0;
    ASSERT_TRUE(OpenRegularFile(program.string(), file, errorCode)) << errorCode;
    Swap();
    EXPECT_EQ(RunProgramAndWait(file, program.string(), arguments, errorCode), 0);
    EXPECT_EQ(RecordedArguments(aside), arguments);
    EXPECT_TRUE(RecordedArguments(program).empty());
    // Processes that others start meanwhile do not inherit it.
    EXPECT_EQ(fcntl(static_cast<int>(file.Native()), F_GETFD), FD_CLOEXEC);
}

// Its interpreter opens the script by its path, so it runs only while the path still names
// the file that was opened.
TEST_F(ProcessTest, AnOpenScriptRunsFromItsPathWhileThePathNamesIt)
{
    const std::vector<std::string> arguments{program.string(), "/SILENT", "two words"};
    // Another file of the same size and times: only where it lies on the disk tells.
    const auto copyInItsPlace = [this]
    {
        const fs::path copy = temporary.Path() / "copy.exe";
        CopyFile(program, copy);
        struct stat original
        {
        };
        ASSERT_EQ(stat(program.c_str(), &original), 0);
        const timespec times[2] = {original.st_atim, original.st_mtim};
        ASSERT_EQ(utimensat(AT_FDCWD, copy.c_str(), times, 0), 0);
        fs::rename(copy, program);
    };
    struct Case
    {
        const char* what;
        std::function<void()> change; // after the open
        int result;
        int error;
    };
    const Case cases[] = {
        {"in place", [] {}, 0, 0},
        {"another file put at its path", [this] { Swap(); }, -1, EAGAIN},
        {"a copy put at its path", copyInItsPlace, -1, EAGAIN},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.what);
        fs::remove(record.string() + ".argv");
        WriteRecordingScript(program);
        FileHandle file;
        int errorCode = 0;
        ASSERT_TRUE(OpenRegularFile(program.string(), file, errorCode)) << errorCode;
        test.change();
        EXPECT_EQ(RunProgramAndWait(file, program.string(), arguments, errorCode), test.result);
        EXPECT_EQ(errorCode, test.error);
        EXPECT_TRUE(RecordedArguments(program).empty());
        if (test.result != 0)
        {
            EXPECT_TRUE(RecordedArguments(record).empty());
            continue;
        }
        // $0, then the arguments after the first.
        EXPECT_EQ(RecordedArguments(record), arguments);
        EXPECT_EQ(fcntl(static_cast<int>(file.Native()), F_GETFD), FD_CLOEXEC);
    }
}

// Past standard input, output and error the caller's descriptors stay its own, closed on exec
// or not. A program started from an open file reads /dev/null, not the caller's input.
TEST_F(ProcessTest, AStartedProgramInheritsNoDescriptorOfTheCaller)
{
    const fs::path script = temporary.Path() / "script.sh";
    WriteRecordingScript(script);
    CopyTestInstaller(program);
    const HeldDescriptors held;
    struct Case
    {
        const char* what;
        fs::path file;
        bool open;
        fs::path recorder; // where the file's record of its descriptors lies
    };
    const Case cases[] = {
        {"program image by its path", program, false, program},
        {"open program image", program, true, program},
        {"open script", script, true, record},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.what);
        fs::remove(test.recorder.string() + ".fds");
        const std::string path = test.file.string();
        FileHandle file;
        int errorCode = 0;
        int pid = -1;
        if (test.open)
        {
            ASSERT_TRUE(OpenRegularFile(path, file, errorCode)) << errorCode;
            pid = StartProcess(file, path, {path}, errorCode);
        }
        else
            pid = StartProcess(path, {path}, errorCode);
        ASSERT_NE(pid, -1) << errorCode;
        ProcessEnd end;
        ASSERT_TRUE(WaitForProcess(pid, end, errorCode)) << errorCode;
        EXPECT_TRUE(end.exited);
        EXPECT_EQ(end.exitCode, 0);

        std::map<int, std::string> inherited = RecordedDescriptors(test.recorder);
        // The descriptor that a script's shell opened on it to read it is the shell's own.
        const auto own = std::find_if(inherited.begin(), inherited.end(),
                                      [&path](const auto& entry)
                                      { return entry.first > 2 && entry.second == path; });
        if (test.file == script && own != inherited.end())
            inherited.erase(own);
        std::vector<int> descriptors;
        for (const auto& entry : inherited)
            descriptors.push_back(entry.first);
        EXPECT_EQ(descriptors, (std::vector<int>{0, 1, 2})) << testing::PrintToString(inherited);
        EXPECT_EQ(inherited[0], test.open ? "/dev/null" : held.Input());
    }
}

// StartProcess returns as soon as the program runs. One started from an open file runs in a
// process group of its own, which a Ctrl+C typed in the caller's terminal does not reach.
TEST_F(ProcessTest, StartReturnsWhileTheProgramRuns)
{
    CopyTestInstaller(program, "hold 5000 unreleased 9");
    const std::string path = program.string();
    const fs::path release = path + ".go";
    struct Case
    {
        const char* what;
        bool open;
    };
    const Case cases[] = {
        {"by its path", false},
        {"open", true},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.what);
        fs::remove(release);
        FileHandle file;
        int errorCode = 0;
        ASSERT_TRUE(OpenRegularFile(path, file, errorCode)) << errorCode;
        const int pid = test.open ? StartProcess(file, path, {path}, errorCode)
                                  : StartProcess(path, {path}, errorCode);
        ASSERT_NE(pid, -1) << errorCode;
        EXPECT_EQ(getpgid(pid), test.open ? pid : getpgrp());
        WriteFile(release, "");
        ProcessEnd end;
        ASSERT_TRUE(WaitForProcess(pid, end, errorCode)) << errorCode;
        EXPECT_TRUE(end.exited);
        // 9: its hold ran out unreleased, as the start returned only after its end.
        EXPECT_EQ(end.exitCode, 0);
    }
}

TEST_F(ProcessTest, WaitingForAProcessThatIsNotAChildFails)
{
    ProcessEnd end;
    int errorCode = 0;
    EXPECT_FALSE(WaitForProcess(1, end, errorCode));
    EXPECT_EQ(errorCode, ECHILD);
}
