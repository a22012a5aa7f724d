// Linux implementation of the platform interface's process lock.
//
// The lock is an flock on a file of a folder that only this user can enter: the kernel lets
// go of it when the last descriptor of the open file closes, so when the holder ends, killed
// or not, and the descriptor is closed on exec, so that started programs never keep it. The
// file stays: removing it would let a later process lock a new file while another holds the
// old one. A shared temporary folder is used only in the form that nobody else can prepare.

#include "Platform/DescriptorLinux.h"
#include "Platform/Platform.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Velmora::Platform
{
namespace
{

// The value of an environment variable that holds an absolute path, without trailing slashes.
bool AbsolutePathFrom(const char* variable, std::string& path)
{
    const char* value = std::getenv(variable);
    if (value == nullptr || value[0] != '/')
        return false;
    path = value;
    while (!path.empty() && path.back() == '/')
        path.pop_back();
    return true;
}

std::string LockFolder()
{
    std::string folder;
    if (AbsolutePathFrom("XDG_RUNTIME_DIR", folder))
        return folder + "/updater";
    if (!AbsolutePathFrom("TMPDIR", folder))
        folder = "/tmp";
    return folder + "/updater-" + std::to_string(geteuid());
}

// Opens the folder at path, made first when missing, when it is this user's own.
bool OpenPrivateFolder(const std::string& path, FileHandle& folder, int& errorCode)
{
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    {
        errorCode = errno;
        return false;
    }
    FileHandle opened(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!opened.IsOpen())
    {
        errorCode = errno;
        return false;
    }
    struct stat status = {};
    if (fstat(DescriptorOf(opened), &status) != 0)
    {
        errorCode = errno;
        return false;
    }
    if (status.st_uid != geteuid() || (status.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    {
        errorCode = EACCES;
        return false;
    }
    folder = std::move(opened);
    return true;
}

} // namespace

LockAttempt TakeProcessLock(const std::string& name, ProcessLock& lock, std::string& place,
                            int& errorCode)
{
    const std::string folderPath = LockFolder();
    const std::string fileName = name + ".lock";
    place = folderPath + "/" + fileName;
    if (name.empty() ||
        !std::all_of(name.begin(), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }))
    {
        errorCode = EINVAL;
        return LockAttempt::Failed;
    }
    FileHandle folder;
    if (!OpenPrivateFolder(folderPath, folder, errorCode))
        return LockAttempt::Failed;
    // Opened through the folder that was checked, whatever has been put at its path since.
    FileHandle file(
        openat(DescriptorOf(folder), fileName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!file.IsOpen())
    {
        errorCode = errno;
        return LockAttempt::Failed;
    }
    if (flock(DescriptorOf(file), LOCK_EX | LOCK_NB) != 0)
    {
        if (errno == EWOULDBLOCK)
            return LockAttempt::HeldByAnother;
        errorCode = errno;
        return LockAttempt::Failed;
    }
    lock = ProcessLock(std::move(file));
    return LockAttempt::Taken;
}

} // namespace Velmora::Platform
