#include "Platform/Platform.h"
#include "TestSupport/ScopedEnvironment.h"
#include "TestSupport/TemporaryFolder.h"

#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace fs = boost::filesystem;
using namespace Velmora::Platform;
using Velmora::Testing::ScopedEnvironment;
using Velmora::Testing::TemporaryFolder;

namespace
{

const std::string Name = "0123456789abcdef0123456789abcdef";

LockAttempt Take(const std::string& name, ProcessLock& lock)
{
    std::string place;
    int errorCode = 0;
    return TakeProcessLock(name, lock, place, errorCode);
}

// Another process that takes the lock and holds it until it is killed.
class Holder
{
public:
    explicit Holder(const std::string& name)
    {
        int ready[2];
        if (pipe(ready) != 0)
            return;
        pid = fork();
        if (pid == 0)
        {
            close(ready[0]);
            ProcessLock lock;
            const char taken = Take(name, lock) == LockAttempt::Taken ? 'y' : 'n';
            if (write(ready[1], &taken, 1) != 1)
                _exit(1);
            for (;;)
                pause();
        }
        close(ready[1]);
        char answer = 0;
        holds = pid > 0 && read(ready[0], &answer, 1) == 1 && answer == 'y';
        close(ready[0]);
    }

    ~Holder() { Kill(); }

    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    bool Holds() const { return holds; }

    // SIGKILL: the holder gets no chance to let go itself.
    void Kill()
    {
        if (pid <= 0)
            return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }

private:
    pid_t pid = -1;
    bool holds = false;
};

class LockTest : public ::testing::Test
{
protected:
    LockTest()
    {
        environment.Set("XDG_RUNTIME_DIR", runtime.Path().string());
        environment.Set("TMPDIR", temporary.Path().string());
    }

    fs::path LockFolder() const { return runtime.Path() / "updater"; }

    ScopedEnvironment environment;
    TemporaryFolder runtime;
    TemporaryFolder temporary;
};

TEST_F(LockTest, TheLockFileLivesInAFolderOfTheUsersOwn)
{
    const std::string user = "updater-" + std::to_string(geteuid());
    struct Case
    {
        std::optional<std::string> runtimeSetting; // empty: unset
        std::string temporarySetting;
        fs::path folder;
    };
    const Case cases[] = {
        {runtime.Path().string(), temporary.Path().string(), LockFolder()},
        {runtime.Path().string() + "/", temporary.Path().string(), LockFolder()},
        {std::nullopt, temporary.Path().string(), temporary.Path() / user},
        {"relative/run", temporary.Path().string() + "/", temporary.Path() / user},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.runtimeSetting.value_or("(unset)") + " " + c.temporarySetting);
        if (c.runtimeSetting)
            environment.Set("XDG_RUNTIME_DIR", *c.runtimeSetting);
        else
            environment.Clear("XDG_RUNTIME_DIR");
        environment.Set("TMPDIR", c.temporarySetting);
        ProcessLock lock;
        std::string place;
        int errorCode = 0;
        ASSERT_EQ(TakeProcessLock(Name, lock, place, errorCode), LockAttempt::Taken) << errorCode;
        EXPECT_TRUE(lock.IsHeld());
        EXPECT_EQ(place, (c.folder / (Name + ".lock")).string());
        EXPECT_TRUE(fs::is_regular_file(place));
        EXPECT_EQ(fs::status(c.folder).permissions(), fs::owner_all);
    }
}

TEST_F(LockTest, AnotherProcessHoldsItUntilItDies)
{
    Holder holder(Name);
    ASSERT_TRUE(holder.Holds());
    ProcessLock lock;
    std::string place;
    int errorCode = 0;
    EXPECT_EQ(TakeProcessLock(Name, lock, place, errorCode), LockAttempt::HeldByAnother);
    EXPECT_FALSE(lock.IsHeld());
    EXPECT_EQ(errorCode, 0);
    ProcessLock other;
    EXPECT_EQ(Take("fedcba9876543210fedcba9876543210", other), LockAttempt::Taken);

    holder.Kill();
    EXPECT_EQ(Take(Name, lock), LockAttempt::Taken);
    EXPECT_TRUE(lock.IsHeld());
    {
        // Forked while this process holds it, so it shares the lock until it ends.
        Holder refused(Name);
        EXPECT_FALSE(refused.Holds());
    }
    lock = ProcessLock(); // let go
    Holder next(Name);
    EXPECT_TRUE(next.Holds());
}

TEST_F(LockTest, AProgramStartedByTheHolderNeverKeepsIt)
{
    ProcessLock lock;
    ASSERT_EQ(Take(Name, lock), LockAttempt::Taken);
    // A plain start, which hands on every descriptor that is not closed on exec.
    pid_t child = -1;
    char sleep[] = "sleep";
    char seconds[] = "30";
    char* arguments[] = {sleep, seconds, nullptr};
    ASSERT_EQ(posix_spawnp(&child, "sleep", nullptr, nullptr, arguments, environ), 0);
    lock = ProcessLock();
    Holder holder(Name);
    EXPECT_TRUE(holder.Holds());
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

TEST_F(LockTest, AFolderThatIsNotTheUsersOwnIsNotUsed)
{
    const fs::path elsewhere = temporary.Path() / "elsewhere";
    fs::create_directory(elsewhere);
    fs::permissions(elsewhere, fs::owner_all);
    struct Case
    {
        const char* what;
        std::function<void()> prepare;
        int errorCode;
        std::string name = Name;
    };
    std::vector<Case> cases = {
        {"a link to a private folder",
         [&] { fs::create_directory_symlink(elsewhere, LockFolder()); }, ENOTDIR},
        {"a file", [&] { Velmora::Testing::WriteFile(LockFolder(), ""); }, ENOTDIR},
        {"open to the group",
         [&]
         {
             fs::create_directory(LockFolder());
             fs::permissions(LockFolder(), fs::owner_all | fs::group_read | fs::group_exe);
         },
         EACCES},
        {"open to others",
         [&]
         {
             fs::create_directory(LockFolder());
             fs::permissions(LockFolder(), fs::owner_all | fs::others_exe);
         },
         EACCES},
        {"a runtime folder that does not exist",
         [&] { environment.Set("XDG_RUNTIME_DIR", (runtime.Path() / "gone").string()); }, ENOENT},
        {"a name that is no file name", [] {}, EINVAL, "../" + Name},
    };
    if (geteuid() == 0) // else no folder of another user can be made
    {
        cases.push_back({"another user's",
                         [&]
                         {
                             fs::create_directory(LockFolder());
                             fs::permissions(LockFolder(), fs::owner_all);
                             ASSERT_EQ(chown(LockFolder().c_str(), 65534, 65534), 0);
                         },
                         EACCES});
    }
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        fs::remove_all(LockFolder());
        environment.Set("XDG_RUNTIME_DIR", runtime.Path().string());
        c.prepare();
        ProcessLock lock;
        std::string place;
        int errorCode = 0;
        EXPECT_EQ(TakeProcessLock(c.name, lock, place, errorCode), LockAttempt::Failed);
        EXPECT_EQ(errorCode, c.errorCode);
        EXPECT_FALSE(lock.IsHeld());
        EXPECT_EQ(
            place,
            (fs::path(std::getenv("XDG_RUNTIME_DIR")) / "updater" / (c.name + ".lock")).string());
        EXPECT_TRUE(fs::is_empty(elsewhere));
    }
}

} // namespace
