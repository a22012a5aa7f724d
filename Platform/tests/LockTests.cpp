/*
 * Tests TakeFolderLock and ProcessLock, which hold a lock file named FolderLockFileName in a
 * folder and record the owner string in it. Taker forks a child that tries to take the lock,
 * reports the LockAttempt through a pipe, then keeps whatever it got until it is killed. This lets
 * a test see what other processes meet while one holds the lock and after the holder dies. Other
 * tests check the file's mode and content, that a program spawned by the holder does not keep the
 * lock, and that failures report the system's error code.
 */
#include "Platform/Platform.h"
#include "TestSupport/ScopedEnvironment.h"
#include "TestSupport/TemporaryFolder.h"

#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace fs = boost::filesystem;
using namespace Velmora::Platform;
using Velmora::Testing::ReadFile;
using Velmora::Testing::ScopedUmask;
using Velmora::Testing::TemporaryFolder;
using Velmora::Testing::WriteFile;

namespace
{

// Discards the error code, for the tests that check only the attempt.
LockAttempt Take(const fs::path& folder, const std::string& owner, ProcessLock& lock)
{
    int errorCode = 0;
    return TakeFolderLock(folder.string(), owner, lock, errorCode);
}

// Another process that tries to take the lock, and holds it until it is killed when it got
// it. Its attempt is empty when it did not come back at once.
class Taker
{
public:
    Taker(const fs::path& folder, const std::string& owner)
    {
        int answer[2];
        // If pipe fails, pid stays -1, so Attempt() is empty and Kill does nothing.
        if (pipe(answer) != 0)
            return;
        pid = fork();
        if (pid == 0)
        {
            close(answer[0]);
            ProcessLock lock;
            // The attempt travels as one char and the parent casts it back, so LockAttempt values
            // must fit in a char.
            const char attempt = static_cast<char>(Take(folder, owner, lock));
            if (write(answer[1], &attempt, 1) != 1)
                _exit(1);
            // The child never returns into the test framework: it pauses until SIGKILL and keeps
            // any lock it took.
            for (;;)
                pause();
        }
        // Closing the parent's write end lets poll see end of file at once if the child dies
        // without writing.
        close(answer[1]);
        pollfd ready = {answer[0], POLLIN, 0};
        char attempt = 0;
        // Waits up to 5 s for the byte; a take that blocks leaves result empty, which is how a
        // waiting attempt shows.
        if (pid > 0 && poll(&ready, 1, 5'000) == 1 && read(answer[0], &attempt, 1) == 1)
            result = static_cast<LockAttempt>(attempt);
        close(answer[0]);
    }

    ~Taker() { Kill(); }

    Taker(const Taker&) = delete;
    Taker& operator=(const Taker&) = delete;

    std::optional<LockAttempt> Attempt() const { return result; }

    // SIGKILL: the holder gets no chance to let go itself.
    void Kill()
    {
        if (pid <= 0)
            return;
        kill(pid, SIGKILL);
        // Reaps the child before returning, so a take right after Kill meets the lock as the
        // child's death left it.
        waitpid(pid, nullptr, 0);
        // Resetting pid makes a second Kill, such as the destructor's after an explicit call, do
        // nothing.
        pid = -1;
    }

private:
    pid_t pid = -1;
    std::optional<LockAttempt> result;
};

class LockTest : public ::testing::Test
{
protected:
    fs::path LockFile() const { return folder.Path() / FolderLockFileName; }

    TemporaryFolder folder;
};

TEST_F(LockTest, TheLockIsAFileInTheFolderForThisUserAloneThatRecordsItsOwner)
{
    // An earlier holder's longer record, which the new one replaces.
    WriteFile(LockFile(), "an earlier product");
    fs::permissions(LockFile(), fs::owner_read | fs::owner_write);
    ProcessLock lock;
    ASSERT_EQ(Take(folder.Path(), "A", lock), LockAttempt::Taken);
    EXPECT_TRUE(lock.IsHeld());
    // Exactly "A" remains, so the take truncated the 18-byte earlier record instead of writing
    // over only its first byte.
    EXPECT_EQ(ReadFile(LockFile()), "A");

    // Assigning an empty ProcessLock lets go of the held one.
    lock = ProcessLock();
    fs::remove(LockFile());
    const ScopedUmask unmasked(0); // what the lock asks for, not what the mask leaves
    ASSERT_EQ(Take(folder.Path(), "A", lock), LockAttempt::Taken);
    struct stat status = {};
    ASSERT_EQ(lstat(LockFile().c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    // With umask 0, the 0600 mode is exactly what the lock asked for.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
}

TEST_F(LockTest, AnotherProcessHoldsItUntilItDiesAndSaysForWhom)
{
    // The symlink and the trailing "/." name the same folder another way, and the cases expect
    // them to meet the same lock.
    const fs::path link = folder.Path().string() + "-link";
    fs::create_directory_symlink(folder.Path(), link);
    TemporaryFolder otherFolder;
    {
        Taker holder(folder.Path(), "AB");
        ASSERT_EQ(holder.Attempt(), LockAttempt::Taken);
        struct Case
        {
            fs::path folder;
            std::string owner;
            LockAttempt attempt;
        };
        // Owners are compared whole: "A" and "ABC" share part of "AB" and are still another owner,
        // while a different folder has its own lock.
        const Case cases[] = {
            {folder.Path(), "AB", LockAttempt::HeldBySameOwner},
            {link, "AB", LockAttempt::HeldBySameOwner},
            {folder.Path().string() + "/.", "AB", LockAttempt::HeldBySameOwner},
            {folder.Path(), "A", LockAttempt::HeldByAnother},
            {folder.Path(), "ABC", LockAttempt::HeldByAnother},
            {folder.Path(), "B", LockAttempt::HeldByAnother},
            {otherFolder.Path(), "AB", LockAttempt::Taken},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.folder.string() + " for " + c.owner);
            const Taker second(c.folder, c.owner); // at once, without waiting
            EXPECT_EQ(second.Attempt(), c.attempt);
        }
        // Refused, they touched nothing.
        EXPECT_EQ(ReadFile(LockFile()), "AB");

        holder.Kill();
        ProcessLock lock;
        // After SIGKILL the lock can be taken even though the holder never let go itself.
        EXPECT_EQ(Take(folder.Path(), "A", lock), LockAttempt::Taken);
        EXPECT_TRUE(lock.IsHeld());
        {
            // Forked while this process holds it, so it shares the lock until it ends.
            const Taker forked(folder.Path(), "A");
            EXPECT_EQ(forked.Attempt(), LockAttempt::HeldBySameOwner);
        }
        lock = ProcessLock(); // let go
    }
    const Taker next(folder.Path(), "B");
    EXPECT_EQ(next.Attempt(), LockAttempt::Taken);
}

TEST_F(LockTest, AProgramStartedByTheHolderNeverKeepsIt)
{
    ProcessLock lock;
    ASSERT_EQ(Take(folder.Path(), "A", lock), LockAttempt::Taken);
    // A plain start, which hands on every descriptor that is not closed on exec.
    pid_t child = -1;
    char sleep[] = "sleep";
    char seconds[] = "30";
    char* arguments[] = {sleep, seconds, nullptr};
    ASSERT_EQ(posix_spawnp(&child, "sleep", nullptr, nullptr, arguments, environ), 0);
    // Let go while sleep still runs; the next take succeeding shows the spawned program holds
    // nothing that keeps the lock.
    lock = ProcessLock();
    const Taker taker(folder.Path(), "A");
    EXPECT_EQ(taker.Attempt(), LockAttempt::Taken);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

TEST_F(LockTest, WhatCannotHoldTheLockFailsWithTheSystemsError)
{
    const fs::path target = folder.Path() / "target";
    struct Case
    {
        const char* what;
        std::function<void()> prepare;
        fs::path folder;
        int errorCode;
    };
    // Both symlink cases fail with ELOOP, whether or not the link's target exists.
    const Case cases[] = {
        {"a missing folder", [] {}, folder.Path() / "missing", ENOENT},
        {"a file for a folder", [&] { WriteFile(target, "kept"); }, target, ENOTDIR},
        {"a folder for the file", [&] { fs::create_directory(LockFile()); }, folder.Path(), EISDIR},
        {"a link to a missing file", [&] { fs::create_symlink(target, LockFile()); }, folder.Path(),
         ELOOP},
        {"a link to a file",
         [&]
         {
             WriteFile(target, "kept");
             fs::create_symlink(target, LockFile());
         },
         folder.Path(), ELOOP},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // remove_all, because one case leaves a directory where the lock file goes.
        fs::remove_all(LockFile());
        fs::remove(target);
        c.prepare();
        const bool targetThere = fs::exists(target);
        ProcessLock lock;
        int errorCode = 0;
        EXPECT_EQ(TakeFolderLock(c.folder.string(), "A", lock, errorCode), LockAttempt::Failed);
        EXPECT_EQ(errorCode, c.errorCode);
        EXPECT_FALSE(lock.IsHeld());
        // The target keeps its existence and content, so no refused take wrote through the link.
        EXPECT_EQ(fs::exists(target), targetThere);
        if (targetThere)
        {
            EXPECT_EQ(ReadFile(target), "kept");
        }
    }
}

// The record of the owner is part of the lock: without it a refused process could not tell its
// user what it met.
TEST(FullFolderLockTest, ALockWhoseOwnerCannotBeRecordedIsNotTaken)
{
    Velmora::Testing::FullFileSystem full(64 * 1024);
    if (!full.Works())
        GTEST_SKIP() << "cannot mount a small file system here";
    std::string filler(4096, 'f');
    std::FILE* file = std::fopen((full.Path() / "filler").c_str(), "w");
    ASSERT_NE(file, nullptr);
    // Writes 4096-byte chunks until a write or flush fails, leaving no room for the owner record.
    while (std::fwrite(filler.data(), 1, filler.size(), file) == filler.size() &&
           std::fflush(file) == 0)
    {
    }
    std::fclose(file);
    ProcessLock lock;
    int errorCode = 0;
    EXPECT_EQ(TakeFolderLock(full.Path().string(), "A", lock, errorCode), LockAttempt::Failed);
    // The take fails with ENOSPC and leaves nothing held, instead of succeeding without a record.
    EXPECT_EQ(errorCode, ENOSPC);
    EXPECT_FALSE(lock.IsHeld());
}

} // namespace
