#include "UpdateManager/Download/DownloaderBackgrounder.h"

#include "Common/Log.h"
#include "UpdateManager/Download/FileChecks.h"

#include <Poco/Net/HTTPResponse.h>
#include <Poco/URI.h>
#include <algorithm>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/operations.hpp>
#include <fstream>
#include <ostream>
#include <stdexcept>
#include <streambuf>
#include <vector>

namespace Velmora::UpdateManager
{
namespace
{
constexpr std::size_t FileBlockSize = 256 * 1024;

// Gathers the chunks into large blocks on their way to the file: a file stream hands every
// write of 1 KiB or more straight to the system, one call per chunk.
class BlockFileBuffer : public std::streambuf
{
public:
    BlockFileBuffer() : block(FileBlockSize)
    {
        file.pubsetbuf(nullptr, 0);
        setp(block.data(), block.data() + block.size());
    }
    ~BlockFileBuffer() override { Close(); }

    BlockFileBuffer(const BlockFileBuffer&) = delete;
    BlockFileBuffer& operator=(const BlockFileBuffer&) = delete;

    bool Open(const std::string& path, std::ios::openmode mode)
    {
        if (file.open(path, mode | std::ios::out | std::ios::binary) == nullptr)
            return false;
        // Positions count from the start of the file, also for a file opened to append.
        return file.pubseekoff(0, std::ios::end, std::ios::out) != pos_type(off_type(-1));
    }

    // False when the last bytes could not be written or the file not closed.
    bool Close()
    {
        if (!file.is_open())
            return true;
        const bool written = WriteBlock();
        return file.close() != nullptr && written;
    }

protected:
    int_type overflow(int_type c) override
    {
        if (!WriteBlock())
            return traits_type::eof();
        if (!traits_type::eq_int_type(c, traits_type::eof()))
        {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }

    int sync() override { return WriteBlock() ? 0 : -1; }

    // Only the current position is asked for (tellp).
    pos_type seekoff(off_type offset, std::ios::seekdir direction,
                     std::ios::openmode which) override
    {
        if (offset != 0 || direction != std::ios::cur)
            return pos_type(off_type(-1));
        const pos_type at = file.pubseekoff(0, std::ios::cur, which);
        return at == pos_type(off_type(-1)) ? at : at + off_type(pptr() - pbase());
    }

private:
    bool WriteBlock()
    {
        const std::streamsize pending = pptr() - pbase();
        const bool written = pending == 0 || file.sputn(pbase(), pending) == pending;
        setp(block.data(), block.data() + block.size());
        return written;
    }

    std::vector<char> block;
    std::filebuf file;
};

CLog& Log()
{
    return *CSingleton<CLog>::GetInstance();
}

// Only the scheme counts: a host such as "ftpmirror.example" is no ftp URL.
bool IsFtpUrl(const std::string& url)
{
    return boost::algorithm::istarts_with(url, "ftp:");
}
} // namespace

DownloaderBackgrounder::DownloaderBackgrounder(const std::string& name)
    : activeDownloader(ActiveDownloader::Create(name))
{
    // Asked on the worker as a request connects, so a cancel that came just before counts.
    client.SetCancelCheck([this] { return IsCancelled(); });
}

DownloaderBackgrounder::~DownloaderBackgrounder()
{
    Cancel(true);
    // Joins the worker; what is still queued was cancelled above and ends at once.
    activeDownloader.reset();
}

void DownloaderBackgrounder::Start(Data data)
{
    auto job = std::make_shared<Data>(std::move(data));
    if (!IsFtpUrl(job->url) && !boost::algorithm::istarts_with(job->url, "http"))
        job->url = "http://" + job->url;
    JobNumber number = 0;
    {
        std::lock_guard<std::mutex> lock(jobsMutex);
        number = ++lastSent;
        cancelledThrough.store(number - 1);
        state.store(DownloaderStateCode::Idle);
    }
    activeDownloader->Send([this, number, job] { RunJob(number, job); });
}

void DownloaderBackgrounder::Cancel(bool wait)
{
    std::unique_lock<std::mutex> lock(jobsMutex);
    const JobNumber through = lastSent;
    cancelledThrough.store(through);
    lock.unlock();
    // Without waiting for the server: it may send nothing for as long as the timeout.
    client.CancelTransfer();
    Log().Debug("download", "Download jobs up to number ", through, " asked to stop");
    if (!wait)
        return;
    lock.lock();
    jobEnded.wait(lock, [this, through] { return lastEnded >= through; });
}

void DownloaderBackgrounder::RunJob(JobNumber number, const std::shared_ptr<Data>& job)
{
    runningJob = number;
    DownloaderState result = DownloaderStateCode::Stopped;
    try
    {
        // A job stopped before it began leaves its file as it is.
        if (!IsCancelled())
            result = IsFtpUrl(job->url) ? DownloadFtp(job) : DownloadHttp(job);
    }
    catch (...)
    {
        EndJob(DownloaderStateCode::Failed); // nobody waits for ever
        throw;
    }
    EndJob(result);
}

void DownloaderBackgrounder::Publish(DownloaderState value)
{
    std::lock_guard<std::mutex> lock(jobsMutex);
    if (runningJob == lastSent)
        state.store(value);
}

void DownloaderBackgrounder::EndJob(DownloaderState final)
{
    std::lock_guard<std::mutex> lock(jobsMutex);
    // Published once, at the very end: an owner that sees it may start the next job at once.
    if (runningJob == lastSent)
        state.store(final);
    lastEnded = runningJob;
    jobEnded.notify_all();
}

bool DownloaderBackgrounder::IsFinished() const
{
    const DownloaderState current = state.load();
    return current != DownloaderStateCode::Idle && current != DownloaderStateCode::Running;
}

// Nothing is fetched for ftp; the job ends at once, so that nobody waits for it.
DownloaderState DownloaderBackgrounder::DownloadFtp(const std::shared_ptr<Data>& job)
{
    Log().Error("download", "FTP downloads are not supported: ", UrlWithoutUserInfo(job->url));
    return DownloaderStateCode::Failed;
}

// The URL as written, which Start gave a scheme: a parser's text form would decode what the
// request must keep ("%2F" is not "/").
std::string DownloaderBackgrounder::BuildRequestUri(const Data& job)
{
    // Parsed only to throw for a URL that no request can be made of.
    static_cast<void>(Poco::URI(job.url));
    return job.url;
}

DownloaderState DownloaderBackgrounder::DownloadHttp(const std::shared_ptr<Data>& job)
{
    const boost::filesystem::path path(job->path);
    const std::string shownUrl = UrlWithoutUserInfo(job->url);
    Log().Info("download", "HttpDownload Start ", shownUrl, " -> ", path,
               " (expected size: ", job->size, ", checksum: ", job->checksum);
    DownloaderState result = DownloaderStateCode::Failed;
    try
    {
        const std::string uri = BuildRequestUri(*job);
        // Deleting or appending to a folder would lose what it holds.
        if (!HasPlainFileName(path) || boost::filesystem::is_directory(path))
            throw std::runtime_error("the installer path names a folder, not a file");
        Publish(DownloaderStateCode::Running);

        const std::int64_t onDisk =
            boost::filesystem::exists(path)
                ? static_cast<std::int64_t>(boost::filesystem::file_size(path))
                : 0;
        // Only a partial file of exactly the resume offset is continued.
        if (job->resumeOffset != onDisk)
        {
            job->resumeOffset = 0;
            boost::filesystem::remove(path);
        }
        progress.store(
            job->size > 0 && job->resumeOffset >= 0
                ? std::min(static_cast<double>(job->resumeOffset) / static_cast<double>(job->size),
                           1.0)
                : 0.0);

        result = Transfer(*job, uri, path);
        if (result == DownloaderStateCode::Running)
            result = Verify(*job, path);
    }
    catch (const std::exception& error)
    {
        Log().Error("download", "Error while downloading ", shownUrl, " to ", path.string(), " : ",
                    error.what());
        result = DownloaderStateCode::Failed;
    }
    return result;
}

DownloaderState DownloaderBackgrounder::Transfer(Data& job, const std::string& uri,
                                                 const boost::filesystem::path& path)
{
    BlockFileBuffer fileBuffer;
    std::ostream file(&fileBuffer);
    if (!fileBuffer.Open(job.path, std::ios::app))
        throw std::runtime_error("cannot open the file for writing");
    const auto startAgain = [&]
    {
        job.resumeOffset = 0;
        progress.store(0.0);
        fileBuffer.Close();
        if (!fileBuffer.Open(job.path, std::ios::trunc))
            throw std::runtime_error("cannot open the file for writing");
    };

    client.SetResumeOffset(job.resumeOffset);
    client.SendRequest(uri);
    const std::int64_t serverTotal = client.GetTotalSize();
    if (job.resumeOffset > 0 &&
        client.GetResponseCode() == Poco::Net::HTTPResponse::HTTP_REQUESTED_RANGE_NOT_SATISFIABLE &&
        client.GetStatus() == HttpDownloadStatus::Started && serverTotal < job.resumeOffset)
    {
        // The partial file is longer than the server's file: it can never be completed.
        Log().Warning("download", "The partial file ", path, " holds ", job.resumeOffset,
                      " bytes, more than the ", serverTotal,
                      " of the server's file: downloading it again");
        startAgain();
        client.SetResumeOffset(0);
        client.SendRequest(uri);
    }
    expectedTotal = client.GetTotalSize();
    // Without a length the release's size bounds the body, and the progress is measured by it.
    const bool unsized = expectedTotal < 0;

    DownloaderState result = DownloaderStateCode::Running;
    bool writeFailed = false;
    if (client.IsOk() && unsized && job.size <= 0)
    {
        // Nothing would bound what is written.
        Log().Error("download", "The server announces no length for ", path,
                    " and the release has no size");
        result = DownloaderStateCode::Failed;
    }
    else if (client.IsOk() && job.size > 0 && expectedTotal > job.size)
    {
        // A file longer than the release is not the release: none of it is written.
        Log().Error("download", "The server announces ", expectedTotal, " bytes for ", path,
                    " while the release has ", job.size);
        result = DownloaderStateCode::Failed;
    }
    else if (client.IsOk())
    {
        if (job.resumeOffset > 0 && client.GetResponseCode() == Poco::Net::HTTPResponse::HTTP_OK)
        {
            // The server ignored the range and sent the whole file; only an answer that is
            // read replaces the partial file.
            Log().Warning("download", "The server sent the whole file instead of the rest from ",
                          job.resumeOffset, ": writing ", path, " again from its start");
            startAgain();
        }
        if (!unsized)
            progress.store(client.GetProgress());
        while (client.HasMore())
        {
            if (client.ReadChunk(file) == 0)
            {
                result = DownloaderStateCode::Stopped;
                break;
            }
            if (!file)
            {
                writeFailed = true;
                break;
            }
            if (unsized && client.GetPosition() > job.size)
            {
                Log().Error("download", "The server sends more than the ", job.size,
                            " bytes of the release for ", path);
                result = DownloaderStateCode::Failed;
                break;
            }
            progress.store(unsized ? static_cast<double>(client.GetPosition()) /
                                         static_cast<double>(job.size)
                                   : client.GetProgress());
            if (IsCancelled())
            {
                result = DownloaderStateCode::Stopped;
                break;
            }
        }
        if (client.GetStatus() == HttpDownloadStatus::FailedInBody)
            result = DownloaderStateCode::Stopped;
        else if (client.GetStatus() == HttpDownloadStatus::FailedAtEnd)
            result = DownloaderStateCode::Failed;
        expectedTotal = client.GetTotalSize(); // known once the body is complete
    }
    else
    {
        result = client.GetStatus() == HttpDownloadStatus::NoAnswer ? DownloaderStateCode::Stopped
                                                                    : DownloaderStateCode::Failed;
    }
    const bool closed = fileBuffer.Close(); // the last block may still fail to reach the disk
    Log().Info("download", "Download complete (", path, ")");
    if (writeFailed || !file || !closed)
        throw std::runtime_error("cannot write the file");
    return result;
}

DownloaderState DownloaderBackgrounder::Verify(const Data& job, const boost::filesystem::path& path)
{
    const std::string text = path.string();
    DownloaderState result = DownloaderStateCode::Verified;
    if (expectedTotal > 0)
    {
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
    std::optional<Platform::FileIdentity> proof;
    if (!job.checksum.empty())
    {
        computed = ComputeFileMd5(path, proof);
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
    // Both published by the job's final state store.
    checksum = computed;
    verifiedFile = result == DownloaderStateCode::Verified ? proof : std::nullopt;
    return result;
}

} // namespace Velmora::UpdateManager
