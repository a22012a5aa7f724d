// Linux implementation of the platform interface's processes.
//
// A program given by its path is started with posix_spawn on that path as given: never
// through a shell and without a search of PATH, so a file that is not a program image (a
// folder, a text file without "#!") fails to start instead of being run by /bin/sh.
// An open program image is started from its descriptor (fexecve), so that what runs is the
// file that was opened and checked, not whatever was put at its path since. A "#!" script is
// started by its path, as its interpreter reopens it by the name it is given; the child first
// makes sure that the path still names the open file. posix_spawn can do neither, hence fork:
// the child only calls what is safe between fork and exec, with everything else made ready
// before. Nothing past descriptor 2 reaches a started program: a descriptor inherited by an
// installer that leaves a process behind would stay open for as long as that process runs.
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

// Whether two states of files are the same file with the same content, as far as their
// identity tells.
bool SameFile(const struct stat& first, const struct stat& second)
{
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino &&
           first.st_size == second.st_size && first.st_mtim.tv_sec == second.st_mtim.tv_sec &&
           first.st_mtim.tv_nsec == second.st_mtim.tv_nsec;
}

bool IsScript(int descriptor)
{
    char start[2] = {};
    return pread(descriptor, start, sizeof start, 0) == static_cast<ssize_t>(sizeof start) &&
           start[0] == '#' && start[1] == '!';
}

// In the forked child: runs the program, or returns the error that kept it from running. Only
// what is safe between fork and exec in a process with threads.
int ExecInChild(int descriptor, const char* path, bool script, const struct stat& checked,
                int input, char* const* argv)
{
    // Own group: a Ctrl+C typed in the terminal goes to its foreground group, the caller's.
    // Not the terminal as input: a background group that reads it is stopped.
    if (setpgid(0, 0) != 0 || dup2(input, STDIN_FILENO) == -1 ||
        close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
        return errno;
    if (!script)
    {
        fexecve(descriptor, argv, environ);
        return errno;
    }
    struct stat now
    {
    };
    if (stat(path, &now) != 0)
        return errno;
    if (!SameFile(now, checked))
        return EAGAIN;
    execve(path, argv, environ);
    return errno;
}

} // namespace

bool OpenMissingStandardStreams(int& errorCode)
{
    for (int descriptor = STDIN_FILENO; descriptor <= STDERR_FILENO; ++descriptor)
    {
        if (fcntl(descriptor, F_GETFD) != -1 || errno != EBADF)
            continue;
        // Those below are open by now, so this is the lowest free descriptor, the one opened.
        // Not closed on exec: what the process starts inherits it as its own.
        if (open("/dev/null", descriptor == STDIN_FILENO ? O_RDONLY : O_WRONLY) == -1)
        {
            errorCode = errno;
            return false;
        }
    }
    return true;
}

int StartProcess(const std::string& program, const std::vector<std::string>& arguments,
                 int& errorCode)
{
    std::vector<char*> argv = ArgumentVector(arguments);
    posix_spawn_file_actions_t actions;
    int result = posix_spawn_file_actions_init(&actions);
    if (result != 0)
    {
        errorCode = result;
        return -1;
    }
    pid_t pid = -1;
    result = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (result == 0)
        result = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0)
    {
        errorCode = result;
        return -1;
    }
    return static_cast<int>(pid);
}

int StartProcess(const FileHandle& program, const std::string& path,
                 const std::vector<std::string>& arguments, int& errorCode)
{
    if (!program.IsOpen())
    {
        errorCode = EBADF;
        return -1;
    }
    std::vector<char*> argv = ArgumentVector(arguments);
    const int descriptor = DescriptorOf(program);
    struct stat checked
    {
    };
    if (fstat(descriptor, &checked) != 0)
    {
        errorCode = errno;
        return -1;
    }
    const bool script = IsScript(descriptor);
    const FileHandle input(open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!input.IsOpen())
    {
        errorCode = errno;
        return -1;
    }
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
        const int error = ExecInChild(descriptor, path.c_str(), script, checked,
                                      DescriptorOf(input), argv.data());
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

int RunProgramAndWait(const FileHandle& program, const std::string& path,
                      const std::vector<std::string>& arguments, int& startError)
{
    // A file whose bit cannot be given may still be runnable; the start tells.
    int errorCode = 0;
    MakeOwnerExecutable(program, errorCode);
    startError = 0;
    const int pid = StartProcess(program, path, arguments, startError);
    if (pid == -1)
        return -1;
    ProcessEnd end;
    if (!WaitForProcess(pid, end, errorCode) || !end.exited)
        return -1;
    return end.exitCode;
}

} // namespace Velmora::Platform
