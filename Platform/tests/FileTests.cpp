/*
 * Tests the platform's file readers and file identities against regular files and against what is
 * not one. A proof taken while a whole file is read must equal the identity later found at its
 * path until the file is changed in any way, and must be missing when the file changes during that
 * read. Missing paths, folders, pipes and devices must be refused with a set error before any byte
 * is handed over. WaitingWriter keeps a thread asleep in its open of a named pipe for writing; any
 * open of that pipe for reading wakes it, so a writer still asleep after a reader's call shows
 * that the call never opened the pipe. The last test swaps a file and a pipe under one name in a
 * loop, and expects each open to get the regular file or to be refused, with no third outcome.
 */
#include "Platform/Platform.h"
#include "TestSupport/TemporaryFolder.h"

#include <atomic>
#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

namespace fs = boost::filesystem;
using namespace Velmora::Platform;
using Velmora::Testing::ReadFile;
using Velmora::Testing::TemporaryFolder;
using Velmora::Testing::WriteFile;

namespace
{

// Reads the whole file and asks for a proof; the content read goes to content.
std::optional<FileIdentity> Proof(const fs::path& file, std::string* content = nullptr,
                                  const std::function<void()>& duringRead = {})
{
    std::optional<FileIdentity> proof;
    int errorCode = 0;
    bool first = true;
    // duringRead runs once, right after the first data is handed over, so a change it makes lands
    // while the same read is still going on.
    const bool read = ReadWholeFile(
        file.string(), 4096,
        [&](const char* data, std::size_t size)
        {
            if (content != nullptr)
                content->append(data, size);
            if (first && duringRead)
                duringRead();
            first = false;
        },
        &proof, errorCode);
    // EXPECT rather than ASSERT because an ASSERT can only be used in a function returning void; a
    // failed read is reported and the empty proof returned.
    EXPECT_TRUE(read) << file << ": error " << errorCode;
    return proof;
}

std::optional<FileIdentity> IdentityAt(const fs::path& file)
{
    FileIdentity identity;
    int errorCode = 0;
    // A failure gives nullopt, so a test can compare an identity at a path with a proof directly,
    // optional against optional.
    if (!FileIdentityAt(file.string(), identity, errorCode))
        return std::nullopt;
    return identity;
}

void OverwriteFirstByte(const fs::path& file, char byte)
{
    // Opening for both input and output leaves the file untruncated: only its first byte changes
    // and its size stays the same.
    std::fstream stream(file.string(), std::ios::in | std::ios::out | std::ios::binary);
    stream.put(byte);
}

// A thread blocked in its open of a pipe for writing, as a writer waiting for a reader is: the
// first open of the pipe for reading releases it.
class WaitingWriter
{
public:
    // Members are built in declaration order, so fifo, task and opened exist before the thread
    // starts and runs Open.
    explicit WaitingWriter(fs::path pipe) : fifo(std::move(pipe)), thread([this] { Open(); }) {}
    // Release wakes the writer and joins it; destroying a thread that is still joinable would end
    // the program.
    ~WaitingWriter() { Release(); }

    WaitingWriter(const WaitingWriter&) = delete;
    WaitingWriter& operator=(const WaitingWriter&) = delete;

    // Whether the writer still sleeps in its open. A reader's open wakes it before that open
    // returns, and a woken thread no longer reads as sleeping even before it runs again.
    bool InOpen() const
    {
        const pid_t id = task.load();
        // Before Open has recorded its id, or once its open has returned, the writer is not in its
        // open.
        if (id == 0 || opened.load())
            return false;
        // In stat the state letter follows the last ')', as the command name in parentheses may
        // itself hold one; 'S' is an interruptible sleep. The first number in syscall is the call
        // the thread is blocked in, compared here with openat.
        const std::string folder = "/proc/self/task/" + std::to_string(id) + "/";
        const std::string stat = ReadFile(folder + "stat");
        const std::size_t name = stat.rfind(')');
        std::istringstream call(ReadFile(folder + "syscall"));
        long number = -1;
        call >> number;
        return name != std::string::npos && stat.compare(name, 3, ") S") == 0 &&
               number == SYS_openat;
    }

    // Waits until the writer sleeps in its open; false after a long wait.
    bool WaitUntilInOpen() const
    {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!InOpen())
        {
            // Once opened is set the writer cannot sleep in its open again, so waiting on is
            // pointless; 60 seconds bound the wait on a slow machine.
            if (opened.load() || std::chrono::steady_clock::now() > giveUp)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // Opens the pipe for reading, and keeps it open until the writer's open has returned.
    void Release()
    {
        if (!thread.joinable())
            return;
        // O_NONBLOCK lets this open for reading return at once instead of waiting for a writer.
        const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        thread.join();
        if (reader >= 0)
            close(reader);
    }

private:
    void Open()
    {
        // Recorded before the open, so InOpen can find this thread under /proc/self/task.
        task.store(static_cast<pid_t>(syscall(SYS_gettid)));
        const int writer = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        // Set once the open has returned, whether it succeeded or failed.
        opened.store(true);
        if (writer >= 0)
            close(writer);
    }

    const fs::path fifo;
    std::atomic<pid_t> task{0};
    std::atomic<bool> opened{false};
    std::thread thread;
};

} // namespace

TEST(FileIdentityTest, AProvenFileKeepsItsIdentityUntilItChanges)
{
    TemporaryFolder temporary;
    const fs::path file = temporary.Path() / "setup.exe";
    const std::string bytes(10000, 'a');
    struct Case
    {
        const char* what;
        std::function<void()> change;
        bool same;
    };
    // same tells whether the identity at the path must still equal the proof after the change: a
    // new file with the same bytes counts as changed, and so do new times or permissions alone.
    const Case cases[] = {
        {"left alone", [] {}, true},
        {"read again", [&file] { ReadFile(file); }, true},
        {"one byte written in place, right away", [&file] { OverwriteFirstByte(file, 'b'); },
         false},
        {"the same bytes in a new file put in its place",
         [&]
         {
             const fs::path replacement = temporary.Path() / "replacement";
             WriteFile(replacement, bytes);
             fs::rename(replacement, file);
         },
         false},
        {"its times touched", [&file] { utimes(file.c_str(), nullptr); }, false},
        {"its permissions changed", [&file] { chmod(file.c_str(), 0700); }, false},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.what);
        // Written again for each case, as the previous case may have changed or replaced the file.
        WriteFile(file, bytes);
        std::string content;
        const std::optional<FileIdentity> proof = Proof(file, &content);
        ASSERT_TRUE(proof.has_value());
        EXPECT_EQ(content, bytes);
        EXPECT_EQ(proof->size, bytes.size());
        // Right after the read, before any change, the identity at the path equals the proof.
        EXPECT_EQ(IdentityAt(file), proof);
        test.change();
        EXPECT_EQ(IdentityAt(file) == proof, test.same);
    }
}

TEST(FileIdentityTest, AFileChangedWhileItIsReadIsNotProven)
{
    TemporaryFolder temporary;
    const fs::path file = temporary.Path() / "setup.exe";
    WriteFile(file, std::string(20000, 'a'));
    // With the first byte overwritten during the read, that read yields no proof; a later read of
    // the changed file is proven again.
    EXPECT_FALSE(Proof(file, nullptr, [&file] { OverwriteFirstByte(file, 'b'); }).has_value());
    EXPECT_TRUE(Proof(file).has_value());
}

TEST(FileIdentityTest, WhatIsNoRegularFileHasNoIdentityAndIsNotRead)
{
    TemporaryFolder temporary;
    const fs::path fifo = temporary.Path() / "pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case
    {
        fs::path path;
        int error;
    };
    // A pipe without a writer would block a reader for ever.
    const Case cases[] = {
        {temporary.Path() / "missing", ENOENT},
        {temporary.Path(), EISDIR},
        {fifo, EINVAL},
        {"/dev/null", EINVAL},
        {"", ENOENT},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.path.string());
        FileIdentity identity;
        int errorCode = 0;
        EXPECT_FALSE(FileIdentityAt(test.path.string(), identity, errorCode));
        EXPECT_EQ(errorCode, test.error);

        // Starts filled, so the test sees that a failed read leaves no proof behind.
        std::optional<FileIdentity> proof = FileIdentity{};
        bool consumed = false;
        errorCode = 0;
        // consumed must stay false: nothing reaches the callback before the file is found to be
        // regular.
        EXPECT_FALSE(ReadWholeFile(
            test.path.string(), 4096, [&consumed](const char*, std::size_t) { consumed = true; },
            &proof, errorCode));
        EXPECT_EQ(errorCode, test.error);
        EXPECT_FALSE(consumed);
        EXPECT_FALSE(proof.has_value());
    }
}

// The limit holds for what the file yields, not for the size it gave: a file under /proc says 0
// bytes and yields more.
TEST(FileIdentityTest, ReadFileUpToRefusesAFileThatYieldsMoreThanItsLimit)
{
    TemporaryFolder temporary;
    WriteFile(temporary.Path() / "sixteen", std::string(16, 's'));
    WriteFile(temporary.Path() / "seventeen", std::string(17, 's'));
    std::ifstream stream("/proc/self/cmdline");
    const std::string cmdline((std::istreambuf_iterator<char>(stream)), {});
    // Checks the premise: stat reports 0 bytes while the read yields more than 16, so the cases
    // with a limit of 16 really exceed it.
    ASSERT_EQ(fs::file_size("/proc/self/cmdline"), 0u);
    ASSERT_GT(cmdline.size(), 16u);
    struct Case
    {
        fs::path path;
        std::size_t limit;
        bool read;
    };
    const Case cases[] = {
        {temporary.Path() / "sixteen", 16, true},
        {temporary.Path() / "seventeen", 16, false},
        {"/proc/self/cmdline", 16, false},
        {"/proc/self/cmdline", cmdline.size() - 1, false},
        {"/proc/self/cmdline", cmdline.size(), true},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.path.string() + " within " + std::to_string(test.limit));
        // Preset, so a refused read can be seen to leave content unchanged.
        std::string content = "untouched";
        int errorCode = 0;
        EXPECT_EQ(ReadFileUpTo(test.path.string(), test.limit, content, errorCode), test.read);
        if (test.read)
        {
            // Each case that reads has content exactly as long as its limit: 16 for sixteen,
            // cmdline.size() for /proc/self/cmdline.
            EXPECT_EQ(content.size(), test.limit);
        }
        else
        {
            EXPECT_EQ(errorCode, EFBIG);
            EXPECT_EQ(content, "untouched");
        }
    }
}

TEST(FileIdentityTest, TheReadersLeaveAPipeUnopened)
{
    TemporaryFolder temporary;
    const fs::path fifo = temporary.Path() / "setup.exe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case
    {
        const char* reader;
        std::function<bool(int& errorCode)> read;
        int error; // 0: the reader tells none
    };
    const Case cases[] = {
        {"OpenRegularFile",
         [&fifo](int& errorCode)
         {
             FileHandle file;
             // A call that fails yet leaves the handle open also counts as having opened the file.
             return OpenRegularFile(fifo.string(), file, errorCode) || file.IsOpen();
         },
         EINVAL},
        {"ReadWholeFile",
         [&fifo](int& errorCode)
         {
             return ReadWholeFile(
                 fifo.string(), 4096, [](const char*, std::size_t) {}, nullptr, errorCode);
         },
         EINVAL},
        {"ReadFileUpTo",
         [&fifo](int& errorCode)
         {
             std::string content;
             return ReadFileUpTo(fifo.string(), 4096, content, errorCode);
         },
         EINVAL},
        {"FileIdentityAt",
         [&fifo](int& errorCode)
         {
             FileIdentity identity;
             return FileIdentityAt(fifo.string(), identity, errorCode);
         },
         EINVAL},
        {"ReadFileVersionResource",
         [&fifo](int&)
         {
             std::uint32_t ms = 0;
             std::uint32_t ls = 0;
             // This reader gives no error code, hence 0 expected.
             return ReadFileVersionResource(fifo.string(), ms, ls);
         },
         0},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.reader);
        // A fresh writer for each case, as the previous case's Release let its writer through.
        WaitingWriter writer(fifo);
        // Without the writer asleep first, finding it asleep after the call would prove nothing.
        ASSERT_TRUE(writer.WaitUntilInOpen());
        int errorCode = 0;
        EXPECT_FALSE(test.read(errorCode));
        EXPECT_EQ(errorCode, test.error);
        // Still asleep: the reader never opened the pipe, which would have woken it.
        EXPECT_TRUE(writer.InOpen());
        writer.Release();
        // After Release the writer's open has returned, which shows that InOpen sees the change.
        EXPECT_FALSE(writer.InOpen());
    }
}

TEST(FileIdentityTest, APipeExchangedForTheFileIsNeverOpened)
{
    TemporaryFolder temporary;
    const fs::path file = temporary.Path() / "setup.exe";
    const fs::path fifo = temporary.Path() / "pipe";
    WriteFile(file, "MZ");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The writer waits on the pipe itself wherever it is moved: any open of it for reading
    // lets the writer go.
    const FileHandle pipe(open(fifo.c_str(), O_PATH | O_CLOEXEC));
    ASSERT_TRUE(pipe.IsOpen());
    // The writer opens through the O_PATH descriptor's /proc link, so it waits on the pipe itself,
    // whichever name it has at that moment.
    WaitingWriter writer("/proc/self/fd/" + std::to_string(pipe.Native()));
    ASSERT_TRUE(writer.WaitUntilInOpen());

    std::atomic<bool> stop{false};
    // Swaps the two names atomically over and over, so at any moment setup.exe names either the
    // regular file or the pipe.
    std::thread exchange(
        [&]
        {
            while (!stop.load())
                syscall(SYS_renameat2, AT_FDCWD, file.c_str(), AT_FDCWD, fifo.c_str(),
                        RENAME_EXCHANGE);
        });
    // opened counts regular files opened with an identity, refused counts EINVAL with no handle
    // left open, and otherwise counts anything else, which must stay at 0.
    int opened = 0;
    int refused = 0;
    int otherwise = 0;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Runs at least 20000 calls, and on until both outcomes have been seen, but for no more than
    // 10 seconds in all.
    for (int call = 0; call < 20000 || opened == 0 || refused == 0; ++call)
    {
        if (std::chrono::steady_clock::now() > giveUp)
            break;
        FileHandle handle;
        int errorCode = 0;
        FileIdentity identity;
        if (OpenRegularFile(file.string(), handle, errorCode))
            ++(FileIdentityOf(handle, identity, errorCode) ? opened : otherwise);
        else
            ++(errorCode == EINVAL && !handle.IsOpen() ? refused : otherwise);
    }
    stop.store(true);
    exchange.join();
    EXPECT_GT(opened, 0);
    EXPECT_GT(refused, 0);
    EXPECT_EQ(otherwise, 0);
    // The writer still asleep shows that no call opened the pipe, even while the name pointed at
    // it.
    EXPECT_TRUE(writer.InOpen());
}
