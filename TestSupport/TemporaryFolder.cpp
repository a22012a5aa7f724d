/*
 * Test helpers for files: folders removed on destruction, folders made unwritable through
 * permissions and, for root, the immutable flag, a small tmpfs mounted over a temporary folder,
 * whole-file reads and writes, and a check that a call does not block on a named pipe. Each guard
 * undoes its change in its destructor and ignores failures there.
 */
#include "TestSupport/TemporaryFolder.h"

#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <linux/fs.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <thread>
#include <unistd.h>

namespace fs = boost::filesystem;

namespace Velmora::Testing
{

TemporaryFolder::TemporaryFolder()
    : path(fs::temp_directory_path() / fs::unique_path("updater-test-%%%%-%%%%-%%%%-%%%%"))
{
    fs::create_directories(path);
}

TemporaryFolder::~TemporaryFolder()
{
    // A destructor must not throw; what cannot be removed is left behind.
    boost::system::error_code ignored;
    fs::remove_all(path, ignored);
}

ReadOnlyFolder::ReadOnlyFolder(fs::path readOnly) : folder(std::move(readOnly))
{
    fs::permissions(folder, fs::owner_read | fs::owner_exe);
    // immutable is true only when setting the flag succeeded, so the destructor clears only what
    // it set.
    if (geteuid() == 0) // root ignores permissions, not the immutable flag
        immutable = SetImmutable(true);
}

ReadOnlyFolder::~ReadOnlyFolder()
{
    if (immutable)
        SetImmutable(false);
    boost::system::error_code ignored;
    // Full owner access comes back after the flag is cleared, so the folder's contents can be
    // removed later.
    fs::permissions(folder, fs::owner_all, ignored);
}

bool ReadOnlyFolder::Works() const
{
    const fs::path probe = folder / "probe";
    const int file = open(probe.c_str(), O_CREAT | O_WRONLY, 0600);
    // Failing to create the probe means the folder holds; a probe that was created is removed
    // again.
    if (file < 0)
        return true;
    close(file);
    unlink(probe.c_str());
    return false;
}

bool ReadOnlyFolder::SetImmutable(bool on) const
{
    const int descriptor = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (descriptor < 0)
        return false;
    int flags = 0;
    // Reads the flags first so only the immutable bit changes; either ioctl failing makes the
    // result false.
    bool done = ioctl(descriptor, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = done && ioctl(descriptor, FS_IOC_SETFLAGS, &flags) == 0;
    close(descriptor);
    return done;
}

FullFileSystem::FullFileSystem(std::size_t bytes)
{
    const std::string options = "size=" + std::to_string(bytes);
    // The tmpfs covers the temporary folder, which is removed once unmounted; a failed mount just
    // leaves mounted false.
    mounted = mount("tmpfs", mountPoint.Path().c_str(), "tmpfs", 0, options.c_str()) == 0;
}

FullFileSystem::~FullFileSystem()
{
    // MNT_DETACH unmounts even while files on it are still open.
    if (mounted)
        umount2(mountPoint.Path().c_str(), MNT_DETACH);
}

void WriteFile(const fs::path& file, const std::string& bytes)
{
    fs::ofstream stream(file, std::ios::binary | std::ios::trunc);
    stream << bytes;
}

std::string ReadFile(const fs::path& file)
{
    fs::ifstream stream(file, std::ios::binary);
    std::ostringstream content;
    content << stream.rdbuf();
    return content.str();
}

void CopyFile(const fs::path& from, const fs::path& to)
{
    std::filesystem::copy_file(from.native(), to.native(),
                               std::filesystem::copy_options::overwrite_existing);
}

bool ReturnsWithoutBlockingOn(const fs::path& fifo, const std::function<void()>& call)
{
    std::promise<void> done;
    std::future<void> ended = done.get_future();
    std::thread caller(
        [&]
        {
            call();
            done.set_value();
        });
    // Five seconds is the few seconds the header promises.
    const bool returned = ended.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    int reader = -1;
    // A non-blocking read end opens at once and frees a call blocked opening for writing; the
    // writer opened next frees a call blocked opening for reading, and closing it at once gives
    // that reader end of file.
    if (!returned)
    {
        // Kept open until the call has ended: what it writes then has somewhere to go.
        reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0)
            close(writer);
    }
    // Joined in every case, so the thread never outlives call and the promise it captures by
    // reference.
    caller.join();
    if (reader >= 0)
        close(reader);
    return returned;
}

} // namespace Velmora::Testing
