#pragma once

#include "Platform/Platform.h"
#include "UpdateManager/ActiveDownloader.h"
#include "UpdateManager/DownloaderState.h"
#include "UpdateManager/HttpDownloadClient.h"
#include "UpdateManager/MessageQueue.h"

#include <atomic>
#include <boost/filesystem/path.hpp>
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
        std::int64_t size;    // announced size; only for the first progress value
        std::int64_t resumeOffset;
    };

    explicit DownloaderBackgrounder(const std::string& name);
    ~DownloaderBackgrounder();

    DownloaderBackgrounder(const DownloaderBackgrounder&) = delete;
    DownloaderBackgrounder& operator=(const DownloaderBackgrounder&) = delete;

    // Queues a download job and returns at once.
    void Start(Data data);
    // Asks a running job to stop; with wait, returns once no job runs.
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
    void DownloadHttp(const std::shared_ptr<Data>& job);
    void DownloadFtp(const std::shared_ptr<Data>& job);
    // Moves the body into the file; Running when it is complete and ready to be verified.
    DownloaderState Transfer(Data& job, const std::string& uri,
                             const boost::filesystem::path& path);
    DownloaderState Verify(const Data& job, const boost::filesystem::path& path);
    static std::string BuildRequestUri(const Data& job);

    std::unique_ptr<ActiveDownloader> activeDownloader;
    MessageQueue<int> commands;
    std::atomic<double> progress{0.0};
    std::atomic<DownloaderState> state{DownloaderStateCode::Idle};
    HttpDownloadClient client;
    std::int64_t expectedTotal = 0;
    std::string checksum;
    std::optional<Platform::FileIdentity> verifiedFile;
    std::mutex workerMutex;
};

} // namespace Velmora::UpdateManager
