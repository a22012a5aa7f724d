#include "TestSupport/LogCapture.h"
#include "TestSupport/TemporaryFolder.h"
#include "TestSupport/TestInstaller.h"
#include "UpdateManager/Download/FileChecks.h"
#include "UpdateManager/Install/InstallThread.h"
#include "UpdateManager/Install/Installer.h"

#include <algorithm>
#include <array>
#include <boost/filesystem/operations.hpp>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fs = boost::filesystem;
using namespace Velmora::UpdateManager;
using Velmora::Testing::CopyTestInstaller;
using Velmora::Testing::LogCapture;
using Velmora::Testing::RecordedArguments;
using Velmora::Testing::TemporaryFolder;
using Velmora::Testing::TestInstallerFinished;
using Velmora::Testing::WriteFile;

namespace
{

// The digest of every copy of the test installer.
std::string ProgramDigest()
{
    return ComputeFileMd5(Velmora::Testing::TestInstallerProgram());
}

// An installer as the update manager hands it over: up to date in its versions, so that
// CheckState looks at no file, then in progress, with the release's digest.
Installer HandedOver(const fs::path& path, bool silent, const std::string& digest = ProgramDigest())
{
    Installer installer("http://example.test/setup.exe", path, 0, "1.0", "1.0");
    installer.SetSilent(silent);
    installer.SetExpectedDigest(digest);
    installer.SetState(ProductStatusCode::InstallInProgress);
    return installer;
}

// Takes back finished installers until count have come back; stops early after a long wait,
// so that a lost installer fails the test instead of hanging it.
std::vector<Installer*> TakeBack(std::size_t count,
                                 std::chrono::seconds patience = std::chrono::seconds(60))
{
    std::vector<Installer*> back;
    const auto giveUp = std::chrono::steady_clock::now() + patience;
    while (back.size() < count && std::chrono::steady_clock::now() < giveUp)
    {
        InstallThread* thread = InstallThread::GetInstance();
        if (thread->HasFinished())
            back.push_back(thread->PopFinished());
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return back;
}

// Waits until done() holds; false after a long wait.
bool WaitUntil(const std::function<bool()>& done)
{
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done())
    {
        if (std::chrono::steady_clock::now() > giveUp)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// As a plain number, so that a failure shows it.
long long MillisecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

// Waits until the thread begins a pause, seen no later than freshness after a look that found
// it not yet begun, so that nearly all of the pause lies ahead; false after a long wait.
bool WaitForAFreshPause(const InstallThread& thread, std::chrono::milliseconds freshness)
{
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Each time is taken before its count: a pause that the count leaves out begins after it.
    auto lookedBefore = std::chrono::steady_clock::now();
    std::size_t begunBefore = thread.PausesBegun();
    while (lookedBefore < giveUp)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const auto looked = std::chrono::steady_clock::now();
        const std::size_t begun = thread.PausesBegun();
        if (begun != begunBefore && looked - lookedBefore < freshness)
            return true;
        lookedBefore = looked;
        begunBefore = begun;
    }
    return false;
}

class InstallThreadTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        InstallThread::ReleaseInstance();
        InstallThread::SetPassPause(std::chrono::milliseconds(500));
    }

    TemporaryFolder temporary;
    const fs::path setup = temporary.Path() / "setup.exe";
};

} // namespace

TEST(InstallerRingTest, HoldsThirtyTwoEntriesInOrder)
{
    std::array<Installer, 40> installers;
    InstallerRing ring;
    EXPECT_TRUE(ring.IsEmpty());
    EXPECT_EQ(ring.Pop(), nullptr);
    // Twice round, so that the indexes wrap.
    for (int round = 0; round < 2; ++round)
    {
        for (std::size_t index = 0; index < 32; ++index)
        {
            EXPECT_TRUE(ring.HasRoom()) << index;
            EXPECT_TRUE(ring.Push(&installers[index])) << index;
        }
        EXPECT_FALSE(ring.HasRoom());
        EXPECT_FALSE(ring.Push(&installers[32]));
        for (std::size_t index = 0; index < 32; ++index)
            EXPECT_EQ(ring.Pop(), &installers[index]) << index;
        EXPECT_TRUE(ring.IsEmpty());
        EXPECT_EQ(ring.Pop(), nullptr);
        ring.Push(&installers[39]);
        EXPECT_FALSE(ring.IsEmpty());
        EXPECT_EQ(ring.Pop(), &installers[39]);
    }
}

TEST_F(InstallThreadTest, TheOutcomeSetsTheStatus)
{
    const fs::path folder = temporary.Path() / "folder.exe";
    fs::create_directory(folder);
    const fs::path script = temporary.Path() / "script.exe";
    WriteFile(script, "exit 0\n");
    const fs::path notRunnable = temporary.Path() / "plain.exe";
    CopyTestInstaller(notRunnable);
    fs::permissions(notRunnable, fs::perms::owner_read | fs::perms::owner_write);
    // Examining a name longer than the system allows fails.
    const fs::path tooLong = temporary.Path() / (std::string(300, 'x') + ".exe");

    const std::string other = "0123456789abcdef0123456789abcdef";
    const std::nullopt_t ofTheFile = std::nullopt;
    struct Case
    {
        const char* name;
        fs::path path;
        const char* control;               // nullptr: the path is prepared above
        std::optional<std::string> digest; // empty: the digest of the file at the path
        ProductStatus state;
        std::string logged;
    };
    const Case cases[] = {
        {"exit 0", setup, "", ofTheFile, ProductStatusCode::InstallComplete,
         "Open silent installer "},
        {"exit 1", setup, "exit 1", ofTheFile, ProductStatusCode::Error, "Open silent installer "},
        {"signal", setup, "signal 9", ofTheFile, ProductStatusCode::Error,
         "Open silent installer "},
        {"missing", temporary.Path() / "missing.exe", nullptr, ofTheFile,
         ProductStatusCode::UpdateNeeded, "missing.exe\" does not exist"},
        {"text without #!", script, nullptr, ofTheFile, ProductStatusCode::Error,
         "Open silent installer "},
        {"no execute bit", notRunnable, nullptr, ofTheFile, ProductStatusCode::InstallComplete,
         "Open silent installer "},
        {"status query fails", tooLong, nullptr, ofTheFile, ProductStatusCode::Error,
         "Failed to run installer: "},
        // Nothing runs that is not the release.
        {"another file", setup, "", other, ProductStatusCode::DownloadError,
         "Installer " + setup.string() + " does not match the release's checksum (" +
             ProgramDigest() + " while " + other + " is expected); it is not run"},
        {"no digest expected", setup, "", "", ProductStatusCode::DownloadError,
         " while none is expected); it is not run"},
        {"folder", folder, nullptr, other, ProductStatusCode::DownloadError,
         "does not match the release's checksum (unreadable while " + other + " is expected)"},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.name);
        if (test.control != nullptr)
            CopyTestInstaller(test.path, test.control);
        LogCapture log("install=0");
        Installer installer =
            HandedOver(test.path, true, test.digest.value_or(ComputeFileMd5(test.path)));
        installer.Run();
        EXPECT_EQ(installer.GetState(), test.state);
        EXPECT_EQ(installer.GetProgress(), -1.0);
        EXPECT_NE(log.Finish().find(test.logged), std::string::npos);
        if (test.state == ProductStatusCode::DownloadError)
        {
            EXPECT_TRUE(RecordedArguments(test.path).empty());
        }
    }
}

TEST_F(InstallThreadTest, TheInstallerReceivesItsPathAndTheSilentFlag)
{
    // A quote belongs to the file's name: setup.exe" is another file than setup.exe, which
    // fails when it runs.
    const fs::path quoted = temporary.Path() / "setup.exe\"";
    CopyTestInstaller(setup, "exit 3");
    CopyTestInstaller(quoted);
    struct Case
    {
        std::string path;
        bool silent;
        bool result;
        std::vector<std::string> arguments; // those that the file at path received
    };
    const Case cases[] = {
        {quoted.string(), false, true, {quoted.string()}},
        {quoted.string(), true, true, {quoted.string(), "/SILENT"}},
        // Taken as it stands: a relative path that names no file.
        {"\"" + setup.string() + "\"", true, false, {}},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.path + (test.silent ? " silent" : ""));
        EXPECT_EQ(OpenInstaller(test.path, test.silent), test.result);
        EXPECT_EQ(RecordedArguments(test.path), test.arguments);
        EXPECT_TRUE(RecordedArguments(setup).empty());
    }

    // Run starts the file at the installer's path, as it stands.
    Installer installer = HandedOver(quoted, true);
    installer.Run();
    EXPECT_EQ(installer.GetState(), ProductStatusCode::InstallComplete);
    EXPECT_TRUE(RecordedArguments(setup).empty());
}

// The system's reason goes to the log and to standard error alike.
TEST_F(InstallThreadTest, AnInstallerThatCannotStartSaysWhy)
{
    const fs::path notRunnable = temporary.Path() / "interpreter";
    WriteFile(notRunnable, "not a program\n");
    struct Case
    {
        const char* what;
        std::string content;
        std::string reason;
    };
    const Case cases[] = {
        {"its interpreter is missing", "#!" + (temporary.Path() / "missing").string() + "\n",
         "No such file or directory"},
        {"its interpreter cannot be run", "#!" + notRunnable.string() + "\n", "Permission denied"},
        {"no program", "exit 0\n", "Exec format error"},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.what);
        WriteFile(setup, test.content);
        const std::string line =
            "Cannot start installer \"" + setup.string() + "\": " + test.reason;
        LogCapture log("install=0");
        testing::internal::CaptureStderr();
        const bool ran = OpenInstaller(setup.string(), true);
        const std::string errors = testing::internal::GetCapturedStderr();
        const std::string logged = log.Finish(); // a failure shown before would be captured
        EXPECT_FALSE(ran);
        EXPECT_EQ(errors, line + "\n");
        EXPECT_NE(logged.find("| error  | " + line + "\n"), std::string::npos) << logged;
    }
}

TEST_F(InstallThreadTest, OnlyTheFileVerifiedAgainstTheExpectedDigestRunsWithoutBeingHashed)
{
    const std::string digest = ProgramDigest();
    const std::string other = "0123456789abcdef0123456789abcdef";
    struct Case
    {
        const char* what;
        std::function<void(Installer&, const std::optional<Velmora::Platform::FileIdentity>&)>
            record;
        bool hashed;
    };
    const Case cases[] = {
        {"verified against the expected digest",
         [&digest](Installer& installer, const auto& proof)
         { installer.SetVerifiedFile(proof, digest); },
         false},
        {"verified against another digest",
         [&other](Installer& installer, const auto& proof)
         { installer.SetVerifiedFile(proof, other); },
         true},
        {"nothing proven",
         [&digest](Installer& installer, const auto&)
         { installer.SetVerifiedFile(std::nullopt, digest); },
         true},
        {"verified, then given a new URL and path",
         [this, &digest](Installer& installer, const auto& proof)
         {
             installer.SetVerifiedFile(proof, digest);
             installer.SetUrlAndPath("http://example.test/v2/setup.exe", setup);
         },
         true},
    };
    const std::string hashedLine = "Checksum of installer " + setup.string() + ": '";
    const std::string provenLine = "Installer " + setup.string() +
                                   " is the file verified after its download; its checksum is "
                                   "not computed again";
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.what);
        CopyTestInstaller(setup);
        std::optional<Velmora::Platform::FileIdentity> proof;
        ASSERT_EQ(ComputeFileMd5(setup, proof), digest);
        ASSERT_TRUE(proof.has_value());
        Installer installer = HandedOver(setup, true, digest);
        test.record(installer, proof);
        // A copy carries what was recorded.
        Installer handedOver = installer;
        LogCapture log("install=0");
        handedOver.Run();
        EXPECT_EQ(handedOver.GetState(), ProductStatusCode::InstallComplete);
        const std::string output = log.Finish();
        EXPECT_EQ(Velmora::Testing::CountOf(output, hashedLine), test.hashed ? 1u : 0u);
        EXPECT_EQ(Velmora::Testing::CountOf(output, provenLine), test.hashed ? 0u : 1u);
    }
}

TEST_F(InstallThreadTest, HandedOverInstallersRunInOrderAndComeBack)
{
    LogCapture log("install=0");
    const fs::path first = temporary.Path() / "first.exe";
    const fs::path second = temporary.Path() / "second.exe";
    CopyTestInstaller(first);
    CopyTestInstaller(second, "exit 2");
    Installer firstInstaller = HandedOver(first, true);
    Installer secondInstaller = HandedOver(second, false);

    EXPECT_EQ(InstallThread::GetInstance()->PopFinished(), nullptr);
    InstallThread::Enqueue(nullptr);
    InstallThread::Enqueue(&firstInstaller);
    InstallThread::Enqueue(&secondInstaller);
    const std::vector<Installer*> back = TakeBack(2);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0], &firstInstaller);
    EXPECT_EQ(back[1], &secondInstaller);
    EXPECT_EQ(firstInstaller.GetState(), ProductStatusCode::InstallComplete);
    EXPECT_EQ(secondInstaller.GetState(), ProductStatusCode::Error);
    EXPECT_FALSE(InstallThread::GetInstance()->HasFinished());

    InstallThread::ReleaseInstance();
    const std::string output = log.Finish();
    EXPECT_EQ(Velmora::Testing::CountOf(output, "Start install thread"), 1u);
    const std::size_t firstRun = output.find("Run " + first.string());
    const std::size_t secondRun = output.find("Run " + second.string());
    ASSERT_NE(firstRun, std::string::npos);
    ASSERT_NE(secondRun, std::string::npos);
    EXPECT_LT(firstRun, secondRun);
}

TEST_F(InstallThreadTest, ReleasingWaitsForTheRunningInstallerAndRunsNoFurtherOne)
{
    const fs::path second = temporary.Path() / "second.exe";
    CopyTestInstaller(setup, "sleep 1000");
    CopyTestInstaller(second);
    Installer running = HandedOver(setup, true);
    Installer waiting = HandedOver(second, true);
    InstallThread::Enqueue(&running);
    InstallThread::Enqueue(&waiting);

    // Once the first installer has recorded its arguments it is running.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (RecordedArguments(setup).empty() && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_FALSE(RecordedArguments(setup).empty());

    InstallThread::ReleaseInstance();
    EXPECT_TRUE(TestInstallerFinished(setup));
    EXPECT_EQ(running.GetState(), ProductStatusCode::InstallComplete);
    EXPECT_TRUE(RecordedArguments(second).empty());
    EXPECT_EQ(waiting.GetState(), ProductStatusCode::InstallInProgress);
}

TEST_F(InstallThreadTest, ReleasingRightAfterCreationStopsTheThread)
{
    InstallThread::GetInstance();
    InstallThread::ReleaseInstance();
    // A new instance starts a new thread, which runs what is handed over.
    CopyTestInstaller(setup);
    Installer installer = HandedOver(setup, true);
    InstallThread::Enqueue(&installer);
    ASSERT_EQ(TakeBack(1).size(), 1u);
    EXPECT_EQ(installer.GetState(), ProductStatusCode::InstallComplete);
}

TEST_F(InstallThreadTest, AnInstallerHandedOverWakesTheSleepingThread)
{
    CopyTestInstaller(setup);
    Installer installer = HandedOver(setup, true);
    // Far longer than the test waits: only a wake can start the run in time.
    InstallThread::SetPassPause(std::chrono::hours(1));
    const InstallThread* thread = InstallThread::GetInstance();
    ASSERT_TRUE(WaitUntil([thread] { return thread->PausesBegun() >= 1; }));
    // The hour-long pause has begun, so this shortens only those after the run: were the
    // release not to wake the thread, it would wait out one of these, not an hour.
    InstallThread::SetPassPause(std::chrono::milliseconds(500));

    InstallThread::Enqueue(&installer);
    ASSERT_EQ(TakeBack(1, std::chrono::seconds(20)).size(), 1u);
    EXPECT_EQ(installer.GetState(), ProductStatusCode::InstallComplete);
}

TEST_F(InstallThreadTest, AnIdleThreadSleepsThroughEachPause)
{
    const InstallThread* thread = InstallThread::GetInstance();
    // Taken before the count, so that every pause the count leaves out begins after it.
    const auto start = std::chrono::steady_clock::now();
    const std::size_t begun = thread->PausesBegun();
    ASSERT_TRUE(WaitUntil([thread, begun] { return thread->PausesBegun() >= begun + 3; }));
    // Two whole pauses of 500 ms lie between the first and the third pause begun since start.
    // A loaded machine only lengthens them, so half of that holds anywhere, while a thread
    // that does not wait begins the three within microseconds.
    EXPECT_GE(MillisecondsSince(start), 500) << "three pauses began without a wait between them";
}

TEST_F(InstallThreadTest, ReleasingWakesTheSleepingThread)
{
    const InstallThread* thread = InstallThread::GetInstance();
    // Seen within 50 ms of its start, the 500 ms pause still has 450 ms to run.
    ASSERT_TRUE(WaitForAFreshPause(*thread, std::chrono::milliseconds(50)));

    const auto start = std::chrono::steady_clock::now();
    InstallThread::ReleaseInstance();
    // A woken thread ends at once; half the pause is a margin that only a release left to
    // wait out the pause can use up.
    EXPECT_LT(MillisecondsSince(start), 250) << "the release waited for the pause to end";
}

TEST_F(InstallThreadTest, InstallersThatEndWhileTheFinishedRingIsFullAllComeBackInOrder)
{
    // More than the finished ring holds; every third one fails, so that each comes back with
    // its own status.
    constexpr std::size_t Count = 40;
    std::vector<Installer> installers;
    installers.reserve(Count);
    for (std::size_t index = 0; index < Count; ++index)
    {
        const fs::path file = temporary.Path() / ("setup-" + std::to_string(index) + ".exe");
        CopyTestInstaller(file, index % 3 == 0 ? "exit 1" : "");
        installers.push_back(HandedOver(file, true));
    }

    // Handed over as fast as the pending ring takes them; nothing is taken back meanwhile.
    for (Installer& installer : installers)
        ASSERT_TRUE(WaitUntil([&installer] { return InstallThread::Enqueue(&installer); }));
    ASSERT_TRUE(WaitUntil(
        [&installers]
        {
            return std::none_of(
                installers.begin(), installers.end(),
                [](const Installer& installer)
                { return installer.GetState() == ProductStatusCode::InstallInProgress; });
        }));

    const std::vector<Installer*> back = TakeBack(Count, std::chrono::seconds(20));
    ASSERT_EQ(back.size(), Count);
    for (std::size_t index = 0; index < Count; ++index)
    {
        SCOPED_TRACE(index);
        EXPECT_EQ(back[index], &installers[index]);
        EXPECT_EQ(installers[index].GetState(),
                  index % 3 == 0 ? ProductStatusCode::Error : ProductStatusCode::InstallComplete);
    }
    EXPECT_FALSE(InstallThread::GetInstance()->HasFinished());
}
