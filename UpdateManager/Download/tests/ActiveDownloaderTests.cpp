/*
 * Tests ActiveDownloader, created by name, as a worker that runs sent jobs in order on one thread
 * of its own. Each test sends jobs and then resets the pointer, and the assertions rely on that
 * reset waiting until every job queued before it has run. Journal records what each job did and
 * which thread it ran on, under a mutex, since jobs and the test thread both touch it. Promises
 * hold a job mid-run so a test can look while it blocks. LogCapture lets the log's Start, job and
 * Exit lines be ordered by their positions in the output.
 */
#include "Common/Log.h"
#include "TestSupport/LogCapture.h"
#include "UpdateManager/Download/ActiveDownloader.h"

#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using Velmora::Testing::LogCapture;
using Velmora::UpdateManager::ActiveDownloader;

namespace
{

// What the jobs did, in the order they did it, and on which threads.
class Journal
{
public:
    // The entry and the thread id are pushed under the same lock, so index i of both vectors
    // always describes the same call.
    void Add(const std::string& entry)
    {
        std::lock_guard<std::mutex> lock(mutex);
        entries.push_back(entry);
        threads.push_back(std::this_thread::get_id());
    }

    std::vector<std::string> Entries() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return entries;
    }

    std::vector<std::thread::id> Threads() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return threads;
    }

private:
    mutable std::mutex mutex;
    std::vector<std::string> entries;
    std::vector<std::thread::id> threads;
};

// When text is missing, the expectation fails and npos comes back. npos is larger than any
// position, so ordering checks that use it cannot pass by chance.
std::size_t PositionOf(const std::string& output, const std::string& text)
{
    const std::size_t at = output.find(text);
    EXPECT_NE(at, std::string::npos) << "missing: " << text;
    return at;
}

} // namespace

TEST(ActiveDownloaderTest, RunsJobsOneAtATimeInOrderOnItsOwnThread)
{
    constexpr int Jobs = 50;
    Journal journal;
    auto downloader = ActiveDownloader::Create("Alpha");
    for (int job = 0; job < Jobs; ++job)
        downloader->Send(
            [&journal, job]
            {
                journal.Add("start " + std::to_string(job));
                // The yield invites another thread to run between start and end. If two jobs
                // overlapped, an entry of one would fall between the start and end of another, and
                // the list would differ from expected.
                std::this_thread::yield();
                journal.Add("end " + std::to_string(job));
            });
    // Destroying the downloader is what waits for the jobs, so the journal is complete when it is
    // read below.
    downloader.reset();

    std::vector<std::string> expected;
    for (int job = 0; job < Jobs; ++job)
    {
        expected.push_back("start " + std::to_string(job));
        expected.push_back("end " + std::to_string(job));
    }
    EXPECT_EQ(journal.Entries(), expected);
    const std::vector<std::thread::id> threads = journal.Threads();
    ASSERT_FALSE(threads.empty());
    // The first id is not the test thread's, and the loop then requires every job's id to equal
    // it: one worker thread, not the caller's.
    EXPECT_NE(threads.front(), std::this_thread::get_id());
    for (const std::thread::id thread : threads)
        EXPECT_EQ(thread, threads.front());
}

TEST(ActiveDownloaderTest, ALaterJobWaitsForTheRunningOneAndEmptyJobsAreSkipped)
{
    Journal journal;
    std::promise<void> firstStarted;
    std::promise<void> releaseFirst;
    auto downloader = ActiveDownloader::Create("Alpha");
    downloader->Send(
        [&]
        {
            journal.Add("first");
            firstStarted.set_value();
            releaseFirst.get_future().wait();
            journal.Add("first done");
        });
    // Waiting for firstStarted makes sure the next two sends happen while the first job is blocked
    // on releaseFirst.
    firstStarted.get_future().wait();
    // A default-constructed, empty Job. The expected entries below show it is passed over without
    // stopping the worker.
    downloader->Send(ActiveDownloader::Job());
    downloader->Send([&] { journal.Add("second"); });

    // The first job is held, so nothing after it can have started.
    EXPECT_EQ(journal.Entries(), std::vector<std::string>{"first"});
    releaseFirst.set_value();
    downloader.reset();
    EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"first", "first done", "second"}));
}

TEST(ActiveDownloaderTest, DestructionWaitsForTheRunningJobAndEveryJobQueuedBeforeIt)
{
    LogCapture log("download=0");
    Journal journal;
    std::promise<void> firstStarted;
    std::promise<void> releaseFirst;
    auto downloader = ActiveDownloader::Create("Alpha");
    downloader->Send(
        [&]
        {
            firstStarted.set_value();
            releaseFirst.get_future().wait();
            CSingleton<CLog>::GetInstance()->Debug("download", "job first");
            journal.Add("first");
        });
    for (const char* name : {"second", "third"})
        downloader->Send(
            [&journal, name]
            {
                CSingleton<CLog>::GetInstance()->Debug("download", "job ", name);
                journal.Add(name);
            });
    firstStarted.get_future().wait();

    std::atomic<bool> destroyed{false};
    // reset blocks while the first job waits on releaseFirst, so it runs on its own thread,
    // leaving this thread free to release the job.
    std::thread destroyer(
        [&]
        {
            downloader.reset();
            destroyed = true;
        });
    // The first job cannot have finished yet, so a destruction that did not wait would show up as
    // true here.
    EXPECT_FALSE(destroyed.load());
    releaseFirst.set_value();
    destroyer.join();

    EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"first", "second", "third"}));
    const std::string output = log.Finish();
    const std::size_t start = PositionOf(output, "ActiveDownloader Start ThreadAlpha\n");
    const std::size_t first = PositionOf(output, "job first\n");
    const std::size_t third = PositionOf(output, "job third\n");
    const std::size_t exit = PositionOf(output, "ActiveDownloader Exit ThreadAlpha\n");
    // Start precedes the first job and Exit follows the third, so the worker logs its exit only
    // after running everything queued before destruction.
    EXPECT_LT(start, first);
    EXPECT_LT(first, third);
    EXPECT_LT(third, exit);
    EXPECT_NE(output.find("| download        | debug  | ActiveDownloader Exit ThreadAlpha"),
              std::string::npos);
}

TEST(ActiveDownloaderTest, AnIdleWorkerLogsItsStartAndExitAndStops)
{
    LogCapture log("download=0");
    // No job is sent, yet the worker still logs Start and Exit, and reset returns.
    ActiveDownloader::Create("Alpha").reset();
    const std::string output = log.Finish();
    EXPECT_LT(
        PositionOf(output, "| download        | debug  | ActiveDownloader Start ThreadAlpha\n"),
        PositionOf(output, "| download        | debug  | ActiveDownloader Exit ThreadAlpha\n"));
}

TEST(ActiveDownloaderTest, AJobThatThrowsIsLoggedAndTheWorkerGoesOn)
{
    LogCapture log("download=0");
    Journal journal;
    auto downloader = ActiveDownloader::Create("Alpha");
    downloader->Send([] { throw std::runtime_error("disk on fire"); });
    // A thrown value that is not a std::exception is logged as unknown error, and the third job
    // still runs after both failures.
    downloader->Send([] { throw 42; });
    downloader->Send([&] { journal.Add("after"); });
    downloader.reset();

    EXPECT_EQ(journal.Entries(), std::vector<std::string>{"after"});
    const std::string output = log.Finish();
    EXPECT_NE(output.find("| download        | error  | ActiveDownloader job of Alpha failed: "
                          "disk on fire\n"),
              std::string::npos);
    EXPECT_NE(output.find("| error  | ActiveDownloader job of Alpha failed: unknown error\n"),
              std::string::npos);
}
