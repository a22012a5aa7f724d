// Linux implementation of the platform interface's files.
//
// A file's identity is what stat gives: device, inode, size, and the modification and change
// times with their nanoseconds. The kernel stamps a change with its coarse clock (or a finer
// one) cut to the file system's resolution, so a change made within the same tick as an
// earlier look at the file can leave every field as it was. An identity therefore proves the
// content only when the change time lies before a reading of the coarse clock taken before
// the look, by the stamps' resolution: every later change is stamped with that clock or later.

#include "Platform/DescriptorLinux.h"
#include "Platform/Platform.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <utility>
#include <vector>

namespace Velmora::Platform
{
namespace
{

constexpr std::int64_t NanosecondsPerSecond = 1'000'000'000;
// FAT keeps its times in steps of two seconds.
constexpr std::int64_t WholeSecondsResolution = 2 * NanosecondsPerSecond;
// A proof waits for the clock to pass a fresh change only where the stamps are this fine...
constexpr std::int64_t LongestWaitedResolution = 1'000'000;
// ...and for at most this many steps: a few clock ticks.
constexpr int SettleSteps = 50;
constexpr std::chrono::milliseconds SettleStep{1};

FileIdentity IdentityOf(const struct stat& status)
{
    FileIdentity identity;
    identity.volume = static_cast<std::uint64_t>(status.st_dev);
    identity.index = static_cast<std::uint64_t>(status.st_ino);
    identity.size = static_cast<std::uint64_t>(status.st_size);
    identity.modifiedSeconds = status.st_mtim.tv_sec;
    identity.modifiedNanoseconds = status.st_mtim.tv_nsec;
    identity.changedSeconds = status.st_ctim.tv_sec;
    identity.changedNanoseconds = status.st_ctim.tv_nsec;
    return identity;
}

std::int64_t Nanoseconds(const timespec& time)
{
    return static_cast<std::int64_t>(time.tv_sec) * NanosecondsPerSecond + time.tv_nsec;
}

// The coarsest resolution that a stamp's digits allow: a file system cuts its stamps to its
// resolution, so trailing zeros may be all that it keeps.
std::int64_t PossibleResolution(const timespec& stamp)
{
    if (stamp.tv_nsec == 0)
        return WholeSecondsResolution;
    std::int64_t resolution = 1;
    while (stamp.tv_nsec % (resolution * 10) == 0)
        resolution *= 10;
    return resolution;
}

bool IsRegular(const struct stat& status, int& errorCode)
{
    if (S_ISREG(status.st_mode))
        return true;
    errorCode = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
    return false;
}

// Whether the stat call that gave result found a regular file.
bool FoundRegular(int result, const struct stat& status, int& errorCode)
{
    if (result != 0)
    {
        errorCode = errno;
        return false;
    }
    return IsRegular(status, errorCode);
}

bool StatOpenFile(const FileHandle& file, struct stat& status, int& errorCode)
{
    return FoundRegular(fstat(DescriptorOf(file), &status), status, errorCode);
}

auto Fields(const FileIdentity& identity)
{
    return std::tie(identity.volume, identity.index, identity.size, identity.modifiedSeconds,
                    identity.modifiedNanoseconds, identity.changedSeconds,
                    identity.changedNanoseconds);
}

} // namespace

bool operator==(const FileIdentity& first, const FileIdentity& second)
{
    return Fields(first) == Fields(second);
}

bool operator!=(const FileIdentity& first, const FileIdentity& second)
{
    return !(first == second);
}

bool FileIdentityAt(const std::string& path, FileIdentity& identity, int& errorCode)
{
    struct stat status
    {
    };
    if (!FoundRegular(stat(path.c_str(), &status), status, errorCode))
        return false;
    identity = IdentityOf(status);
    return true;
}

FileHandle::~FileHandle()
{
    if (IsOpen())
        close(DescriptorOf(*this));
}

FileHandle::FileHandle(FileHandle&& other) noexcept : native(std::exchange(other.native, Invalid))
{
}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept
{
    // What this held until now closes with the other side of the swap.
    FileHandle taken(std::move(other));
    std::swap(native, taken.native);
    return *this;
}

bool OpenRegularFile(const std::string& path, FileHandle& file, int& errorCode)
{
    // A descriptor that only names the file: taking it opens nothing, not even a pipe.
    FileHandle look(open(path.c_str(), O_PATH | O_CLOEXEC));
    if (!look.IsOpen())
    {
        errorCode = errno;
        return false;
    }
    struct stat status
    {
    };
    if (!StatOpenFile(look, status, errorCode))
        return false;
    // Through the descriptor looked at: the file opened is that one, whatever the path names
    // by now.
    const std::string named = "/proc/self/fd/" + std::to_string(DescriptorOf(look));
    FileHandle opened(open(named.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!opened.IsOpen())
    {
        errorCode = errno;
        return false;
    }
    file = std::move(opened);
    return true;
}

bool FileIdentityOf(const FileHandle& file, FileIdentity& identity, int& errorCode)
{
    struct stat status
    {
    };
    if (!StatOpenFile(file, status, errorCode))
        return false;
    identity = IdentityOf(status);
    return true;
}

bool ReadWholeFile(const std::string& path, std::size_t blockSize,
                   const std::function<void(const char* data, std::size_t size)>& consume,
                   std::optional<FileIdentity>* proof, int& errorCode)
{
    if (proof != nullptr)
        proof->reset();
    FileHandle file;
    if (!OpenRegularFile(path, file, errorCode))
        return false;
    return ReadWholeFile(file, blockSize, consume, proof, errorCode);
}

bool ReadWholeFile(const FileHandle& file, std::size_t blockSize,
                   const std::function<void(const char* data, std::size_t size)>& consume,
                   std::optional<FileIdentity>* proof, int& errorCode)
{
    if (proof != nullptr)
        proof->reset();
    struct stat before
    {
    };
    bool settled = false;
    for (int step = 0;; ++step)
    {
        timespec clock{};
        clock_gettime(CLOCK_REALTIME_COARSE, &clock);
        if (!StatOpenFile(file, before, errorCode))
            return false;
        const std::int64_t resolution = PossibleResolution(before.st_ctim);
        settled = Nanoseconds(before.st_ctim) + resolution <= Nanoseconds(clock);
        if (settled || proof == nullptr || resolution > LongestWaitedResolution ||
            step == SettleSteps)
            break;
        std::this_thread::sleep_for(SettleStep);
    }

    // At offsets of its own, so that whatever read the file before does not matter.
    std::vector<char> block(std::max<std::size_t>(blockSize, 1));
    std::uint64_t total = 0;
    for (;;)
    {
        const ssize_t count =
            pread(DescriptorOf(file), block.data(), block.size(), static_cast<off_t>(total));
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
        {
            errorCode = errno;
            return false;
        }
        if (count == 0)
            break;
        total += static_cast<std::uint64_t>(count);
        consume(block.data(), static_cast<std::size_t>(count));
    }
    if (proof == nullptr)
        return true;

    struct stat after
    {
    };
    if (!StatOpenFile(file, after, errorCode))
        return false;
    const FileIdentity identity = IdentityOf(after);
    if (settled && identity == IdentityOf(before) && total == identity.size)
        *proof = identity;
    return true;
}

bool ReadFileUpTo(const std::string& path, std::size_t maxSize, std::string& content,
                  int& errorCode)
{
    FileHandle file;
    FileIdentity identity;
    if (!OpenRegularFile(path, file, errorCode) || !FileIdentityOf(file, identity, errorCode))
        return false;
    std::string read;
    // Never kept past the limit, however long the file grows while it is read.
    const auto keep = [&read, maxSize](const char* data, std::size_t size)
    { read.append(data, std::min(size, maxSize + 1 - read.size())); };
    if (identity.size <= maxSize && !ReadWholeFile(file, 64 * 1024, keep, nullptr, errorCode))
        return false;
    if (identity.size > maxSize || read.size() > maxSize)
    {
        errorCode = EFBIG;
        return false;
    }
    content = std::move(read);
    return true;
}

} // namespace Velmora::Platform
