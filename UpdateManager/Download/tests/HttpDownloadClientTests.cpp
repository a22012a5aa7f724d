#include "TestSupport/LogCapture.h"
#include "TestSupport/ScopedEnvironment.h"
#include "TestSupport/TestCertificates.h"
#include "TestSupport/TestHttpServer.h"
#include "UpdateManager/Download/HttpDownloadClient.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPBasicCredentials.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <atomic>
#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <gtest/gtest.h>
#include <limits>
#include <sstream>
#include <thread>

using namespace Velmora::UpdateManager;
using Velmora::Testing::CountOf;
using Velmora::Testing::Fault;
using Velmora::Testing::Framing;
using Velmora::Testing::LogCapture;
using Velmora::Testing::RouteOptions;
using Velmora::Testing::TestHttpServer;

namespace
{
const std::string File = TestHttpServer::GeneratedBytes(7, 0, 1500);

struct Transfer
{
    bool ok = false;
    int status = -1;
    std::string body;
    std::int64_t total = 0;
};

// One request through the client's read loop, as the JSON reader runs it.
Transfer Fetch(HttpDownloadClient& client, const std::string& url, std::ostream& out)
{
    Transfer result;
    client.SendRequest(url);
    result.ok = client.IsOk();
    result.total = client.GetTotalSize();
    const std::streampos start = out.tellp();
    if (result.ok)
        while (client.HasMore())
            client.ReadChunk(out);
    result.status = client.GetStatus();
    if (auto* text = dynamic_cast<std::ostringstream*>(&out))
        result.body = text->str().substr(static_cast<std::size_t>(start));
    return result;
}

Transfer Fetch(HttpDownloadClient& client, const std::string& url)
{
    std::ostringstream out;
    return Fetch(client, url, out);
}

// Accepts one connection on 127.0.0.1 and sends it bytes, four a second, then closes it.
class TricklingListener
{
public:
    explicit TricklingListener(std::string bytes)
        : listener(Poco::Net::SocketAddress("127.0.0.1", 0)),
          sender([this, text = std::move(bytes)] { Send(text); })
    {
    }
    ~TricklingListener()
    {
        stop = true;
        sender.join();
    }

    TricklingListener(const TricklingListener&) = delete;
    TricklingListener& operator=(const TricklingListener&) = delete;

    std::uint16_t Port() const { return listener.address().port(); }

private:
    void Send(const std::string& bytes)
    {
        while (!stop && !listener.poll(Poco::Timespan(0, 50'000), Poco::Net::Socket::SELECT_READ))
            continue;
        if (stop)
            return;
        Poco::Net::StreamSocket connection = listener.acceptConnection();
        for (const char c : bytes)
        {
            try
            {
                connection.sendBytes(&c, 1);
            }
            catch (const Poco::Exception&)
            {
                return; // the client has gone
            }
            for (int i = 0; i < 5 && !stop; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (stop)
                return;
        }
    }

    Poco::Net::ServerSocket listener;
    std::atomic<bool> stop{false};
    std::thread sender;
};

class HttpDownloadClientTest : public ::testing::Test
{
protected:
    HttpDownloadClientTest() { server.AddFile("/setup.exe", File); }

    // An answer whose header fields are written as given and whose body is sent as it is,
    // framing bytes included, then the connection closed.
    void AddRawAnswer(const std::string& path, const std::string& body,
                      std::vector<std::pair<std::string, std::string>> headers)
    {
        RouteOptions options;
        options.fault = Fault::TrickleHeaders; // the header as written, here at once
        options.bytesPerSecond = 1'000'000'000;
        options.headers = std::move(headers);
        server.AddAnswer(path, 200, body, "application/octet-stream", options);
    }

    TestHttpServer server;
    HttpDownloadClient client;
};
} // namespace

TEST_F(HttpDownloadClientTest, WholeFileOverANewConnectionThatAsksToBeClosed)
{
    const Transfer transfer = Fetch(client, server.Url("/setup.exe"));
    EXPECT_TRUE(transfer.ok);
    EXPECT_EQ(transfer.status, HttpDownloadStatus::Complete);
    EXPECT_EQ(transfer.body, File);
    EXPECT_EQ(transfer.total, 1500);
    EXPECT_DOUBLE_EQ(client.GetProgress(), 1.0);

    Fetch(client, server.Url("/setup.exe"));
    ASSERT_EQ(server.RequestCount(), 2u);
    for (const auto& request : server.Requests())
    {
        EXPECT_EQ(request.headers.get("Connection", ""), "Close");
        EXPECT_FALSE(request.headers.has("Range"));
    }
}

TEST_F(HttpDownloadClientTest, ResumeAsksForTheRestAndCountsProgressFromTheOffset)
{
    RouteOptions ignoring;
    ignoring.ignoreRange = true;
    server.AddFile("/ignores-range.exe", File, ignoring);
    struct Case
    {
        const char* path;
        int code;
        std::string expectedBody;
        std::int64_t expectedPosition; // the test's stream is not started again
    };
    const std::vector<Case> cases{
        {"/setup.exe", 206, File.substr(1000), 1500}, // the rest
        {"/ignores-range.exe", 200, File, 2500},      // the whole file, counted from 0
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.path);
        std::ostringstream partial;
        partial << File.substr(0, 1000); // what a resumed file already holds
        client.SetResumeOffset(1000);
        const Transfer transfer = Fetch(client, server.Url(c.path), partial);
        EXPECT_TRUE(transfer.ok);
        EXPECT_EQ(transfer.status, HttpDownloadStatus::Complete);
        EXPECT_EQ(client.GetResponseCode(), c.code);
        EXPECT_EQ(transfer.total, 1500);
        EXPECT_EQ(transfer.body, c.expectedBody);
        EXPECT_EQ(client.GetPosition(), c.expectedPosition);
        EXPECT_EQ(server.LastRequest().headers.get("Range", ""), "bytes=1000-");
    }
}

TEST_F(HttpDownloadClientTest, RangeNotSatisfiableIsReadThroughContentRange)
{
    const auto answer416 = [&](const std::string& path, const std::string& contentRange)
    {
        RouteOptions options;
        if (!contentRange.empty())
            options.headers.emplace_back("Content-Range", contentRange);
        server.AddAnswer(path, 416, "", "text/plain", options);
    };
    answer416("/total-1000", "bytes */1000");
    answer416("/no-slash", "bytes *");
    answer416("/no-total", "bytes */");
    answer416("/letters", "bytes */abc");
    answer416("/missing", "");
    for (const Framing framing : {Framing::ToClose, Framing::Chunked})
    {
        // An error page that is not part of the file, in a framing without a length.
        RouteOptions options;
        options.framing = framing;
        options.headers.emplace_back("Content-Range", "bytes */1500");
        server.AddAnswer(framing == Framing::ToClose ? "/page-to-the-close" : "/page-chunked", 416,
                         "no such range", "text/plain", options);
    }
    struct Case
    {
        const char* name;
        std::string path;
        std::int64_t offset;
        bool ok;
        int status;
        std::int64_t total;
        const char* logged;
    };
    const std::vector<Case> cases{
        {"whole file present", "/setup.exe", 1500, true, HttpDownloadStatus::Complete, 1500, ""},
        {"whole file present, a page to the close", "/page-to-the-close", 1500, true,
         HttpDownloadStatus::Complete, 1500, ""},
        {"whole file present, a chunked page", "/page-chunked", 1500, true,
         HttpDownloadStatus::Complete, 1500, ""},
        {"offset beyond the server's file", "/setup.exe", 2000, false, HttpDownloadStatus::Started,
         1500, ""},
        {"bytes left to fetch", "/total-1000", 900, false, HttpDownloadStatus::Started, 1000, ""},
        {"no slash: nothing read from it", "/no-slash", 1500, false, HttpDownloadStatus::Started, 0,
         ""},
        {"no slash number", "/no-total", 1500, false, HttpDownloadStatus::FailedAtEnd, 1500,
         "Bad response header: Content-Range: bytes */"},
        {"letters", "/letters", 1500, false, HttpDownloadStatus::FailedAtEnd, 1500,
         "Bad response header: Content-Range: bytes */abc"},
        {"no Content-Range: an answer all the same", "/missing", 1500, false,
         HttpDownloadStatus::Started, 0, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        LogCapture log("web=3");
        HttpDownloadClient fresh;
        fresh.SetResumeOffset(c.offset);
        const Transfer transfer = Fetch(fresh, server.Url(c.path));
        EXPECT_EQ(transfer.ok, c.ok);
        EXPECT_EQ(transfer.status, c.status);
        if (c.ok)
        {
            EXPECT_EQ(transfer.total, c.total);
        }
        EXPECT_EQ(transfer.body, "");
        const std::string output = log.Finish();
        if (*c.logged)
        {
            EXPECT_EQ(CountOf(output, c.logged), 1u) << output;
        }
        EXPECT_EQ(CountOf(output, "Error connecting to "), 0u) << output;
    }
}

TEST_F(HttpDownloadClientTest, LengthsThatWouldEndPastTheLargestOffsetAreRefusedUnread)
{
    const std::int64_t largest = std::numeric_limits<std::int64_t>::max();
    struct Case
    {
        std::int64_t offset;
        std::int64_t length;
        bool ok;
    };
    const std::vector<Case> cases{
        {100, largest, false},
        {2, largest - 1, false},
        {1, largest - 1, true},
        {0, largest, true},
    };
    for (const Case& c : cases)
    {
        const std::string offset = std::to_string(c.offset);
        SCOPED_TRACE(offset + " + " + std::to_string(c.length));
        RouteOptions options;
        options.headers = {{"Content-Range", "bytes " + offset + "-"},
                           {"Content-Length", std::to_string(c.length)}};
        // The server's own header writer cannot announce such lengths; written raw it can.
        options.fault = Fault::TrickleHeaders;
        options.bytesPerSecond = 1'000'000;
        server.AddAnswer("/endless", 206, "body", "application/octet-stream", options);
        LogCapture log("web=3");
        HttpDownloadClient fresh;
        fresh.SetResumeOffset(c.offset);
        fresh.SendRequest(server.Url("/endless"));
        EXPECT_EQ(fresh.IsOk(), c.ok);
        EXPECT_EQ(fresh.GetStatus(),
                  c.ok ? HttpDownloadStatus::Started : HttpDownloadStatus::FailedAtEnd);
        EXPECT_EQ(fresh.GetTotalSize(), c.ok ? largest : c.offset);
        EXPECT_FALSE(fresh.HasMore() && !c.ok);
        const std::string output = log.Finish();
        EXPECT_EQ(CountOf(output, "Bad response header: Content-Length: "), c.ok ? 0u : 1u)
            << output;
    }
}

TEST_F(HttpDownloadClientTest, AJsonAnswerEndsWithinTheTimeoutHoweverItIsSpaced)
{
    // Four bytes a second: every wait is far shorter than the timeout, the answer far longer.
    const std::string json = R"({"padding": ")" + std::string(200, 'x') + R"("})";
    RouteOptions trickle;
    trickle.bytesPerSecond = 4;
    server.AddAnswer("/trickled-body", 200, json, "application/json", trickle);
    trickle.fault = Fault::TrickleHeaders;
    server.AddAnswer("/trickled-header", 200, json, "application/json", trickle);
    RouteOptions silent;
    silent.fault = Fault::StallBeforeHeaders;
    server.AddAnswer("/silent", 200, json, "application/json", silent);

    HttpDownloadClient impatient(Poco::Timespan(1, 0));
    boost::property_tree::ptree tree;
    EXPECT_FALSE(impatient.GetJson(server.Url("/silent"), tree));
    const std::string noAnswer = impatient.GetProblem();
    EXPECT_FALSE(noAnswer.empty());
    for (const std::string path : {"/trickled-body", "/trickled-header"})
    {
        SCOPED_TRACE(path);
        LogCapture log("web=3");
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(impatient.GetJson(server.Url(path), tree));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_EQ(impatient.GetStatus(), HttpDownloadStatus::NoAnswer);
        EXPECT_EQ(impatient.GetProblem(), noAnswer);
        const std::string output = log.Finish();
        EXPECT_EQ(CountOf(output, "Error connecting to " + server.Url(path) + ": " + noAnswer), 1u)
            << output;
    }

    {
        // A TLS record header that announces 16 KiB, and then its bytes one by one: the
        // handshake waits for the whole record.
        TricklingListener handshake(std::string("\x16\x03\x03\x40\x00", 5) +
                                    std::string(35, '\x02'));
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(impatient.GetJson(
            "https://127.0.0.1:" + std::to_string(handshake.Port()) + "/trickled-handshake", tree));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_EQ(impatient.GetStatus(), HttpDownloadStatus::NoAnswer);
        EXPECT_EQ(impatient.GetProblem(), noAnswer);
    }

    // A download keeps going as long as each wait ends within the timeout.
    const std::string file = File.substr(0, 40);
    RouteOptions slow;
    slow.bytesPerSecond = 20;
    server.AddFile("/slow.exe", file, slow);
    const Transfer transfer = Fetch(impatient, server.Url("/slow.exe"));
    EXPECT_EQ(transfer.status, HttpDownloadStatus::Complete);
    EXPECT_EQ(transfer.body, file);
}

TEST_F(HttpDownloadClientTest, RefusedAnswersAreNotReadAndNotFollowed)
{
    RouteOptions redirect;
    redirect.fault = Fault::Redirect;
    redirect.location = server.Url("/setup.exe");
    server.AddFile("/moved", File, redirect);
    // Its coding is not the reason: an answer that is not accepted is not read either way.
    RouteOptions coded;
    coded.framing = Framing::ToClose;
    coded.headers = {{"Transfer-Encoding", "gzip"}};
    server.AddAnswer("/coded-error-page", 500, "\x1f\x8b", "text/html", coded);
    for (const std::string path : {"/unknown", "/moved", "/coded-error-page"})
    {
        SCOPED_TRACE(path);
        const Transfer transfer = Fetch(client, server.Url(path));
        EXPECT_FALSE(transfer.ok);
        EXPECT_EQ(transfer.status, HttpDownloadStatus::Started);
        EXPECT_EQ(transfer.body, "");
    }
    EXPECT_EQ(server.RequestCount(), 3u);
}

// A body ends at its last chunk, whatever Content-Length stands beside it; else at its
// Content-Length; else at the close. A close before the last chunk is a cut, as is a chunk
// framing that is not one.
TEST_F(HttpDownloadClientTest, BodiesAreReadAsTheirFramingSays)
{
    const auto route = [&](const std::string& path, Framing framing, std::uint64_t cutAfter = 0,
                           std::uint64_t bytesPerSecond = 0)
    {
        RouteOptions options;
        options.framing = framing;
        options.bytesPerSecond = bytesPerSecond;
        if (cutAfter > 0)
        {
            options.fault = Fault::CutBody;
            options.cutAfter = cutAfter;
        }
        server.AddFile(path, File, options);
    };
    route("/chunked", Framing::Chunked);
    route("/chunked-with-length", Framing::ChunkedWithContentLength);
    route("/to-the-close", Framing::ToClose);
    route("/chunked-cut-inside", Framing::Chunked, 700);
    // Pieces of 1000 bytes a chunk each: the cut comes after the first chunk.
    route("/chunked-cut-between", Framing::Chunked, 1000, 20'000);
    // Chunk framing written out by hand, with a Content-Length beside it that counts it all.
    const auto handMade = [&](const std::string& path, const std::string& body)
    {
        RouteOptions options;
        options.fault = Fault::TrickleHeaders; // the header as written, here at once
        options.bytesPerSecond = 1'000'000'000;
        options.headers = {{"Transfer-Encoding", "chunked"}};
        server.AddAnswer(path, 200, body, "application/octet-stream", options);
    };
    handMade("/extensions-and-trailer",
             "5;name=value\r\nhello\r\nA ; x\r\n0123456789\r\n0\r\nExpires: never\r\n\r\n");
    handMade("/not-chunks", "hello, world");
    handMade("/size-then-junk", "5x\r\nhello\r\n0\r\n\r\n");
    handMade("/no-line-end-after-data", "5\r\nhello!\r\n0\r\n\r\n");
    handMade("/endless-line", "5;" + std::string(10'000, 'x') + "\r\nhello\r\n0\r\n\r\n");
    struct Case
    {
        const char* path;
        std::string body;
        int status;
        std::int64_t total; // once read
    };
    const std::vector<Case> cases{
        {"/setup.exe", File, HttpDownloadStatus::Complete, 1500},
        {"/chunked", File, HttpDownloadStatus::Complete, 1500},
        {"/chunked-with-length", File, HttpDownloadStatus::Complete, 1500},
        {"/to-the-close", File, HttpDownloadStatus::Complete, 1500},
        {"/extensions-and-trailer", "hello0123456789", HttpDownloadStatus::Complete, 15},
        {"/chunked-cut-inside", File.substr(0, 700), HttpDownloadStatus::FailedInBody, -1},
        {"/chunked-cut-between", File.substr(0, 1000), HttpDownloadStatus::FailedInBody, -1},
        {"/not-chunks", "", HttpDownloadStatus::FailedInBody, -1},
        {"/size-then-junk", "", HttpDownloadStatus::FailedInBody, -1},
        {"/no-line-end-after-data", "hello", HttpDownloadStatus::FailedInBody, -1},
        {"/endless-line", "", HttpDownloadStatus::FailedInBody, -1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.path);
        const Transfer transfer = Fetch(client, server.Url(c.path));
        EXPECT_TRUE(transfer.ok);
        EXPECT_EQ(transfer.status, c.status);
        EXPECT_TRUE(transfer.body == c.body) << transfer.body.size();
        EXPECT_EQ(client.GetTotalSize(), c.total);
        EXPECT_DOUBLE_EQ(client.GetProgress(), c.total < 0 ? 0.0 : 1.0);
    }
}

// The last transfer coding decides: chunked alone is read; any other coding, before chunked or
// in its place, cannot be undone. Without a coding, one length frames the body, two do not.
// Nothing of a refused answer is handed out.
TEST_F(HttpDownloadClientTest, AnswersWhoseFramingCannotBeReadAreRefusedUnread)
{
    const auto chunkedAs = [&](const std::string& path, std::vector<std::string> codings)
    {
        RouteOptions options;
        options.framing = Framing::Chunked; // real chunks, under the codings given
        for (const std::string& coding : codings)
            options.headers.emplace_back("Transfer-Encoding", coding);
        server.AddFile(path, File, options);
    };
    chunkedAs("/gzip-chunked", {"gzip, chunked"});
    chunkedAs("/gzip-then-chunked-field", {"gzip", "chunked"});
    chunkedAs("/chunked-gzip", {"chunked, gzip"});
    chunkedAs("/chunked-twice", {"chunked", "chunked"});
    chunkedAs("/capitals", {"Chunked"});
    chunkedAs("/empty-elements", {" , chunked ,"});
    RouteOptions gzipToTheClose;
    gzipToTheClose.framing = Framing::ToClose;
    gzipToTheClose.headers = {{"Transfer-Encoding", "gzip"}};
    server.AddFile("/gzip", File, gzipToTheClose);
    AddRawAnswer("/two-lengths", File, {{"Content-Length", "1500"}, {"Content-Length", "1400"}});
    AddRawAnswer("/two-lengths-in-one-field", File, {{"Content-Length", "1400, 1500"}});
    AddRawAnswer("/one-length-twice", File,
                 {{"Content-Length", "1500"}, {"Content-Length", "1500"}});
    AddRawAnswer("/one-length-twice-in-one-field", File, {{"Content-Length", "1500, 1500"}});
    // No coding at all: the body runs to the close, whatever length stands beside it.
    AddRawAnswer("/no-coding", File, {{"Transfer-Encoding", " , "}, {"Content-Length", "100"}});
    RouteOptions ignoring;
    ignoring.ignoreRange = true;
    ignoring.framing = Framing::Chunked;
    ignoring.headers = {{"Transfer-Encoding", "gzip, chunked"}};
    server.AddFile("/gzip-chunked-whole-file", File, ignoring);
    struct Case
    {
        const char* path;
        const char* refusal; // empty: the answer is read
        std::int64_t offset = 0;
    };
    const std::vector<Case> cases{
        {"/gzip-chunked", "the Transfer-Encoding \"gzip, chunked\" cannot be undone"},
        {"/gzip-then-chunked-field", "the Transfer-Encoding \"gzip, chunked\" cannot be undone"},
        {"/chunked-gzip", "the Transfer-Encoding \"chunked, gzip\" cannot be undone"},
        {"/chunked-twice", "the Transfer-Encoding \"chunked, chunked\" cannot be undone"},
        {"/gzip", "the Transfer-Encoding \"gzip\" cannot be undone"},
        {"/capitals", ""},
        {"/empty-elements", ""},
        {"/two-lengths", "differing Content-Length values: 1500, 1400"},
        {"/two-lengths-in-one-field", "differing Content-Length values: 1400, 1500"},
        {"/one-length-twice", ""},
        {"/one-length-twice-in-one-field", ""},
        {"/no-coding", ""},
        {"/gzip-chunked", "the Transfer-Encoding \"gzip, chunked\" cannot be undone", 1000},
        // Refused, so not taken as the whole file either.
        {"/gzip-chunked-whole-file", "the Transfer-Encoding \"gzip, chunked\" cannot be undone",
         1000},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.path);
        const bool read = *c.refusal == '\0';
        LogCapture log("web=1");
        HttpDownloadClient fresh;
        fresh.SetResumeOffset(c.offset);
        const Transfer transfer = Fetch(fresh, server.Url(c.path));
        EXPECT_EQ(transfer.ok, read);
        EXPECT_EQ(transfer.status,
                  read ? HttpDownloadStatus::Complete : HttpDownloadStatus::FailedAtEnd);
        EXPECT_TRUE(transfer.body == (read ? File : "")) << transfer.body.size();
        EXPECT_FALSE(fresh.HasMore());
        EXPECT_EQ(CountOf(fresh.GetProblem(), c.refusal), 1u) << fresh.GetProblem();
        const std::string output = log.Finish();
        EXPECT_EQ(CountOf(output, "Refused answer from " + server.Url(c.path) + ": " + c.refusal),
                  read ? 0u : 1u)
            << output;
        EXPECT_EQ(CountOf(output, "Error connecting to "), 0u) << output;
        EXPECT_EQ(CountOf(output, "Whole file sent instead"), 0u) << output;
    }
}

// Interim answers (1xx) before the final one are read past, however many; 101 would switch
// protocols and is the final answer, which is not accepted, as is a code below 100.
TEST_F(HttpDownloadClientTest, InterimAnswersAreReadPast)
{
    struct Case
    {
        const char* name;
        std::vector<std::string> interim;
        int code; // of the answer taken as final
    };
    const std::vector<Case> cases{
        {"early hints", {"103 Early Hints\r\nLink: </style.css>; rel=preload"}, 200},
        {"several",
         {"100 Continue", "102 Processing", "103 Early Hints\r\nLink: </a.css>; rel=preload",
          "103 Early Hints\r\nLink: </b.css>; rel=preload", "199 Misc"},
         200},
        {"many", std::vector<std::string>(200, "102 Processing"), 200},
        {"switching protocols", {"101 Switching Protocols\r\nUpgrade: other"}, 101},
        {"below 100", {"099 Strange"}, 99},
    };
    for (const Framing framing : {Framing::ContentLength, Framing::Chunked})
    {
        for (const Case& c : cases)
        {
            SCOPED_TRACE(std::string(c.name) + (framing == Framing::Chunked ? ", chunked" : ""));
            RouteOptions options;
            options.framing = framing;
            options.interim = c.interim;
            server.AddFile("/hinted.exe", File, options);
            const Transfer transfer = Fetch(client, server.Url("/hinted.exe"));
            const bool ok = c.code == 200;
            EXPECT_EQ(transfer.ok, ok);
            EXPECT_EQ(client.GetResponseCode(), c.code);
            EXPECT_EQ(transfer.status,
                      ok ? HttpDownloadStatus::Complete : HttpDownloadStatus::Started);
            EXPECT_TRUE(transfer.body == (ok ? File : "")) << transfer.body.size();
        }
    }
}

// One client serves one request after another: whatever an answer cut inside its chunk framing
// leaves behind is not read as part of the next one.
TEST_F(HttpDownloadClientTest, EachAnswerIsDecodedAfresh)
{
    RouteOptions chunked;
    chunked.framing = Framing::Chunked;
    server.AddFile("/chunked", File, chunked); // one chunk: "5dc", its 1500 bytes, the last chunk
    struct Case
    {
        const char* name;
        std::string cutBody;
        std::string bodyBefore;
    };
    const std::vector<Case> cases{
        {"inside a size line", "5dc", ""},
        {"inside an extension", "5;name=va", ""},
        {"inside a chunk's data", "5dc\r\n" + File.substr(0, 100), File.substr(0, 100)},
        {"before the line end after the data", "5\r\nhello", "hello"},
        {"inside the line end after the data", "5\r\nhello\r", "hello"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        AddRawAnswer("/cut", c.cutBody, {{"Transfer-Encoding", "chunked"}});
        HttpDownloadClient one;
        const Transfer cut = Fetch(one, server.Url("/cut"));
        EXPECT_EQ(cut.status, HttpDownloadStatus::FailedInBody);
        EXPECT_EQ(cut.body, c.bodyBefore);
        const Transfer next = Fetch(one, server.Url("/chunked"));
        EXPECT_EQ(next.status, HttpDownloadStatus::Complete);
        EXPECT_TRUE(next.body == File) << next.body.size();
    }
}

// A size line is hexadecimal digits (the size, at most 2^63 - 1), then optional blanks and
// extensions; a line ends in CRLF or a bare LF, and is at most 8192 bytes, its CR included.
// A line that is not that is a cut: the bytes before it are the body so far.
TEST_F(HttpDownloadClientTest, ChunkSizeLinesAreReadAsTheirGrammarSays)
{
    const std::string end = "0\r\n\r\n";
    const std::string hello = "5\r\nhello\r\n";
    // A first size line of exactly length bytes before its LF, its CR included.
    const auto lineOf = [](std::size_t length)
    { return "5;" + std::string(length - 3, 'x') + "\r\n"; };
    struct Case
    {
        const char* name;
        std::string body;
        bool complete;
        std::string read;
    };
    const std::vector<Case> cases{
        {"bare LF line ends", "5\nhello\n0\n\n", true, "hello"},
        {"a TAB before an extension", "5\t;x=y\r\nhello\r\n0\t;z\r\n\r\n", true, "hello"},
        {"blanks before an extension", "5 \t ;x\r\nhello\r\n" + end, true, "hello"},
        {"leading zeros", "0005\r\nhello\r\n" + end, true, "hello"},
        {"both cases of hexadecimal", "a\r\n0123456789\r\nB\r\n0123456789a\r\n" + end, true,
         "01234567890123456789a"},
        {"a line of 8192 bytes", lineOf(8192) + "hello\r\n" + end, true, "hello"},
        {"a line of 8193 bytes", lineOf(8193) + "hello\r\n" + end, false, ""},
        {"the largest size", "7fffffffffffffff\r\nhello\r\n" + end, false, "hello\r\n" + end},
        {"2^63", "8000000000000000\r\nhello\r\n" + end, false, ""},
        {"2^64 - 1", "ffffffffffffffff\r\nhello\r\n" + end, false, ""},
        {"2^64", "10000000000000000\r\nhello\r\n" + end, false, ""},
        {"0x after a chunk", hello + "0x\r\n\r\n", false, "hello"},
        {"0x5 after a chunk", hello + "0x5\r\nworld\r\n" + end, false, "hello"},
        {"an empty line after a chunk", hello + "\r\n\r\n", false, "hello"},
        {"an empty line first", "\r\n" + hello + end, false, ""},
        {"a blank before the size", " 5\r\nhello\r\n" + end, false, ""},
        {"a sign", "+5\r\nhello\r\n" + end, false, ""},
        {"no digits before an extension", ";x\r\nhello\r\n" + end, false, ""},
        {"a CR alone as line end", "5\rhello\r\n" + end, false, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        AddRawAnswer("/lines", c.body, {{"Transfer-Encoding", "chunked"}});
        const Transfer transfer = Fetch(client, server.Url("/lines"));
        EXPECT_EQ(transfer.status,
                  c.complete ? HttpDownloadStatus::Complete : HttpDownloadStatus::FailedInBody);
        EXPECT_EQ(transfer.body, c.read);
    }
}

// The JSON answer's limits do not depend on a length: its size, its number of values and the
// whole answer's deadline.
TEST_F(HttpDownloadClientTest, JsonAnswersWithoutALengthKeepTheirLimits)
{
    std::string zeros = "0";
    for (int i = 0; i < 10'000; ++i)
        zeros += ",0";
    struct Case
    {
        const char* name;
        std::string body;
        std::uint64_t bytesPerSecond; // 0: at full speed, to the client with the usual timeout
        int status;
        std::string problem; // empty: the answer is read
    };
    const Case cases[] = {
        {"small", R"({"total": 1})", 0, HttpDownloadStatus::Complete, ""},
        {"over 8 MiB", "[\"" + std::string(9 * 1024 * 1024, 'x') + "\"]", 0,
         HttpDownloadStatus::Started, "the answer is larger than 8388608 bytes"},
        {"over 10000 values", "[" + zeros + "]", 0, HttpDownloadStatus::Complete,
         "the answer is not JSON (more than 10000 values)"},
        {"past the deadline", R"({"padding": ")" + std::string(100, 'x') + R"("})", 4,
         HttpDownloadStatus::NoAnswer, Poco::TimeoutException().displayText()},
    };
    // 9 MiB may take more than a second on a loaded machine under a sanitizer: only the answer
    // that is held back meets the short deadline.
    HttpDownloadClient impatient(Poco::Timespan(1, 0));
    for (const Framing framing : {Framing::Chunked, Framing::ToClose})
    {
        for (const Case& c : cases)
        {
            SCOPED_TRACE(std::string(c.name) + (framing == Framing::Chunked ? ", chunked" : ""));
            RouteOptions options;
            options.framing = framing;
            options.bytesPerSecond = c.bytesPerSecond;
            server.AddAnswer("/api", 200, c.body, "application/json", options);
            HttpDownloadClient& reader = c.bytesPerSecond == 0 ? client : impatient;
            boost::property_tree::ptree tree;
            EXPECT_EQ(reader.GetJson(server.Url("/api"), tree), c.problem.empty());
            EXPECT_EQ(reader.GetStatus(), c.status);
            EXPECT_EQ(reader.GetProblem(), c.problem);
            if (c.problem.empty())
            {
                EXPECT_EQ(tree.get<int>("total", 0), 1);
            }
        }
    }
}

// A connection that breaks or goes silent before the body's end is a cut, whatever the framing:
// also for a body that ends at the close, as only the server's own close ends it.
TEST_F(HttpDownloadClientTest, BrokenBodiesEndInAFailureNotInCompletion)
{
    struct Case
    {
        const char* name;
        Framing framing;
        Fault fault;
    };
    const std::vector<Case> cases{
        {"cut", Framing::ContentLength, Fault::CutBody},
        {"reset", Framing::ContentLength, Fault::ResetBody},
        {"stalled", Framing::ContentLength, Fault::StallAfterHeaders},
        {"chunked, reset", Framing::Chunked, Fault::ResetBody},
        {"chunked, stalled", Framing::Chunked, Fault::StallAfterHeaders},
        {"to the close, reset", Framing::ToClose, Fault::ResetBody},
        {"to the close, stalled", Framing::ToClose, Fault::StallAfterHeaders},
    };
    HttpDownloadClient impatient(Poco::Timespan(0, 300'000));
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        RouteOptions options;
        options.framing = c.framing;
        options.fault = c.fault;
        options.cutAfter = 700;
        server.AddFile("/broken", File, options);
        const Transfer transfer = Fetch(impatient, server.Url("/broken"));
        EXPECT_TRUE(transfer.ok);
        EXPECT_EQ(transfer.status, HttpDownloadStatus::FailedInBody);
        // What came before the break, at most: a reset may take bytes still in flight with it.
        EXPECT_LE(transfer.body.size(), c.fault == Fault::StallAfterHeaders ? 0u : 700u);
        EXPECT_EQ(transfer.body, File.substr(0, transfer.body.size()));
    }
}

TEST_F(HttpDownloadClientTest, UrlsWithoutSchemeGetHttpAndTheRootTarget)
{
    const std::string hostAndPort = "127.0.0.1:" + std::to_string(server.Port());
    struct Case
    {
        std::string url;
        std::string target; // sent on the request line, and logged as it is sent
    };
    const std::vector<Case> cases{
        {"HTTP://" + hostAndPort + "/setup.exe", "/setup.exe"},
        {hostAndPort + "/setup.exe?x=1", "/setup.exe?x=1"},
        {hostAndPort, "/"},
        {hostAndPort + "/files/%2E%2E%2F%2E%2E%2Fadmin", "/files/%2E%2E%2F%2E%2E%2Fadmin"},
        {hostAndPort + "/a%2Fb?sku=x%26y", "/a%2Fb?sku=x%26y"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.url);
        LogCapture log("web=0");
        const std::size_t before = server.RequestCount();
        client.SendRequest(c.url);
        ASSERT_TRUE(server.WaitForRequests(before + 1));
        EXPECT_EQ(server.LastRequest().uri, c.target);
        const std::string output = log.Finish();
        EXPECT_EQ(CountOf(output, "Request URI: http://" + hostAndPort + c.target + "\n"), 1u)
            << output;
    }
}

TEST_F(HttpDownloadClientTest, RequestsFollowTheUrlToAnotherServer)
{
    TestHttpServer other;
    other.AddAnswer("/other", 200, "second");
    EXPECT_EQ(Fetch(client, server.Url("/setup.exe")).body, File);
    EXPECT_EQ(Fetch(client, other.Url("/other")).body, "second");
    EXPECT_EQ(Fetch(client, server.Url("/setup.exe")).body, File);
    EXPECT_EQ(server.RequestCount(), 2u);
    EXPECT_EQ(other.RequestCount(), 1u);
}

TEST_F(HttpDownloadClientTest, FailuresBeforeAnAnswerGiveStatusFiveAndOneLine)
{
    RouteOptions stall;
    stall.fault = Fault::StallBeforeHeaders;
    server.AddFile("/silent", File, stall);
    struct Case
    {
        const char* name;
        std::string url;
        bool parsed;
        std::string problem; // the connection's own error, in words
    };
    const std::vector<Case> cases{
        {"refused", TestHttpServer::RefusedUrl("/setup.exe"), true,
         Poco::Net::ConnectionRefusedException().displayText()},
        {"silent", server.Url("/silent"), true, Poco::TimeoutException().displayText()},
        {"bad percent sign: nothing is sent", server.Url("/a%zz"), false, "URI"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::size_t before = server.RequestCount();
        LogCapture log("web=0");
        HttpDownloadClient impatient(Poco::Timespan(0, 300'000));
        const Transfer transfer = Fetch(impatient, c.url);
        EXPECT_FALSE(transfer.ok);
        EXPECT_EQ(transfer.status, HttpDownloadStatus::NoAnswer);
        const std::string output = log.Finish();
        EXPECT_EQ(CountOf(output, "Error connecting to " + c.url + ": "), 1u) << output;
        EXPECT_NE(impatient.GetProblem().find(c.problem), std::string::npos)
            << impatient.GetProblem();
        EXPECT_EQ(CountOf(output, "Request URI: "), c.parsed ? 1u : 0u);
        if (!c.parsed)
        {
            EXPECT_EQ(server.RequestCount(), before);
        }
    }
}

TEST_F(HttpDownloadClientTest, CredentialsAuthenticateButNeverReachTheLog)
{
    const std::string hostAndPort = "127.0.0.1:" + std::to_string(server.Port());
    const std::string refused =
        TestHttpServer::RefusedUrl("/setup.exe").substr(std::string("http://").size());
    struct Case
    {
        const char* name;
        std::string userInfo; // as written in the URL
        std::string sent;     // "user:password" as the server decodes it from Basic
    };
    // The passwords hold QQ and WW: neither may show anywhere in the log.
    const std::vector<Case> cases{
        {"plain", "alice:QQWW", "alice:QQWW"},
        {"'@' in the password", "alice:QQ@WW", "alice:QQ@WW"},
        {"'@' escaped", "alice:QQ%40WW", "alice:QQ@WW"},
        {"'/' in the password", "alice:QQ/WW", "alice:QQ/WW"},
        {"'?' in the password", "alice:QQ?WW", "alice:QQ?WW"},
        {"escaped user and ':' in the password", "al%69ce:QQ:WW", "alice:QQ:WW"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        LogCapture log("web=0");
        EXPECT_EQ(Fetch(client, "http://" + c.userInfo + "@" + hostAndPort + "/setup.exe").body,
                  File);
        Poco::Net::HTTPRequest request;
        request.set("Authorization", server.LastRequest().headers.get("Authorization", ""));
        const Poco::Net::HTTPBasicCredentials sent(request);
        EXPECT_EQ(sent.getUsername() + ":" + sent.getPassword(), c.sent);

        Fetch(client, "http://" + c.userInfo + "@" + refused);
        const std::string output = log.Finish();
        EXPECT_EQ(CountOf(output, "Authenticate with alice\n"), 2u) << output;
        EXPECT_EQ(CountOf(output, "QQ"), 0u) << output;
        EXPECT_EQ(CountOf(output, "WW"), 0u) << output;
        EXPECT_EQ(CountOf(output, "alice@"), 0u) << output;
        EXPECT_EQ(CountOf(output, "Error connecting to http://" + refused + ": "), 1u) << output;
    }
}

TEST(UrlWithoutUserInfoTest, StripsTheUserInfoWhateverFollowsIt)
{
    struct Case
    {
        std::string url;
        std::string shown;
    };
    const std::vector<Case> cases{
        {"http://host/setup.exe", "http://host/setup.exe"},
        {"http://a:b@host:81/x", "http://host:81/x"},
        {"http://a:b@c@host/x", "http://host/x"},
        {"http://a:b/c@host/x", "http://host/x"},
        {"http://a:b?c@host/x", "http://host/x"},
        {"a:b@host/x", "host/x"},
        {"http://host:8080/files/user@example.exe", "http://host:8080/files/user@example.exe"},
        {"http://[::1]/a@b", "http://[::1]/a@b"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(UrlWithoutUserInfo(c.url), c.shown) << c.url;
}

TEST(HttpDownloadClientTlsTest, HttpsIsVerifiedAgainstTheTrustedAuthorities)
{
    Velmora::Testing::TestCertificates certificates;
    Velmora::Testing::TestCertificates strangers;
    Velmora::Testing::TestCertificates elsewhere("updates.example");
    struct Case
    {
        const char* name;
        const Velmora::Testing::TestCertificates& served;
        std::string trusted;
        bool ok;
    };
    const std::vector<Case> cases{
        {"trusted authority", certificates, certificates.CaFile(), true},
        {"unknown authority", certificates, strangers.CaFile(), false},
        {"trusted authority, another host's name", elsewhere, elsewhere.CaFile(), false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TestHttpServer server(c.served);
        server.AddFile("/setup.exe", File);
        Velmora::Testing::ScopedEnvironment environment;
        environment.Set("SSL_CERT_FILE", c.trusted);
        environment.Set("SSL_CERT_DIR", certificates.Folder() + "/none");
        HttpDownloadClient client;
        const Transfer transfer = Fetch(client, server.Url("/setup.exe"));
        EXPECT_EQ(transfer.ok, c.ok);
        EXPECT_EQ(transfer.body, c.ok ? File : "");
        EXPECT_EQ(transfer.status,
                  c.ok ? HttpDownloadStatus::Complete : HttpDownloadStatus::NoAnswer);
    }
}

TEST_F(HttpDownloadClientTest, AResumedTransferStartsAtTheFractionAlreadyThere)
{
    RouteOptions cut;
    cut.fault = Fault::CutBody;
    cut.cutAfter = 600;
    cut.faultCount = 1;
    server.AddFile("/flaky.exe", File, cut);
    std::ostringstream file;
    EXPECT_EQ(Fetch(client, server.Url("/flaky.exe"), file).status,
              HttpDownloadStatus::FailedInBody);
    EXPECT_EQ(client.GetPosition(), 600);

    client.SetResumeOffset(600);
    client.SendRequest(server.Url("/flaky.exe"));
    ASSERT_TRUE(client.IsOk());
    EXPECT_EQ(client.GetTotalSize(), 1500);
    EXPECT_DOUBLE_EQ(client.GetProgress(), 0.4);
    while (client.HasMore())
        client.ReadChunk(file);
    EXPECT_EQ(client.GetStatus(), HttpDownloadStatus::Complete);
    EXPECT_EQ(file.str(), File);
}

// A cancel cuts a request whose server holds back its answer or its body (here for an hour,
// beyond the 10-second timeout): from another thread while the request waits, or, when it came
// before the request had connected, as soon as it has, before the request goes out.
TEST_F(HttpDownloadClientTest, CancelCutsARequestThatTheServerHoldsBack)
{
    RouteOptions toTheClose;
    toTheClose.framing = Framing::ToClose;
    server.AddFile("/to-the-close.exe", File, toTheClose);
    struct Case
    {
        Fault heldBack;
        int statusWhileWaiting; // as a connection that broke there
        Framing framing = Framing::ContentLength;
    };
    const Case cases[] = {
        {Fault::StallBeforeHeaders, HttpDownloadStatus::NoAnswer},
        {Fault::StallAfterHeaders, HttpDownloadStatus::FailedInBody},
        // Its end is the close: the one that the cancel makes is not it.
        {Fault::StallAfterHeaders, HttpDownloadStatus::FailedInBody, Framing::ToClose},
        {Fault::StallAfterHeaders, HttpDownloadStatus::FailedInBody, Framing::Chunked},
    };
    for (const Case& c : cases)
    {
        for (const bool beforeConnecting : {false, true})
        {
            SCOPED_TRACE(std::to_string(c.statusWhileWaiting) +
                         (c.framing == Framing::ToClose   ? " to the close"
                          : c.framing == Framing::Chunked ? " chunked"
                                                          : "") +
                         (beforeConnecting ? " before" : " while"));
            RouteOptions options;
            options.fault = c.heldBack;
            options.framing = c.framing;
            server.AddFile("/held.exe", File, options);
            const std::size_t asked = server.RequestCount();
            HttpDownloadClient held;
            // As the download driver does: the cancel is told first, then the transfer cut.
            std::atomic<bool> cancelled{beforeConnecting};
            held.SetCancelCheck([&cancelled] { return cancelled.load(); });
            const auto cancel = [&]
            {
                cancelled = true;
                held.CancelTransfer();
            };
            const bool headersCome = c.heldBack == Fault::StallAfterHeaders;
            std::thread canceller;
            if (!beforeConnecting && !headersCome) // once the request waits for the answer
                canceller = std::thread(
                    [&]
                    {
                        if (server.WaitForRequests(asked + 1))
                            cancel();
                    });
            const auto start = std::chrono::steady_clock::now();
            held.SendRequest(server.Url("/held.exe"));
            if (!beforeConnecting && headersCome) // the body is still to come
                canceller = std::thread(cancel);
            std::ostringstream body;
            while (held.IsOk() && held.HasMore())
                held.ReadChunk(body);
            const auto took = std::chrono::steady_clock::now() - start;
            if (canceller.joinable())
                canceller.join();
            EXPECT_EQ(held.GetStatus(),
                      beforeConnecting ? HttpDownloadStatus::NoAnswer : c.statusWhileWaiting);
            EXPECT_EQ(body.str(), "");
            EXPECT_LT(took, std::chrono::seconds(5)); // generous, for a loaded machine

            // The next request's close is the end of its body again.
            cancelled = false;
            const Transfer next = Fetch(held, server.Url("/to-the-close.exe"));
            EXPECT_EQ(next.status, HttpDownloadStatus::Complete);
            EXPECT_EQ(next.body, File);
        }
    }
}
