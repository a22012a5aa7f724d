// Linux implementation of the platform interface's folder lock.
//
// The lock is an flock on a file in the folder: the kernel lets go of it when the last
// descriptor of the open file closes, so when the holder ends, killed or not, and the
// descriptor is closed on exec, so that started programs never keep it. The file stays:
// removing it would let a later process lock a new file while another holds the old one.

#include "Platform/DescriptorLinux.h"
#include "Platform/Platform.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>

namespace Velmora::Platform
{
namespace
{

// Whether the file records owner, and nothing else.
bool RecordsOwner(const FileHandle& file, const std::string& owner)
{
    std::string recorded(owner.size() + 1, '\0');
    const ssize_t length = pread(DescriptorOf(file), recorded.data(), recorded.size(), 0);
    return length == static_cast<ssize_t>(owner.size()) &&
           recorded.compare(0, owner.size(), owner) == 0;
}

// Replaces what the file records with owner. False, with errorCode set, when it cannot.
bool RecordOwner(const FileHandle& file, const std::string& owner, int& errorCode)
{
    const int descriptor = DescriptorOf(file);
    if (ftruncate(descriptor, 0) != 0)
    {
        errorCode = errno;
        return false;
    }
    const ssize_t written = pwrite(descriptor, owner.data(), owner.size(), 0);
    if (written != static_cast<ssize_t>(owner.size()))
    {
        errorCode = written < 0 ? errno : EIO;
        return false;
    }
    return true;
}

} // namespace

LockAttempt TakeFolderLock(const std::string& folder, const std::string& owner, ProcessLock& lock,
                           int& errorCode)
{
    const std::string path = folder + "/" + FolderLockFileName;
    // Open for writing: on a network file system an exclusive flock needs that. Mode 0600:
    // anybody who could open it could hold it for ever.
    FileHandle file(open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.IsOpen())
    {
        errorCode = errno;
        return LockAttempt::Failed;
    }
    if (flock(DescriptorOf(file), LOCK_EX | LOCK_NB) != 0)
    {
        if (errno != EWOULDBLOCK)
        {
            errorCode = errno;
            return LockAttempt::Failed;
        }
        return RecordsOwner(file, owner) ? LockAttempt::HeldBySameOwner
                                         : LockAttempt::HeldByAnother;
    }
    if (!RecordOwner(file, owner, errorCode))
        return LockAttempt::Failed;
    lock = ProcessLock(std::move(file));
    return LockAttempt::Taken;
}

} // namespace Velmora::Platform
