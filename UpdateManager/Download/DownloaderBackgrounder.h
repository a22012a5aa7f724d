#pragma once

// Download: the HTTP client, and the download driver that fetches an installer on the
// product's own worker thread, resuming a partial file and checking its size and MD5 digest.
// Hands the verified file (its digest, and the identity that proves it unchanged) to the
// manager, which records it in the ".confirm" file and passes it on to the install stage.
// The resources query reads its answers through the same client.

#include "Platform/Platform.h"
#include "UpdateManager/Download/ActiveDownloader.h"
#include "UpdateManager/Download/DownloaderState.h"
#include "UpdateManager/Download/HttpDownloadClient.h"

#include <atomic>
#include <boost/filesystem/path.hpp>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace Velmora::UpdateManager
{

// One product's download driver: runs download jobs on the product's worker thread,
// resumes a partial file, and verifies the result by size and MD5 digest. Its public
// operations belong to the owner's thread.
class DownloaderBackgrounder
{
public:
    struct Data
    {
        Data(std::string jobUrl, std::string jobPath, std::string jobChecksum, std::int64_t jobSize,
             std::int64_t jobResumeOffset)
            : url(std::move(jobUrl)), path(std::move(jobPath)), checksum(std::move(jobChecksum)),
              size(jobSize), resumeOffset(jobResumeOffset)
        {
        }

        std::string url;
        std::string path;
        std::string checksum; // expected MD5 in hexadecimal
        std::int64_t size;    // the release's size, 0 when unknown: bounds the answer's body
        std::int64_t resumeOffset;
    };

    explicit DownloaderBackgrounder(const std::string& name);
    ~DownloaderBackgrounder();

    DownloaderBackgrounder(const DownloaderBackgrounder&) = delete;
    DownloaderBackgrounder& operator=(const DownloaderBackgrounder&) = delete;

    // Queues a download job and returns at once. A job sent earlier that has not ended is
    // stopped: only the newest job's outcome is ever published.
    void Start(Data data);
    // Stops every job sent so far: a running one at once, its transfer cut also while it waits
    // for the server, a queued one as soon as the worker reaches it, without touching its file.
    // With wait, returns once all of them have ended. A queued job stopped this way, when no later
    // one follows, ends in Stopped.
    void Cancel(bool wait);

    DownloaderState GetState() const { return state.load(); }
    double GetProgress() const { return progress.load(); }
    // The digest computed by the last verification; read it after GetState() gave Verified.
    std::string GetChecksum() const { return checksum; }
    // The identity of the file that the last verification passed, when it proves that the
    // file is the one verified for as long as it stays the same; read it like the checksum.
    std::optional<Platform::FileIdentity> GetVerifiedFile() const { return verifiedFile; }
    bool IsFinished() const;

private:
    using JobNumber = std::uint64_t;

    void RunJob(JobNumber number, const std::shared_ptr<Data>& job);
    DownloaderState DownloadHttp(const std::shared_ptr<Data>& job);
    DownloaderState DownloadFtp(const std::shared_ptr<Data>& job);
    // Whether the job that runs now has been asked to stop.
    bool IsCancelled() const { return cancelledThrough.load() >= runningJob; }
    // Sets the state for the job that runs now, unless a later job has been sent.
    void Publish(DownloaderState value);
    void EndJob(DownloaderState final);
    // Moves the body into the file; Running when it is complete and ready to be verified.
    DownloaderState Transfer(Data& job, const std::string& uri,
                             const boost::filesystem::path& path);
    DownloaderState Verify(const Data& job, const boost::filesystem::path& path);
    static std::string BuildRequestUri(const Data& job);

    std::unique_ptr<ActiveDownloader> activeDownloader;
    std::atomic<double> progress{0.0};
    std::atomic<DownloaderState> state{DownloaderStateCode::Idle};
    HttpDownloadClient client;
    std::int64_t expectedTotal = 0;
    std::string checksum;
    std::optional<Platform::FileIdentity> verifiedFile;

    // Jobs are numbered from 1 as they are sent; the one worker runs and ends them in order.
    std::mutex jobsMutex; // guards the two numbers below and every store to state
    std::condition_variable jobEnded;
    JobNumber lastSent = 0;
    JobNumber lastEnded = 0;
    std::atomic<JobNumber> cancelledThrough{0}; // every job up to this number is to stop
    JobNumber runningJob = 0;                   // worker thread only
};

} // namespace Velmora::UpdateManager
