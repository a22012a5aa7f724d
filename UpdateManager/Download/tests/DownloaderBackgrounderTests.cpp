#include "Common/Log.h"
#include "TestSupport/LogCapture.h"
#include "TestSupport/TemporaryFolder.h"
#include "TestSupport/TestHttpServer.h"
#include "UpdateManager/Download/DownloaderBackgrounder.h"
#include "UpdateManager/Download/FileChecks.h"

#include <Poco/MD5Engine.h>
#include <boost/algorithm/string/case_conv.hpp>
#include <boost/filesystem.hpp>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <thread>

using namespace Velmora::UpdateManager;
using Velmora::Testing::CountOf;
using Velmora::Testing::Fault;
using Velmora::Testing::Framing;
using Velmora::Testing::FullFileSystem;
using Velmora::Testing::LogCapture;
using Velmora::Testing::ReadFile;
using Velmora::Testing::ReadOnlyFolder;
using Velmora::Testing::RouteOptions;
using Velmora::Testing::TemporaryFolder;
using Velmora::Testing::TestHttpServer;
using Velmora::Testing::WriteFile;
namespace fs = boost::filesystem;

namespace
{
const std::string Installer = TestHttpServer::GeneratedBytes(11, 0, 20'000);

std::string Md5(const std::string& bytes)
{
    Poco::MD5Engine engine;
    engine.update(bytes);
    return Poco::DigestEngine::digestToHex(engine.digest());
}

class DownloaderBackgrounderTest : public ::testing::Test
{
protected:
    DownloaderBackgrounderTest() : folder(temporary.Path()), target(folder / "setup.exe")
    {
        server.AddFile("/setup.exe", Installer);
    }

    DownloaderBackgrounder::Data Job(std::int64_t resumeOffset = 0,
                                     const std::string& path = "/setup.exe",
                                     std::optional<std::string> checksum = std::nullopt) const
    {
        return {server.Url(path), target.string(), checksum.value_or(Md5(Installer)),
                static_cast<std::int64_t>(Installer.size()), resumeOffset};
    }

    // The installer's first offset bytes at the target, as a cut download leaves them.
    void LeavePartialFile(std::int64_t offset) const
    {
        fs::remove(target);
        if (offset > 0)
            WriteFile(target, Installer.substr(0, static_cast<std::size_t>(offset)));
    }

    // Runs one job to its final state.
    DownloaderState Run(const DownloaderBackgrounder::Data& job)
    {
        Driver().Start(job);
        return WaitUntilFinished();
    }

    DownloaderState WaitUntilFinished()
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!Driver().IsFinished() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        Driver().Cancel(true); // the job has let go of everything once this returns
        return Driver().GetState();
    }

    // A large file whose body starts after a pause, so a job is surely running meanwhile.
    void AddStalledBigFile()
    {
        RouteOptions slow;
        slow.fault = Fault::StallAfterHeaders;
        slow.stallFor = std::chrono::seconds(1);
        server.AddGeneratedFile("/big.exe", BigSize, 5, slow);
    }

    // A job for that file, whose digest cannot match.
    DownloaderBackgrounder::Data BigJob() const
    {
        DownloaderBackgrounder::Data job = Job(0, "/big.exe", std::string(32, '0'));
        job.size = static_cast<std::int64_t>(BigSize);
        return job;
    }

    static constexpr std::uint64_t BigSize = 64 * 1024 * 1024;

    // The queued jobs' route; a stopped job may be cut before its own request goes out.
    std::size_t RequestsFor(const std::string& path) const
    {
        std::size_t count = 0;
        for (const auto& request : server.Requests())
            count += request.uri == path ? 1 : 0;
        return count;
    }

    void WaitUntilRunning()
    {
        while (Driver().GetState() != DownloaderStateCode::Running)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    TemporaryFolder temporary; // first made, last removed: after the driver's job is over
    fs::path folder;
    fs::path target;
    TestHttpServer server;

    // Made on first use, so that a test's log capture is in place before its worker logs.
    DownloaderBackgrounder& Driver()
    {
        if (!driver)
            driver.emplace("Alpha");
        return *driver;
    }

private:
    std::optional<DownloaderBackgrounder> driver;
};
} // namespace

TEST_F(DownloaderBackgrounderTest, DownloadsAndVerifiesAndHandsOverTheDigest)
{
    EXPECT_EQ(Run(Job()), DownloaderStateCode::Verified);
    EXPECT_EQ(ReadFile(target), Installer);
    EXPECT_EQ(Driver().GetChecksum(), Md5(Installer));
    EXPECT_DOUBLE_EQ(Driver().GetProgress(), 1.0);
    EXPECT_FALSE(server.LastRequest().headers.has("Range"));
}

TEST_F(DownloaderBackgrounderTest, DigestIsReadableOnceTheStateSaysVerified)
{
    Driver().Start(Job());
    // No Cancel: the state alone hands the digest over (ThreadSanitizer watches this).
    while (Driver().GetState() != DownloaderStateCode::Verified)
    {
        ASSERT_NE(Driver().GetState(), DownloaderStateCode::Failed);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(Driver().GetChecksum(), Md5(Installer));
}

TEST_F(DownloaderBackgrounderTest, PartialFileIsResumedOnlyWhenItHoldsExactlyTheOffset)
{
    RouteOptions ignoring;
    ignoring.ignoreRange = true;
    server.AddFile("/ignores-range.exe", Installer, ignoring);
    RouteOptions elsewhere;
    elsewhere.fault = Fault::WrongContentRange; // the range announced one byte later
    server.AddFile("/wrong-range.exe", Installer, elsewhere);
    const std::string longer = Installer + "stale tail";
    struct Case
    {
        const char* name;
        std::size_t onDisk;
        std::int64_t offset;
        std::string route;
        DownloaderState state;
        std::string range; // "" when none is sent
        std::string fileAfter;
    };
    const std::vector<Case> cases{
        {"206 continues the file", 1000, 1000, "/setup.exe", DownloaderStateCode::Verified,
         "bytes=1000-", Installer},
        {"200 starts the file again", 1000, 1000, "/ignores-range.exe",
         DownloaderStateCode::Verified, "bytes=1000-", Installer},
        {"206 from another offset is refused", 1000, 1000, "/wrong-range.exe",
         DownloaderStateCode::Failed, "bytes=1000-", Installer.substr(0, 1000)},
        {"416: everything is already there", Installer.size(),
         static_cast<std::int64_t>(Installer.size()), "/setup.exe", DownloaderStateCode::Verified,
         "bytes=20000-", Installer},
        {"file shorter than the offset starts again", 999, 1000, "/setup.exe",
         DownloaderStateCode::Verified, "", Installer},
        {"leftover file without offset starts again", 200, 0, "/setup.exe",
         DownloaderStateCode::Verified, "", Installer},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        WriteFile(target, longer.substr(0, c.onDisk));
        const std::size_t before = server.RequestCount();
        EXPECT_EQ(Run(Job(c.offset, c.route)), c.state);
        EXPECT_EQ(server.RequestCount(), before + 1);
        EXPECT_EQ(server.LastRequest().headers.get("Range", ""), c.range);
        EXPECT_EQ(ReadFile(target), c.fileAfter);
    }
}

TEST_F(DownloaderBackgrounderTest, PartialFileLongerThanTheServersIsFetchedAgainInTheSameJob)
{
    const std::string longer = Installer + "stale tail";
    WriteFile(target, longer);
    LogCapture log("download=3");
    EXPECT_EQ(Run(Job(static_cast<std::int64_t>(longer.size()))), DownloaderStateCode::Verified);
    EXPECT_EQ(ReadFile(target), Installer);
    const std::vector<Velmora::Testing::RecordedRequest> requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].headers.get("Range", ""), "bytes=20010-");
    EXPECT_FALSE(requests[1].headers.has("Range"));
    EXPECT_EQ(CountOf(log.Finish(), "more than the 20000 of the server's file"), 1u);
}

TEST_F(DownloaderBackgrounderTest, OutcomesOfTheTransferBecomeStates)
{
    RouteOptions cut;
    cut.fault = Fault::CutBody;
    cut.cutAfter = 700;
    server.AddFile("/cut.exe", Installer, cut);
    RouteOptions badRange;
    badRange.headers.emplace_back("Content-Range", "bytes */many");
    server.AddAnswer("/bad-range.exe", 416, "", "text/plain", badRange);
    server.AddAnswer("/no-range.exe", 416, "", "text/plain");
    struct Case
    {
        const char* name;
        std::string url;
        std::int64_t offset;
        DownloaderState state;
        std::optional<std::string> fileAfter; // nullopt: not checked
        const char* logged;
        std::optional<std::string> checksum = std::nullopt; // nullopt: the installer's
    };
    const std::vector<Case> cases{
        {"body cut early: paused, partial file kept", server.Url("/cut.exe"), 0,
         DownloaderStateCode::Stopped, Installer.substr(0, 700), "Download complete ("},
        {"refused connection: paused", TestHttpServer::RefusedUrl("/setup.exe"), 0,
         DownloaderStateCode::Stopped, "", "Download complete ("},
        {"not found: failed", server.Url("/missing.exe"), 0, DownloaderStateCode::Failed, "",
         "Download complete ("},
        {"unreadable range: failed", server.Url("/bad-range.exe"), 1000,
         DownloaderStateCode::Failed, std::nullopt, "Download complete ("},
        {"416 without a range: failed", server.Url("/no-range.exe"), 1000,
         DownloaderStateCode::Failed, Installer.substr(0, 1000), "Download complete ("},
        {"URL that cannot be parsed: failed", server.Url("/setup%zz.exe"), 0,
         DownloaderStateCode::Failed, std::nullopt, "Error while downloading "},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        LeavePartialFile(c.offset);
        LogCapture log("download=0");
        DownloaderBackgrounder::Data job = Job(c.offset, "/setup.exe", c.checksum);
        job.url = c.url;
        EXPECT_EQ(Run(job), c.state);
        if (c.fileAfter)
        {
            EXPECT_EQ(ReadFile(target), *c.fileAfter);
        }
        const std::string output = log.Finish();
        EXPECT_EQ(CountOf(output, c.logged), 1u) << output;
    }
}

TEST_F(DownloaderBackgrounderTest, AnswersLongerThanTheReleaseAreRefusedBeforeTheirBody)
{
    // Far more than the release's size, announced and sent.
    server.AddGeneratedFile("/oversized.exe", BigSize, 11);
    server.AddGeneratedFile("/one-more.exe", Installer.size() + 1, 11);
    RouteOptions ignoring;
    ignoring.ignoreRange = true;
    server.AddGeneratedFile("/oversized-whole.exe", BigSize, 11, ignoring);
    RouteOptions endless;
    endless.headers = {{"Content-Range", "bytes 100-"}, {"Content-Length", "9223372036854775807"}};
    // The server's own header writer cannot announce such a length; written raw it can.
    endless.fault = Fault::TrickleHeaders;
    endless.bytesPerSecond = 1'000'000;
    server.AddAnswer("/endless.exe", 206, Installer.substr(100), "application/octet-stream",
                     endless);
    struct Case
    {
        const char* name;
        std::string path;
        std::int64_t offset;
        std::int64_t releaseSize;
        const char* logged;
    };
    const std::int64_t size = static_cast<std::int64_t>(Installer.size());
    const std::vector<Case> cases{
        {"whole file", "/oversized.exe", 0, size, "The server announces 67108864 bytes for "},
        {"rest of a partial file", "/oversized.exe", 1000, size,
         "The server announces 67108864 bytes for "},
        {"whole file instead of the rest", "/oversized-whole.exe", 1000, size,
         "The server announces 67108864 bytes for "},
        {"one byte more", "/one-more.exe", 0, size, "The server announces 20001 bytes for "},
        {"length past the largest offset", "/endless.exe", 100, size,
         "Bad response header: Content-Length: 9223372036854775807 from offset 100"},
        {"length past the largest offset, release size unknown", "/endless.exe", 100, 0,
         "Bad response header: Content-Length: 9223372036854775807 from offset 100"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        fs::remove(target);
        const std::string partial =
            TestHttpServer::GeneratedBytes(11, 0, static_cast<std::size_t>(c.offset));
        if (c.offset > 0)
            WriteFile(target, partial);
        LogCapture log("download=1,web=3");
        DownloaderBackgrounder::Data job = Job(c.offset, c.path);
        job.size = c.releaseSize;
        EXPECT_EQ(Run(job), DownloaderStateCode::Failed);
        // Nothing of the body: the partial file stays as it was.
        EXPECT_EQ(GetFileSize(target), partial.size());
        EXPECT_TRUE(ReadFile(target) == partial);
        const std::string output = log.Finish();
        EXPECT_EQ(CountOf(output, c.logged), 1u) << output;
    }
}

// Without a length a body is read to its last chunk or to the close, and the release's size
// bounds it: what passes that size fails, and with no size to bound it nothing is read.
TEST_F(DownloaderBackgrounderTest, BodiesWithoutALengthAreReadUpToTheReleasesSize)
{
    const auto route = [&](const std::string& path, Framing framing, const std::string& bytes)
    {
        RouteOptions options;
        options.framing = framing;
        server.AddFile(path, bytes, options);
    };
    route("/chunked.exe", Framing::Chunked, Installer);
    route("/chunked-with-length.exe", Framing::ChunkedWithContentLength, Installer);
    route("/to-the-close.exe", Framing::ToClose, Installer);
    route("/one-more.exe", Framing::Chunked, Installer + "x");
    route("/far-more.exe", Framing::ToClose,
          Installer + TestHttpServer::GeneratedBytes(12, 0, 40'000));
    // The rest of a partial file, sent to the close, where the server has nothing more.
    RouteOptions nothingMore;
    nothingMore.framing = Framing::ToClose;
    nothingMore.headers = {{"Content-Range", "bytes 1000-19999/20000"}};
    server.AddAnswer("/nothing-more.exe", 206, "", "application/octet-stream", nothingMore);
    const std::int64_t size = static_cast<std::int64_t>(Installer.size());
    struct Case
    {
        const char* name;
        std::string path;
        std::int64_t offset;
        std::int64_t releaseSize;
        DownloaderState state;
        const char* logged;
        std::optional<double> progress; // at the end, the bytes on disk over the release's size
    };
    const std::vector<Case> cases{
        {"chunked", "/chunked.exe", 0, size, DownloaderStateCode::Verified, "Checksum : '", 1.0},
        {"chunked, resumed", "/chunked.exe", 1000, size, DownloaderStateCode::Verified,
         "Checksum : '", 1.0},
        {"chunked with a length beside it", "/chunked-with-length.exe", 0, size,
         DownloaderStateCode::Verified, "Checksum : '", 1.0},
        {"to the close", "/to-the-close.exe", 0, size, DownloaderStateCode::Verified,
         "Checksum : '", 1.0},
        {"to the close, resumed", "/to-the-close.exe", 1000, size, DownloaderStateCode::Verified,
         "Checksum : '", 1.0},
        {"nothing more to the close", "/nothing-more.exe", 1000, size, DownloaderStateCode::Failed,
         "Bad checksum for ", 0.05},
        {"one byte more than the release", "/one-more.exe", 0, size, DownloaderStateCode::Failed,
         "The server sends more than the 20000 bytes of the release for ", std::nullopt},
        // Measured by the file: the offset and the body together pass the release's size.
        {"far more than the release, resumed", "/far-more.exe", 10'000, size,
         DownloaderStateCode::Failed,
         "The server sends more than the 20000 bytes of the release for ", std::nullopt},
        {"no release size to bound it", "/chunked.exe", 0, 0, DownloaderStateCode::Failed,
         "The server announces no length for ", 0.0},
        // A length bounds the body itself.
        {"a length, and no release size", "/setup.exe", 0, 0, DownloaderStateCode::Verified,
         "Checksum : '", 1.0},
        {"a length, resumed, and no release size", "/setup.exe", 1000, 0,
         DownloaderStateCode::Verified, "Checksum : '", 1.0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        LeavePartialFile(c.offset);
        LogCapture log("download=0");
        DownloaderBackgrounder::Data job = Job(c.offset, c.path);
        job.size = c.releaseSize;
        const DownloaderState state = Run(job);
        const std::string output = log.Finish();
        EXPECT_EQ(state, c.state);
        if (c.state == DownloaderStateCode::Verified)
        {
            EXPECT_EQ(ReadFile(target), Installer);
        }
        if (c.progress)
        {
            EXPECT_DOUBLE_EQ(Driver().GetProgress(), *c.progress);
        }
        if (c.state == DownloaderStateCode::Failed && c.releaseSize == 0)
        {
            EXPECT_EQ(GetFileSize(target), 0u);
        }
        if (c.releaseSize > 0)
        {
            // Cut as soon as it passes the release's size: at most one chunk beyond it.
            EXPECT_LE(GetFileSize(target), c.releaseSize + HttpDownloadClient::ChunkSize);
        }
        EXPECT_EQ(CountOf(output, c.logged), 1u) << output;
        // Once the body is in, its length is known and the file is checked against it.
        EXPECT_EQ(CountOf(output, "Invalid expected size"), 0u) << output;
    }
}

// Cut before its end, a body without a length is a cut body: chunked, by a close before its last
// chunk; to the close, by a connection reset. The partial file stays, measured against the
// release's size, and the next job resumes it.
TEST_F(DownloaderBackgrounderTest, ABodyWithoutALengthCutBeforeItsEndIsResumed)
{
    struct Case
    {
        const char* name;
        Framing framing;
        Fault fault;
    };
    const std::vector<Case> cases{
        {"chunked, closed", Framing::Chunked, Fault::CutBody},
        {"chunked, reset", Framing::Chunked, Fault::ResetBody},
        {"to the close, reset", Framing::ToClose, Fault::ResetBody},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        fs::remove(target);
        RouteOptions cut;
        cut.framing = c.framing;
        cut.fault = c.fault;
        cut.cutAfter = 7000;
        cut.faultCount = 1;
        server.AddFile("/flaky.exe", Installer, cut);
        EXPECT_EQ(Run(Job(0, "/flaky.exe")), DownloaderStateCode::Stopped);
        // A reset may take bytes still in flight with it.
        const auto kept = static_cast<std::int64_t>(GetFileSize(target));
        EXPECT_LE(kept, 7000);
        EXPECT_TRUE(ReadFile(target) == Installer.substr(0, static_cast<std::size_t>(kept)));
        EXPECT_DOUBLE_EQ(Driver().GetProgress(), static_cast<double>(kept) / 20000.0);

        EXPECT_EQ(Run(Job(kept, "/flaky.exe")), DownloaderStateCode::Verified);
        EXPECT_EQ(server.LastRequest().headers.get("Range", ""),
                  kept > 0 ? "bytes=" + std::to_string(kept) + "-" : "");
        EXPECT_TRUE(ReadFile(target) == Installer);
        EXPECT_DOUBLE_EQ(Driver().GetProgress(), 1.0);
    }
}

// An answer whose framing the client refuses (a coding it cannot undo, differing lengths)
// fails the job with nothing of it written: a partial file stays as it was, also when the
// answer claims to hold the whole file. Interim answers before the file are passed over.
TEST_F(DownloaderBackgrounderTest, AnswersWhoseFramingIsRefusedWriteNothing)
{
    const auto route = [&](const std::string& path, RouteOptions options)
    {
        options.framing = Framing::Chunked;
        server.AddFile(path, Installer, options);
    };
    RouteOptions coded;
    coded.headers = {{"Transfer-Encoding", "gzip, chunked"}};
    route("/coded.exe", coded);
    coded.ignoreRange = true;
    route("/coded-whole-file.exe", coded);
    RouteOptions lengths;
    lengths.fault = Fault::TrickleHeaders; // the header as written, here at once
    lengths.bytesPerSecond = 1'000'000'000;
    lengths.headers = {{"Content-Length", "20000"}, {"Content-Length", "19000"}};
    server.AddAnswer("/two-lengths.exe", 200, Installer, "application/octet-stream", lengths);
    RouteOptions hinted;
    hinted.interim = {"103 Early Hints\r\nLink: </setup.css>; rel=preload", "102 Processing"};
    route("/hinted.exe", hinted);
    struct Case
    {
        const char* name;
        std::string path;
        std::int64_t offset;
        DownloaderState state;
    };
    const std::vector<Case> cases{
        {"coded", "/coded.exe", 0, DownloaderStateCode::Failed},
        {"coded, resumed", "/coded.exe", 1000, DownloaderStateCode::Failed},
        {"coded, the whole file instead of the rest", "/coded-whole-file.exe", 1000,
         DownloaderStateCode::Failed},
        {"two lengths", "/two-lengths.exe", 0, DownloaderStateCode::Failed},
        {"interim answers first", "/hinted.exe", 0, DownloaderStateCode::Verified},
        {"interim answers first, resumed", "/hinted.exe", 1000, DownloaderStateCode::Verified},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        LeavePartialFile(c.offset);
        LogCapture log("download=1,web=3");
        const DownloaderState state = Run(Job(c.offset, c.path));
        const std::string output = log.Finish();
        EXPECT_EQ(state, c.state);
        const bool refused = c.state == DownloaderStateCode::Failed;
        EXPECT_TRUE(
            ReadFile(target) ==
            (refused ? Installer.substr(0, static_cast<std::size_t>(c.offset)) : Installer));
        EXPECT_EQ(CountOf(output, "Refused answer from " + server.Url(c.path) + ": "),
                  refused ? 1u : 0u)
            << output;
        EXPECT_EQ(CountOf(output, "Download complete ("), 1u) << output;
    }
}

// The installer is asked for as its URL spells it: what is escaped stays escaped.
TEST_F(DownloaderBackgrounderTest, TheInstallerIsRequestedAsItsUrlIsWritten)
{
    const std::string hostAndPort = "127.0.0.1:" + std::to_string(server.Port());
    for (const std::string path :
         {"/files/a%2Fb", "/files/%2e%2e/setup", "/files/..%2f..%2fescaped", "/files/a%2Bb"})
    {
        server.AddFile(path, Installer);
        for (const std::string& url : {server.Url(path), hostAndPort + path})
        {
            SCOPED_TRACE(url);
            DownloaderBackgrounder::Data job = Job(0, path);
            job.url = url;
            EXPECT_EQ(Run(job), DownloaderStateCode::Verified);
            EXPECT_EQ(server.LastRequest().uri, path);
        }
    }
}

TEST_F(DownloaderBackgrounderTest, VerificationComparesSizeAndDigest)
{
    const std::string upper = boost::algorithm::to_upper_copy(Md5(Installer));
    struct Case
    {
        const char* name;
        std::string checksum;
        DownloaderState state;
        const char* logged;
    };
    const std::vector<Case> cases{
        {"upper-case digest of the right file", upper, DownloaderStateCode::Verified,
         "Checksum : '"},
        {"digest of another file", Md5("something else"), DownloaderStateCode::Failed,
         "Bad checksum for "},
        {"no digest to check against", "", DownloaderStateCode::Failed,
         "No expected checksum for "},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        LogCapture log("download=0");
        EXPECT_EQ(Run(Job(0, "/setup.exe", c.checksum)), c.state);
        EXPECT_EQ(ReadFile(target), Installer); // a failed check keeps the file for a look
        EXPECT_EQ(CountOf(log.Finish(), c.logged), 1u);
    }
}

TEST_F(DownloaderBackgrounderTest, StopRequestKeepsThePartialFileAndWaitsForTheJob)
{
    AddStalledBigFile();
    LogCapture log("download=1");
    DownloaderBackgrounder::Data job = BigJob();
    Driver().Start(job);
    WaitUntilRunning();
    Driver().Cancel(true); // the job is stuck in the stall: the cut lands before any chunk
    const std::string output = log.Finish();

    EXPECT_EQ(Driver().GetState(), DownloaderStateCode::Stopped);
    EXPECT_TRUE(fs::is_regular_file(target));
    EXPECT_LE(GetFileSize(target), HttpDownloadClient::ChunkSize);
    EXPECT_EQ(CountOf(output, "Download complete ("), 1u); // logged before Cancel returned

    // The stop request was used up: the next job runs to its end.
    EXPECT_EQ(Run(Job()), DownloaderStateCode::Verified);
}

TEST_F(DownloaderBackgrounderTest, PathsThatNameAFolderAreRefusedAndLeftAlone)
{
    fs::create_directories(folder / "keep");
    WriteFile(folder / "keep" / "precious.txt", "data");
    for (const fs::path& path :
         {folder / "keep", folder / "keep" / "", folder / "keep" / ".", folder / "keep" / ".."})
    {
        SCOPED_TRACE(path.string());
        LogCapture log("download=4");
        DownloaderBackgrounder::Data job = Job();
        job.path = path.string();
        EXPECT_EQ(Run(job), DownloaderStateCode::Failed);
        EXPECT_EQ(CountOf(log.Finish(), "Error while downloading "), 1u);
        EXPECT_EQ(ReadFile(folder / "keep" / "precious.txt"), "data");
    }
    EXPECT_EQ(server.RequestCount(), 0u);
}

TEST_F(DownloaderBackgrounderTest, ReadOnlyFolderFailsTheJobAndKeepsThePartialFile)
{
    const fs::path locked = folder / "locked";
    fs::create_directories(locked);
    WriteFile(locked / "partial.exe", Installer.substr(0, 1000));
    ReadOnlyFolder readOnly(locked);
    if (!readOnly.Works())
        GTEST_SKIP() << "no way to make a folder read-only here";
    struct Case
    {
        const char* name;
        std::string file;
        std::int64_t offset;
    };
    const std::vector<Case> cases{
        {"new file", "setup.exe", 0},
        {"partial file of another size", "partial.exe", 500}, // would be deleted and restarted
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        LogCapture log("download=4");
        DownloaderBackgrounder::Data job = Job(c.offset);
        job.path = (locked / c.file).string();
        EXPECT_EQ(Run(job), DownloaderStateCode::Failed);
        EXPECT_EQ(CountOf(log.Finish(), "Error while downloading "), 1u);
    }
    EXPECT_FALSE(fs::exists(locked / "setup.exe"));
    EXPECT_EQ(ReadFile(locked / "partial.exe"), Installer.substr(0, 1000));
}

TEST_F(DownloaderBackgrounderTest, FullDiskFailsTheJobAndKeepsWhatWasWritten)
{
    FullFileSystem full(64 * 1024);
    if (!full.Works())
        GTEST_SKIP() << "cannot mount a small file system here";
    server.AddGeneratedFile("/large.exe", 1024 * 1024, 9);
    LogCapture log("download=1");
    DownloaderBackgrounder::Data job = Job(0, "/large.exe", std::string(32, '0'));
    job.path = (full.Path() / "setup.exe").string();
    job.size = 1024 * 1024;
    EXPECT_EQ(Run(job), DownloaderStateCode::Failed);
    const std::string output = log.Finish();
    EXPECT_EQ(CountOf(output, "cannot write the file"), 1u);
    EXPECT_EQ(CountOf(output, "Download complete ("), 1u);
    const std::uint64_t kept = GetFileSize(full.Path() / "setup.exe");
    EXPECT_GT(kept, 0u);
    EXPECT_EQ(ReadFile(full.Path() / "setup.exe"),
              TestHttpServer::GeneratedBytes(9, 0, static_cast<std::size_t>(kept)));
}

TEST_F(DownloaderBackgrounderTest, UnwritableTargetFailsTheJobClearly)
{
    LogCapture log("download=4");
    DownloaderBackgrounder::Data job = Job();
    job.path = (folder / "missing-folder" / "setup.exe").string();
    EXPECT_EQ(Run(job), DownloaderStateCode::Failed);
    EXPECT_EQ(CountOf(log.Finish(), "Error while downloading "), 1u);
}

// Only the scheme ftp is refused as FTP; any other URL without a scheme is an http URL, also
// when its text begins with "ftp".
TEST_F(DownloaderBackgrounderTest, SchemesDecideHowTheJobRuns)
{
    const std::string port = std::to_string(server.Port());
    const std::string hostAndPath = "127.0.0.1:" + port + "/setup.exe";
    struct Case
    {
        std::string url;
        std::string logged;                   // the line that tells how the job ran
        std::optional<DownloaderState> state; // nullopt: not checked
        bool requested;
    };
    const std::vector<Case> cases{
        {hostAndPath, "| info   | HttpDownload Start http://" + hostAndPath + " -> ",
         DownloaderStateCode::Verified, true},
        // Ends at once: nobody waits for ever.
        {"ftp://" + hostAndPath, "| error  | FTP downloads are not supported: ftp://" + hostAndPath,
         DownloaderStateCode::Failed, false},
        {"FTP://" + hostAndPath, "| error  | FTP downloads are not supported: FTP://" + hostAndPath,
         DownloaderStateCode::Failed, false},
        {"FtP://bob:QQ@" + hostAndPath,
         "| error  | FTP downloads are not supported: FtP://" + hostAndPath + "\n",
         DownloaderStateCode::Failed, false},
        // User-info that begins with "ftp", on the test server.
        {"ftpuser:QQ@" + hostAndPath,
         "| info   | HttpDownload Start http://" + hostAndPath + " -> ",
         DownloaderStateCode::Verified, true},
        // Hosts under the reserved name "test", which no resolver knows.
        {"ftpmirror.test:" + port + "/setup.exe",
         "| info   | HttpDownload Start http://ftpmirror.test:" + port + "/setup.exe -> ",
         std::nullopt, false},
        {"http://ftp.test:" + port + "/setup.exe",
         "| info   | HttpDownload Start http://ftp.test:" + port + "/setup.exe -> ", std::nullopt,
         false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.url);
        const std::size_t before = server.RequestCount();
        LogCapture log("download=1");
        DownloaderBackgrounder::Data job = Job();
        job.url = c.url;
        const DownloaderState state = Run(job);
        if (c.state)
        {
            EXPECT_EQ(state, *c.state);
        }
        EXPECT_EQ(server.RequestCount(), before + (c.requested ? 1 : 0));
        const std::string output = log.Finish();
        EXPECT_EQ(CountOf(output, c.logged), 1u) << output;
        EXPECT_EQ(CountOf(output, "FTP downloads"),
                  c.logged.find("FTP") == std::string::npos ? 0u : 1u)
            << output;
    }
}

// A server that holds back its answer for an hour, beyond the download's 10-second timeout:
// a stop cuts the transfer rather than waiting for either.
TEST_F(DownloaderBackgrounderTest, StopRequestCutsATransferThatTheServerHoldsBack)
{
    RouteOptions heldBack;
    heldBack.fault = Fault::StallBeforeHeaders;
    server.AddFile("/held.exe", Installer, heldBack);
    Driver().Start(Job(0, "/held.exe"));
    ASSERT_TRUE(server.WaitForRequests(1)); // the job waits for the answer now
    const auto asked = std::chrono::steady_clock::now();
    Driver().Cancel(true);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5)); // generous
    EXPECT_EQ(Driver().GetState(), DownloaderStateCode::Stopped);
    EXPECT_EQ(GetFileSize(target), 0u);
}

TEST_F(DownloaderBackgrounderTest, DestroyingADriverWithARunningJobStopsAndJoinsIt)
{
    AddStalledBigFile();
    {
        DownloaderBackgrounder shortLived("Beta");
        shortLived.Start(BigJob());
        while (shortLived.GetState() != DownloaderStateCode::Running)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_LE(GetFileSize(target), HttpDownloadClient::ChunkSize);
}

namespace
{
// Runs a step on the worker thread when a job logs a line holding the needle: by default the
// end of its transfer.
class AtTransferEnd : public ILogListener
{
public:
    explicit AtTransferEnd(std::function<void()> step,
                           std::string lineNeedle = "Download complete (")
        : action(std::move(step)), needle(std::move(lineNeedle))
    {
        CSingleton<CLog>::GetInstance()->SetListener(this);
    }
    ~AtTransferEnd() override { CSingleton<CLog>::GetInstance()->SetListener(nullptr); }

    void OnLogLine(const std::string& line) override
    {
        if (line.find(needle) != std::string::npos)
            action();
    }

private:
    std::function<void()> action;
    std::string needle;
};
} // namespace

TEST_F(DownloaderBackgrounderTest, FinalStateIsPublishedOnceAtTheVeryEnd)
{
    RouteOptions cut;
    cut.fault = Fault::CutBody;
    cut.cutAfter = 700;
    server.AddFile("/cut.exe", Installer, cut);
    struct Case
    {
        const char* name;
        std::string path;
        DownloaderState state;
    };
    const std::vector<Case> cases{
        {"verified", "/setup.exe", DownloaderStateCode::Verified},
        {"paused", "/cut.exe", DownloaderStateCode::Stopped},
        {"refused", "/missing.exe", DownloaderStateCode::Failed},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        LogCapture log("download=1");
        std::vector<DownloaderState> seen;
        {
            AtTransferEnd probe([&] { seen.push_back(Driver().GetState()); });
            EXPECT_EQ(Run(Job(0, c.path)), c.state);
        }
        // Once the file is closed the job is still running; only its end tells the outcome.
        EXPECT_EQ(seen, std::vector<DownloaderState>{DownloaderStateCode::Running});
    }
}

TEST_F(DownloaderBackgrounderTest, StopRequestWhileAJobEndsDoesNotStopTheNextJob)
{
    AddStalledBigFile();
    LogCapture log("download=1");
    {
        AtTransferEnd lateStop([&] { Driver().Cancel(false); });
        EXPECT_EQ(Run(Job()), DownloaderStateCode::Verified);
    }
    // Its first chunk arrives after a pause; a stop request left over would end it there.
    EXPECT_EQ(Run(BigJob()), DownloaderStateCode::Failed);
    EXPECT_EQ(GetFileSize(target), 64u * 1024 * 1024);
}

TEST_F(DownloaderBackgrounderTest, CancelEndsAQueuedJobBeforeItTouchesItsFile)
{
    AddStalledBigFile();
    Driver().Start(BigJob());
    WaitUntilRunning();
    // Queued behind the stalled job, for a file of its own.
    DownloaderBackgrounder::Data queued = Job();
    queued.path = (folder / "queued.exe").string();
    Driver().Start(queued);
    Driver().Cancel(true);

    // Neither job can write any more: the running one stopped, the queued one never began.
    EXPECT_EQ(Driver().GetState(), DownloaderStateCode::Stopped);
    EXPECT_FALSE(fs::exists(folder / "queued.exe"));
    const std::uint64_t kept = GetFileSize(target);
    EXPECT_LE(kept, HttpDownloadClient::ChunkSize);
    EXPECT_EQ(RequestsFor("/setup.exe"), 0u);

    // The next job is not touched by that request.
    EXPECT_EQ(Run(queued), DownloaderStateCode::Verified);
    EXPECT_EQ(ReadFile(folder / "queued.exe"), Installer);
    EXPECT_EQ(GetFileSize(target), kept);
}

TEST_F(DownloaderBackgrounderTest, JobSentEarlierNeverPublishesOverALaterOne)
{
    AddStalledBigFile();
    LogCapture log("download=1");
    // What each job finds as it begins: the state that its own Start set.
    std::vector<DownloaderState> atStart;
    std::vector<DownloaderState> outcomes;
    {
        AtTransferEnd probe([&] { atStart.push_back(Driver().GetState()); }, "HttpDownload Start ");
        for (const bool stopFirst : {false, true})
        {
            // The first job, for a file of its own, would end in "failed" (its digest cannot
            // match) once it has the whole file, a second from now.
            DownloaderBackgrounder::Data first = BigJob();
            first.path = (folder / "first.exe").string();
            Driver().Start(first);
            WaitUntilRunning();
            if (stopFirst)
                Driver().Cancel(false);
            outcomes.push_back(Run(Job()));
            EXPECT_EQ(Driver().GetChecksum(), Md5(Installer));
            EXPECT_EQ(ReadFile(target), Installer);
            // Stopped by the later job: it could never have told its outcome.
            EXPECT_LE(GetFileSize(folder / "first.exe"), HttpDownloadClient::ChunkSize);
        }
    }
    log.Finish();
    // Without and with a stop request before the second job.
    EXPECT_EQ(outcomes, std::vector<DownloaderState>(2, DownloaderStateCode::Verified));
    EXPECT_EQ(atStart, std::vector<DownloaderState>(4, DownloaderStateCode::Idle));
}

TEST_F(DownloaderBackgrounderTest, DestroyingADriverDoesNotRunItsQueuedJobs)
{
    AddStalledBigFile();
    {
        DownloaderBackgrounder shortLived("Beta");
        shortLived.Start(BigJob());
        while (shortLived.GetState() != DownloaderStateCode::Running)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        DownloaderBackgrounder::Data queued = Job();
        queued.path = (folder / "queued.exe").string();
        shortLived.Start(queued);
    }
    EXPECT_FALSE(fs::exists(folder / "queued.exe"));
    EXPECT_EQ(RequestsFor("/setup.exe"), 0u);
}
