// Linux implementation of the platform interface's processes.
//
// A program given by its path is started with posix_spawn on that path as given: never
// through a shell and without a search of PATH, so a file that is not a program image (a
// folder, a text file without "#!") fails to start instead of being run by /bin/sh.
// An open file is started from its descriptor (fexecve), so that what runs is the file that
// was opened and checked, not whatever was put at its path since. posix_spawn cannot do that,
// hence fork: the child only clears the descriptor's close-on-exec flag (a script's
// interpreter opens it as /dev/fd/N) and execs, with everything else made ready before.
// Windows programs need no execute permission; RunProgramAndWait gives the file its owner's
// execute bit before it starts it, the way a Windows program file is runnable as it stands.

#include "Platform/DescriptorLinux.h"
#include "Platform/Platform.h"

#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace Velmora::Platform
{
namespace
{

// Points into arguments, which must outlive it.
std::vector<char*> ArgumentVector(const std::vector<std::string>& arguments)
{
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    return argv;
}

} // namespace

int StartProcess(const std::string& program, const std::vector<std::string>& arguments,
                 int& errorCode)
{
    std::vector<char*> argv = ArgumentVector(arguments);
    pid_t pid = -1;
    const int result = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (result != 0)
    {
        errorCode = result;
        return -1;
    }
    return static_cast<int>(pid);
}

int StartProcess(const FileHandle& program, const std::vector<std::string>& arguments,
                 int& errorCode)
{
    if (!program.IsOpen())
    {
        errorCode = EBADF;
        return -1;
    }
    std::vector<char*> argv = ArgumentVector(arguments);
    const int descriptor = DescriptorOf(program);
    // A failed exec sends its error through the pipe; a successful one closes it.
    int ends[2] = {-1, -1};
    if (pipe2(ends, O_CLOEXEC) != 0)
    {
        errorCode = errno;
        return -1;
    }
    const FileHandle readEnd(ends[0]);
    FileHandle writeEnd(ends[1]);

    const pid_t pid = fork();
    if (pid == -1)
    {
        errorCode = errno;
        return -1;
    }
    if (pid == 0)
    {
        // Only what is safe between fork and exec in a process with threads.
        if (fcntl(descriptor, F_SETFD, 0) == 0)
            fexecve(descriptor, argv.data(), environ);
        const int error = errno;
        [[maybe_unused]] const ssize_t told = write(DescriptorOf(writeEnd), &error, sizeof error);
        _exit(127);
    }

    writeEnd = FileHandle();
    int childError = 0;
    ssize_t count = -1;
    do
        count = read(DescriptorOf(readEnd), &childError, sizeof childError);
    while (count == -1 && errno == EINTR);
    if (count != static_cast<ssize_t>(sizeof childError))
        return static_cast<int>(pid);
    ProcessEnd end;
    int waitError = 0;
    WaitForProcess(static_cast<int>(pid), end, waitError);
    errorCode = childError;
    return -1;
}

bool WaitForProcess(int pid, ProcessEnd& end, int& errorCode)
{
    int status = 0;
    pid_t result = -1;
    do
        result = waitpid(static_cast<pid_t>(pid), &status, 0);
    while (result == -1 && errno == EINTR);
    if (result == -1)
    {
        errorCode = errno;
        return false;
    }
    end = ProcessEnd{};
    if (WIFEXITED(status))
    {
        end.exited = true;
        end.exitCode = WEXITSTATUS(status);
    }
    else if (WIFSIGNALED(status))
        end.signal = WTERMSIG(status);
    return true;
}

bool MakeOwnerExecutable(const FileHandle& file, int& errorCode)
{
    struct stat status
    {
    };
    if (fstat(DescriptorOf(file), &status) != 0)
    {
        errorCode = errno;
        return false;
    }
    if (!S_ISREG(status.st_mode) || (status.st_mode & S_IXUSR) != 0)
        return true;
    if (fchmod(DescriptorOf(file), (status.st_mode & 07777) | S_IXUSR) != 0)
    {
        errorCode = errno;
        return false;
    }
    return true;
}

int RunProgramAndWait(const FileHandle& program, const std::vector<std::string>& arguments)
{
    // A file whose bit cannot be given may still be runnable; the start tells.
    int errorCode = 0;
    MakeOwnerExecutable(program, errorCode);
    const int pid = StartProcess(program, arguments, errorCode);
    if (pid == -1)
        return -1;
    ProcessEnd end;
    if (!WaitForProcess(pid, end, errorCode) || !end.exited)
        return -1;
    return end.exitCode;
}

} // namespace Velmora::Platform
