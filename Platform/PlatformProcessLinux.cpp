// Linux implementation of the platform interface's processes.
//
// A program is started with posix_spawn on its path as given: never through a shell and
// without a search of PATH, so a file that is not a program image (a folder, a text file
// without "#!") fails to start instead of being run by /bin/sh.
// Windows programs need no execute permission; RunProgramAndWait gives the file its owner's
// execute bit before it starts it, the way a Windows program file is runnable as it stands.

#include "Platform/Platform.h"

#include <cerrno>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

extern char** environ;

namespace Velmora::Platform
{

int StartProcess(const std::string& program, const std::vector<std::string>& arguments,
                 int& errorCode)
{
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int result = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (result != 0)
    {
        errorCode = result;
        return -1;
    }
    return static_cast<int>(pid);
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

bool MakeOwnerExecutable(const std::string& file, int& errorCode)
{
    struct stat status
    {
    };
    if (stat(file.c_str(), &status) != 0)
    {
        errorCode = errno;
        return false;
    }
    if (!S_ISREG(status.st_mode) || (status.st_mode & S_IXUSR) != 0)
        return true;
    if (chmod(file.c_str(), (status.st_mode & 07777) | S_IXUSR) != 0)
    {
        errorCode = errno;
        return false;
    }
    return true;
}

int RunProgramAndWait(const std::string& program, const std::vector<std::string>& arguments)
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
