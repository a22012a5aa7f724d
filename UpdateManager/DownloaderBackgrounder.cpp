/*
 * Runs one download job at a time on the worker that ActiveDownloader owns. Start queues a lambda
 * that calls DownloadHttp, or DownloadFtp for ftp URLs. DownloadHttp holds workerMutex for the
 * whole job, keeps or discards a partial file, and streams the body through HttpDownloadClient
 * into it. Between chunks it polls the commands queue for a stop request, then sets the state, via
 * Verify when the transfer completed. The owner reads the atomic state and progress, and Cancel
 * pushes a stop command and can wait by taking workerMutex.
 */
#include "UpdateManager/DownloaderBackgrounder.h"

#include "Common/Log.h"
#include "UpdateManager/FileChecks.h"

#include <Poco/URI.h>
#include <algorithm>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/operations.hpp>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace Velmora::UpdateManager
{
namespace
{
const std::string DefaultUriScheme = "http";
constexpr std::size_t FileBufferSize = 64 * 1024;

CLog& Log()
{
    return *CSingleton<CLog>::GetInstance();
}
} // namespace

DownloaderBackgrounder::DownloaderBackgrounder(const std::string& name)
    : activeDownloader(ActiveDownloader::Create(name))
{
}

DownloaderBackgrounder::~DownloaderBackgrounder()
{
    // Stopping first means that a running job ends early and has released the mutex before the
    // worker is torn down.
    Cancel(true);
    // Runs what is queued and joins the worker, so no job outlives the members below.
    activeDownloader.reset();
}

void DownloaderBackgrounder::Start(Data data)
{
    // The queued lambda shares ownership of the job, so the job stays alive after Start returns.
    auto job = std::make_shared<Data>(std::move(data));
    // Clearing the previous job's final state keeps IsFinished false until this job ends.
    state.store(DownloaderStateCode::Idle);
    if (boost::algorithm::istarts_with(job->url, "ftp"))
    {
        activeDownloader->Send([this, job] { DownloadFtp(job); });
        return;
    }
    if (!boost::algorithm::istarts_with(job->url, "http"))
        job->url = "http://" + job->url;
    activeDownloader->Send([this, job] { DownloadHttp(job); });
}

void DownloaderBackgrounder::Cancel(bool wait)
{
    // A command is pushed only while a job is Running, and the transfer loop is what pops it.
    if (state.load() == DownloaderStateCode::Running)
        commands.Push(1);
    if (wait)
    {
        // The running job holds the mutex until its very end.
        std::lock_guard<std::mutex> lock(workerMutex);
    }
}

bool DownloaderBackgrounder::IsFinished() const
{
    const DownloaderState current = state.load();
    // Stopped, Failed and Verified all count as finished.
    return current != DownloaderStateCode::Idle && current != DownloaderStateCode::Running;
}

// No FTP transfer is made; the state stays idle.
void DownloaderBackgrounder::DownloadFtp(const std::shared_ptr<Data>& /*job*/) {}

std::string DownloaderBackgrounder::BuildRequestUri(const Data& job)
{
    Poco::URI uri(job.url);
    if (uri.getScheme().empty())
        uri.setScheme(DefaultUriScheme);
    return uri.toString();
}

void DownloaderBackgrounder::DownloadHttp(const std::shared_ptr<Data>& job)
{
    // Held until the function returns; Cancel(true) waits on this lock.
    std::lock_guard<std::mutex> lock(workerMutex);
    const boost::filesystem::path path(job->path);
    // The URL is logged without its user info, so credentials in it stay out of the log.
    const std::string shownUrl = UrlWithoutUserInfo(job->url);
    Log().Info("download", "HttpDownload Start ", shownUrl, " -> ", path,
               " (expected size: ", job->size, ", checksum: ", job->checksum);
    try
    {
        const std::string uri = BuildRequestUri(*job);
        // Deleting or appending to a folder would lose what it holds.
        if (!HasPlainFileName(path) || boost::filesystem::is_directory(path))
            throw std::runtime_error("the installer path names a folder, not a file");
        // Running is set only after the path check, so a folder path goes straight to Failed.
        state.store(DownloaderStateCode::Running);

        const std::int64_t onDisk =
            boost::filesystem::exists(path)
                ? static_cast<std::int64_t>(boost::filesystem::file_size(path))
                : 0;
        // Only a partial file of exactly the resume offset is continued.
        if (job->resumeOffset != onDisk)
        {
            // Example: with a resume offset of 1000, a 1000-byte file is continued, while a
            // 900-byte file is deleted and downloaded again from 0.
            job->resumeOffset = 0;
            boost::filesystem::remove(path);
        }
        // Example: offset 1000 of an announced 4000 starts progress at 0.25; an unknown size
        // starts it at 0, and the value never exceeds 1.0.
        progress.store(
            job->size > 0 && job->resumeOffset >= 0
                ? std::min(static_cast<double>(job->resumeOffset) / static_cast<double>(job->size),
                           1.0)
                : 0.0);

        {
            // A larger stream buffer writes the 8192-byte chunks with fewer system calls.
            std::vector<char> fileBuffer(FileBufferSize);
            std::ofstream file;
            file.rdbuf()->pubsetbuf(fileBuffer.data(),
                                    static_cast<std::streamsize>(fileBuffer.size()));
            // Append mode makes the new bytes follow the part that was kept.
            file.open(job->path, std::ios::binary | std::ios::app);
            if (!file)
                throw std::runtime_error("cannot open the file for writing");
            client.SetResumeOffset(job->resumeOffset);
            client.SendRequest(uri);
            // Stored for Verify, which compares it with the file's final size.
            expectedTotal = client.GetTotalSize();
            if (client.IsOk())
            {
                progress.store(client.GetProgress());
                while (client.HasMore())
                {
                    // A chunk of zero bytes ends the transfer as Stopped, and the file is not
                    // verified.
                    if (client.ReadChunk(file) == 0)
                    {
                        state.store(DownloaderStateCode::Stopped);
                        break;
                    }
                    if (!file)
                        throw std::runtime_error("cannot write the file");
                    progress.store(client.GetProgress());
                    int command = 0;
                    // Any popped command stops the job, whatever its value.
                    if (commands.TryPop(command))
                    {
                        state.store(DownloaderStateCode::Stopped);
                        break;
                    }
                }
                if (client.GetStatus() == HttpDownloadStatus::FailedInBody)
                    state.store(DownloaderStateCode::Stopped);
                else if (client.GetStatus() == HttpDownloadStatus::FailedAtEnd)
                    state.store(DownloaderStateCode::Failed);
            }
            else
            {
                // No answer at all counts as Stopped; any other refusal counts as Failed.
                state.store(client.GetStatus() == HttpDownloadStatus::NoAnswer
                                ? DownloaderStateCode::Stopped
                                : DownloaderStateCode::Failed);
            }
            file.close(); // the last buffered bytes may still fail to reach the disk
            if (!file)
                throw std::runtime_error("cannot write the file");
        }
        Log().Info("download", "Download complete (", path, ")");
        // Only a transfer that is still Running gets verified; Stopped and Failed are kept.
        if (state.load() == DownloaderStateCode::Running)
            state.store(Verify(*job, path));
    }
    catch (const std::exception& error)
    {
        Log().Error("download", "Error while downloading ", shownUrl, " to ", path.string(), " : ",
                    error.what());
        // This also catches what the file system calls and Verify throw.
        state.store(DownloaderStateCode::Failed);
    }
    // A stop request that came too late for this job must not stop the next one.
    int late = 0;
    // At most one leftover command is drained.
    commands.TryPop(late);
}

DownloaderState DownloaderBackgrounder::Verify(const Data& job, const boost::filesystem::path& path)
{
    const std::string text = path.string();
    DownloaderState result = DownloaderStateCode::Verified;
    // A total of zero or less is only logged, and does not by itself fail the check.
    if (expectedTotal > 0)
    {
        // GetFileSize gives 0 for a file that cannot be examined, so such a file fails the size
        // check.
        const auto size = static_cast<std::int64_t>(GetFileSize(path));
        if (size != expectedTotal)
        {
            Log().Error("download", "The size of ", text, " is ", size, " while ", expectedTotal,
                        " is expected");
            result = DownloaderStateCode::Failed;
        }
    }
    else
    {
        Log().Error("download", "Invalid expected size for ", job.path, " (", expectedTotal, ")");
    }

    std::string computed;
    if (!job.checksum.empty())
    {
        // An empty digest from a failed read matches nothing in DigestsMatch, so a read failure
        // fails verification.
        computed = ComputeFileMd5(path);
        Log().Debug("download", "Checksum : '", computed, "'. Expected: '", job.checksum, "'");
        if (!DigestsMatch(computed, job.checksum))
        {
            Log().Error("download", "Bad checksum for ", text);
            result = DownloaderStateCode::Failed;
        }
    }
    else
    {
        // An installer that cannot be checked must not be run.
        Log().Error("download", "No expected checksum for ", text, ". Can't verify download.");
        result = DownloaderStateCode::Failed;
    }
    checksum = computed; // published by the state store that follows
    return result;
}

} // namespace Velmora::UpdateManager
