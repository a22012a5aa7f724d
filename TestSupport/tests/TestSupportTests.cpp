#include "TestSupport/ScopedEnvironment.h"
#include "TestSupport/TemporaryFolder.h"
#include "TestSupport/TestCertificates.h"
#include "TestSupport/TestHttpServer.h"
#include "TestSupport/TestInstaller.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SSLException.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/StreamCopier.h>
#include <Poco/String.h>
#include <Poco/TemporaryFile.h>
#include <boost/filesystem/operations.hpp>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <utility>
#include <vector>

namespace
{
using namespace Velmora::Testing;
using Poco::Net::HTTPMessage;
using Poco::Net::HTTPRequest;
using Poco::Net::HTTPResponse;
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Reply
{
    HTTPResponse response;
    std::string body;
    bool bodyFailed = false; // the body stream broke, e.g. on a timeout
};

Reply Exchange(Poco::Net::HTTPClientSession& session, HTTPRequest& request,
               const std::string& body = "")
{
    if (!body.empty())
        request.setContentLength(static_cast<std::streamsize>(body.size()));
    session.sendRequest(request) << body;
    Reply reply;
    std::istream& stream = session.receiveResponse(reply.response);
    Poco::StreamCopier::copyToString(stream, reply.body);
    reply.bodyFailed = stream.bad();
    return reply;
}

Reply Get(std::uint16_t port, const std::string& path, const Headers& headers = {},
          Poco::Timespan timeout = Poco::Timespan(5, 0))
{
    Poco::Net::HTTPClientSession session("127.0.0.1", port);
    session.setTimeout(timeout);
    // As download clients do; a server that forgets to close a cut answer then shows.
    session.setKeepAlive(true);
    HTTPRequest request(HTTPRequest::HTTP_GET, path, HTTPMessage::HTTP_1_1);
    for (const auto& [name, value] : headers)
        request.set(name, value);
    return Exchange(session, request);
}

std::string Header(const Reply& reply, const std::string& name)
{
    return reply.response.get(name, "<absent>");
}

// ---- files and ranges ----

// Several copy chunks long, so ranges start and end inside later chunks.
constexpr std::uint64_t FileSize = 200000;
constexpr std::uint32_t Seed = 7;

class RangeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        {
            Poco::FileOutputStream out(diskFile.path(), std::ios::binary);
            out << content;
        }
        server.AddFile("/memory", content);
        server.AddFileFromDisk("/disk", diskFile.path());
        server.AddGeneratedFile("/generated", FileSize, Seed);
        RouteOptions ignore;
        ignore.ignoreRange = true;
        server.AddFile("/ignoring", content, ignore);
    }

    const std::string content = TestHttpServer::GeneratedBytes(Seed, 0, FileSize);
    Poco::TemporaryFile diskFile;
    TestHttpServer server;
};

TEST_F(RangeTest, AnswersRangesFromEverySource)
{
    struct Case
    {
        const char* name;
        const char* range; // null: no Range header
        int status;
        const char* contentRange; // null: none expected
        std::uint64_t first;
        std::uint64_t length;
    };
    const Case cases[] = {
        {"no range", nullptr, 200, nullptr, 0, FileSize},
        {"open from 0", "bytes=0-", 206, "bytes 0-199999/200000", 0, FileSize},
        {"open from inside", "bytes=70000-", 206, "bytes 70000-199999/200000", 70000, 130000},
        {"closed", "bytes=65530-131080", 206, "bytes 65530-131080/200000", 65530, 65551},
        {"end past the file", "bytes=199990-500000", 206, "bytes 199990-199999/200000", 199990, 10},
        {"last byte", "bytes=199999-", 206, "bytes 199999-199999/200000", 199999, 1},
        {"suffix", "bytes=-5", 206, "bytes 199995-199999/200000", 199995, 5},
        {"start at the end", "bytes=200000-", 416, "bytes */200000", 0, 0},
        {"start past the end", "bytes=300000-300010", 416, "bytes */200000", 0, 0},
        {"malformed, served whole", "bytes=x-", 200, nullptr, 0, FileSize},
        {"reversed, served whole", "bytes=20-10", 200, nullptr, 0, FileSize},
        {"several, served whole", "bytes=0-1,5-6", 200, nullptr, 0, FileSize},
    };
    for (const char* path : {"/memory", "/disk", "/generated"})
    {
        for (const Case& c : cases)
        {
            SCOPED_TRACE(std::string(path) + ": " + c.name);
            const Reply reply =
                Get(server.Port(), path, c.range ? Headers{{"Range", c.range}} : Headers{});
            EXPECT_EQ(reply.response.getStatus(), c.status);
            EXPECT_EQ(Header(reply, "Content-Range"), c.contentRange ? c.contentRange : "<absent>");
            EXPECT_EQ(reply.response.getContentLength64(), static_cast<Poco::Int64>(c.length));
            EXPECT_EQ(Header(reply, "Accept-Ranges"), "bytes");
            EXPECT_TRUE(reply.body == content.substr(c.first, c.length));
        }
    }
}

TEST_F(RangeTest, IgnoringRouteSendsTheWholeFile)
{
    const Reply reply = Get(server.Port(), "/ignoring", {{"Range", "bytes=70000-"}});
    EXPECT_EQ(reply.response.getStatus(), 200);
    EXPECT_EQ(Header(reply, "Content-Range"), "<absent>");
    EXPECT_EQ(Header(reply, "Accept-Ranges"), "<absent>");
    EXPECT_TRUE(reply.body == content);
}

TEST(TestHttpServer, GeneratedBytesDependOnSeedAndOffset)
{
    const std::string whole = TestHttpServer::GeneratedBytes(1, 0, 64);
    EXPECT_EQ(TestHttpServer::GeneratedBytes(1, 13, 20), whole.substr(13, 20));
    EXPECT_NE(TestHttpServer::GeneratedBytes(2, 0, 64), whole);
    EXPECT_NE(whole.substr(0, 8), whole.substr(8, 8));
}

// ---- answers and faults ----

TEST(TestHttpServer, AnswersWithChosenStatusTypeAndHeaders)
{
    TestHttpServer server;
    RouteOptions options;
    options.headers = {{"X-Request-Id", "42"}};
    server.AddAnswer("/api/resources", 201, R"({"ok":true})", "application/json", options);

    const Reply reply = Get(server.Port(), "/api/resources?page=2");
    EXPECT_EQ(reply.response.getStatus(), 201);
    EXPECT_EQ(reply.response.getContentType(), "application/json");
    EXPECT_EQ(Header(reply, "X-Request-Id"), "42");
    EXPECT_EQ(reply.body, R"({"ok":true})");
    // An answer is not a file: it ignores Range.
    EXPECT_EQ(Get(server.Port(), "/api/resources", {{"Range", "bytes=3-"}}).body, R"({"ok":true})");

    EXPECT_EQ(Get(server.Port(), "/api/other").response.getStatus(), 404);
}

TEST(TestHttpServer, StatusFaults)
{
    struct Case
    {
        Fault fault;
        int status;
        const char* location;
    };
    for (const Case& c :
         {Case{Fault::NotFound, 404, "<absent>"}, Case{Fault::ServerError, 500, "<absent>"},
          Case{Fault::Redirect, 302, "http://127.0.0.1:1/elsewhere"}})
    {
        SCOPED_TRACE(c.status);
        TestHttpServer server;
        RouteOptions options;
        options.fault = c.fault;
        options.location = "http://127.0.0.1:1/elsewhere";
        server.AddFile("/file", "content", options);
        const Reply reply = Get(server.Port(), "/file");
        EXPECT_EQ(reply.response.getStatus(), c.status);
        EXPECT_EQ(Header(reply, "Location"), c.location);
        EXPECT_EQ(reply.body, "");
    }
}

TEST(TestHttpServer, FaultCountLimitsTheFaultToTheFirstRequests)
{
    TestHttpServer server;
    RouteOptions options;
    options.fault = Fault::ServerError;
    options.faultCount = 2;
    server.AddFile("/file", "content", options);
    EXPECT_EQ(Get(server.Port(), "/file").response.getStatus(), 500);
    EXPECT_EQ(Get(server.Port(), "/file").response.getStatus(), 500);
    const Reply third = Get(server.Port(), "/file");
    EXPECT_EQ(third.response.getStatus(), 200);
    EXPECT_EQ(third.body, "content");

    // Adding the route again starts counting afresh.
    server.AddFile("/file", "content", options);
    EXPECT_EQ(Get(server.Port(), "/file").response.getStatus(), 500);
}

// The answer to a GET of path as the server writes it: header and body bytes, framing and all.
std::pair<std::string, std::string> RawAnswer(std::uint16_t port, const std::string& path)
{
    Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", port));
    socket.setReceiveTimeout(Poco::Timespan(5, 0));
    const std::string request =
        "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    socket.sendBytes(request.data(), static_cast<int>(request.size()));
    std::string answer;
    char buffer[65536];
    for (int count = 0; (count = socket.receiveBytes(buffer, sizeof buffer)) > 0;)
        answer.append(buffer, static_cast<std::size_t>(count));
    const std::size_t headerEnd = answer.find("\r\n\r\n") + 4;
    return {answer.substr(0, headerEnd), answer.substr(headerEnd)};
}

TEST(TestHttpServer, FramingsAndCutsOnTheWire)
{
    const std::string content = TestHttpServer::GeneratedBytes(3, 0, 100000);
    // Pieces of 64 KiB: 0x10000 bytes, then the remaining 0x86a0.
    const std::string firstChunk = "10000\r\n" + content.substr(0, 65536) + "\r\n";
    const std::string chunks = firstChunk + "86a0\r\n" + content.substr(65536) + "\r\n0\r\n\r\n";
    struct Case
    {
        const char* name;
        Framing framing;
        bool cut; // after 1000 bytes of the body
        bool chunked;
        bool hasLength;
        std::string body; // as sent
    };
    const Case cases[] = {
        {"length", Framing::ContentLength, false, false, true, content},
        {"chunked", Framing::Chunked, false, true, false, chunks},
        {"chunked with a length", Framing::ChunkedWithContentLength, false, true, true, chunks},
        {"to the close", Framing::ToClose, false, false, false, content},
        {"length, cut", Framing::ContentLength, true, false, true, content.substr(0, 1000)},
        {"chunked, cut inside its first chunk", Framing::Chunked, true, true, false,
         "10000\r\n" + content.substr(0, 1000)},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TestHttpServer server;
        RouteOptions options;
        options.framing = c.framing;
        if (c.cut)
        {
            options.fault = Fault::CutBody;
            options.cutAfter = 1000;
        }
        server.AddFile("/file", content, options);

        const auto [header, body] = RawAnswer(server.Port(), "/file");
        EXPECT_EQ(header.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << header;
        EXPECT_EQ(header.find("\r\nTransfer-Encoding: chunked\r\n") != std::string::npos, c.chunked)
            << header;
        EXPECT_EQ(header.find("\r\nContent-Length: 100000\r\n") != std::string::npos, c.hasLength)
            << header;
        EXPECT_TRUE(body == c.body) << body.size();
    }
}

// Interim answers go out first, each ended by an empty line; a header name given twice is sent
// as two fields, whichever way the header is written.
TEST(TestHttpServer, InterimAnswersAndRepeatedFieldsOnTheWire)
{
    for (const Framing framing : {Framing::ContentLength, Framing::Chunked})
    {
        SCOPED_TRACE(framing == Framing::Chunked ? "chunked" : "length");
        TestHttpServer server;
        RouteOptions options;
        options.framing = framing;
        options.interim = {"103 Early Hints\r\nLink: </a.css>; rel=preload", "102 Processing"};
        options.headers = {{"X-Twice", "one"}, {"X-Once", "only"}, {"x-twice", "two"}};
        server.AddFile("/file", "content", options);

        const auto [first, rest] = RawAnswer(server.Port(), "/file");
        EXPECT_EQ(first, "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n");
        EXPECT_EQ(rest.rfind("HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 200 OK\r\n", 0), 0u) << rest;
        EXPECT_NE(rest.find("\r\nX-Twice: one\r\nx-twice: two\r\n"), std::string::npos) << rest;
        EXPECT_NE(rest.find("\r\nX-Once: only\r\n"), std::string::npos) << rest;
    }
}

// A reset body: the bytes before the cut, then a connection that fails the client's read,
// not a close that could be taken as the end of a body.
TEST(TestHttpServer, ResetBodyEndsInAResetConnection)
{
    const std::string content = TestHttpServer::GeneratedBytes(3, 0, 5000);
    for (const Framing framing : {Framing::ContentLength, Framing::Chunked, Framing::ToClose})
    {
        SCOPED_TRACE(static_cast<int>(framing));
        TestHttpServer server;
        RouteOptions options;
        options.framing = framing;
        options.fault = Fault::ResetBody;
        options.cutAfter = 1000;
        server.AddFile("/file", content, options);

        Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", server.Port()));
        socket.setReceiveTimeout(Poco::Timespan(5, 0));
        const std::string request = "GET /file HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        socket.sendBytes(request.data(), static_cast<int>(request.size()));
        std::string answer;
        bool reset = false;
        char buffer[65536];
        try
        {
            for (int count = 0; (count = socket.receiveBytes(buffer, sizeof buffer)) > 0;)
                answer.append(buffer, static_cast<std::size_t>(count));
        }
        catch (const Poco::Net::ConnectionResetException&)
        {
            reset = true;
        }
        EXPECT_TRUE(reset);
        // A reset may drop what had not yet been read: never more than the bytes before the cut.
        const std::size_t headerEnd = answer.find("\r\n\r\n");
        ASSERT_NE(headerEnd, std::string::npos);
        const std::string body = answer.substr(headerEnd + 4);
        // Chunked, the chunk's size line comes first: "1388\r\n".
        EXPECT_LE(body.size(), framing == Framing::Chunked ? 1006u : 1000u);
    }
}

TEST(TestHttpServer, CutAppliesToRangedAnswers)
{
    TestHttpServer server;
    const std::string content = TestHttpServer::GeneratedBytes(3, 0, 5000);
    RouteOptions options;
    options.fault = Fault::CutBody;
    options.cutAfter = 10;
    server.AddFile("/file", content, options);

    const Reply reply = Get(server.Port(), "/file", {{"Range", "bytes=4000-"}});
    EXPECT_EQ(reply.response.getStatus(), 206);
    EXPECT_EQ(Header(reply, "Content-Range"), "bytes 4000-4999/5000");
    EXPECT_EQ(reply.response.getContentLength64(), 1000);
    EXPECT_EQ(reply.body, content.substr(4000, 10));
}

TEST(TestHttpServer, WrongContentRange)
{
    struct Case
    {
        const char* chosen;
        const char* announced;
    };
    for (const Case& c : {Case{"", "bytes 11-20/100"}, Case{"bytes 0-9/50", "bytes 0-9/50"}})
    {
        SCOPED_TRACE(c.announced);
        TestHttpServer server;
        const std::string content = TestHttpServer::GeneratedBytes(3, 0, 100);
        RouteOptions options;
        options.fault = Fault::WrongContentRange;
        options.contentRange = c.chosen;
        server.AddFile("/file", content, options);

        const Reply reply = Get(server.Port(), "/file", {{"Range", "bytes=10-19"}});
        EXPECT_EQ(reply.response.getStatus(), 206);
        EXPECT_EQ(Header(reply, "Content-Range"), c.announced);
        EXPECT_EQ(reply.body, content.substr(10, 10));
    }
}

TEST(TestHttpServer, StallsSendNothingForTheirTime)
{
    TestHttpServer server;
    RouteOptions before;
    before.fault = Fault::StallBeforeHeaders;
    server.AddFile("/before", "content", before);
    RouteOptions after;
    after.fault = Fault::StallAfterHeaders;
    server.AddFile("/after", "content", after);
    RouteOptions brief;
    brief.fault = Fault::StallAfterHeaders;
    brief.stallFor = std::chrono::milliseconds(20);
    server.AddFile("/brief", "content", brief);

    const Poco::Timespan clientTimeout(0, 200 * 1000);
    EXPECT_THROW(Get(server.Port(), "/before", {}, clientTimeout), Poco::TimeoutException);

    const Reply headersOnly = Get(server.Port(), "/after", {}, clientTimeout);
    EXPECT_EQ(headersOnly.response.getStatus(), 200);
    EXPECT_EQ(headersOnly.response.getContentLength64(), 7);
    EXPECT_TRUE(headersOnly.bodyFailed);
    EXPECT_EQ(headersOnly.body, "");

    // Once the stall is over the answer goes on.
    EXPECT_EQ(Get(server.Port(), "/brief").body, "content");
}

// A stall lasts an hour, and an answer at one byte a second minutes, unless the server goes
// first; were either to outlive the server, this test would hang in the destructor.
TEST(TestHttpServer, DestroyingTheServerEndsStallsAndThrottledAnswers)
{
    RouteOptions before;
    before.fault = Fault::StallBeforeHeaders;
    RouteOptions after;
    after.fault = Fault::StallAfterHeaders;
    RouteOptions crawl;
    crawl.bytesPerSecond = 1;
    const std::string content(1000, 'x');
    int round = 0;
    for (const RouteOptions& options : {before, after, crawl})
    {
        SCOPED_TRACE(++round);
        auto server = std::make_unique<TestHttpServer>();
        server->AddFile("/file", content, options);

        std::string body;
        bool failed = false;
        std::thread client(
            [&, port = server->Port()]
            {
                try
                {
                    body = Get(port, "/file", {}, Poco::Timespan(60, 0)).body;
                }
                catch (const Poco::Exception&)
                {
                    failed = true;
                }
            });
        EXPECT_TRUE(server->WaitForRequests(1));
        server.reset();
        client.join();
        EXPECT_TRUE(failed || body.size() < content.size()) << body.size();
    }
}

// A throttled body still arrives byte for byte, ranged or whole.
TEST(TestHttpServer, ThrottledFileArrivesWholeAndRanged)
{
    TestHttpServer server;
    const std::string content = TestHttpServer::GeneratedBytes(Seed, 0, 100000);
    RouteOptions slow;
    slow.bytesPerSecond = 1000000;
    server.AddFile("/slow", content, slow);

    EXPECT_EQ(Get(server.Port(), "/slow").body, content);
    const Reply ranged = Get(server.Port(), "/slow", {{"Range", "bytes=70000-"}});
    EXPECT_EQ(ranged.response.getStatus(), 206);
    EXPECT_EQ(ranged.body, content.substr(70000));
}

// ---- recording ----

TEST(TestHttpServer, RecordsEveryRequest)
{
    TestHttpServer server;
    EXPECT_THROW(server.LastRequest(), std::logic_error);
    server.AddAnswer("/api/upload", 200, "");

    Get(server.Port(), "/files/a?x=1", {{"Range", "bytes=5-"}});
    {
        Poco::Net::HTTPClientSession session("127.0.0.1", server.Port());
        HTTPRequest request(HTTPRequest::HTTP_POST, "/api/upload?id=9", HTTPMessage::HTTP_1_1);
        request.set("Authorization", "Bearer token");
        session.setKeepAlive(false); // sends "Connection: Close"
        Exchange(session, request, "payload");
    }

    ASSERT_TRUE(server.WaitForRequests(2));
    const std::vector<RecordedRequest> requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(server.RequestCount(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].uri, "/files/a?x=1");
    EXPECT_EQ(requests[0].headers.get("range", ""), "bytes=5-");
    EXPECT_EQ(requests[0].body, "");

    const RecordedRequest last = server.LastRequest();
    EXPECT_EQ(last.method, "POST");
    EXPECT_EQ(last.uri, "/api/upload?id=9");
    EXPECT_EQ(last.headers.get("AUTHORIZATION", ""), "Bearer token");
    EXPECT_EQ(Poco::toLower(last.headers.get("connection", "")), "close");
    EXPECT_FALSE(last.headers.has("Range"));
    EXPECT_EQ(last.body, "payload");

    EXPECT_FALSE(server.WaitForRequests(3, std::chrono::milliseconds(1)));
}

TEST(TestHttpServer, UrlsNameTheServer)
{
    TestHttpServer server;
    const std::string base = "http://127.0.0.1:" + std::to_string(server.Port());
    EXPECT_NE(server.Port(), 0);
    EXPECT_EQ(server.BaseUrl(), base);
    EXPECT_EQ(server.Url("/x?y=1"), base + "/x?y=1");
}

TEST(TestHttpServer, UnusedPortRefusesConnections)
{
    const std::uint16_t port = TestHttpServer::UnusedPort();
    EXPECT_NE(port, 0);
    EXPECT_EQ(TestHttpServer::RefusedUrl("/f"), "http://127.0.0.1:" + std::to_string(port) + "/f");
    EXPECT_THROW(Get(port, "/f"), Poco::Net::ConnectionRefusedException);
}

// ---- temporary folders ----

dev_t DeviceOf(const boost::filesystem::path& path)
{
    struct stat status = {};
    return stat(path.c_str(), &status) == 0 ? status.st_dev : 0;
}

// Tests copy programs from the build tree into temporary folders, which may lie on a file
// system of their own (a tmpfs /tmp): /dev/shm is one on every Linux.
TEST(TemporaryFolder, LiesInTmpdirAndTakesCopiesFromAnotherFileSystem)
{
    ScopedEnvironment environment;
    environment.Set("TMPDIR", "/dev/shm");
    TemporaryFolder folder;
    EXPECT_EQ(folder.Path().parent_path(), "/dev/shm");
    const boost::filesystem::path program = TestInstallerProgram();
    if (DeviceOf(folder.Path()) == DeviceOf(program))
        GTEST_SKIP() << "the build tree lies on the file system of /dev/shm";

    const boost::filesystem::path copy = folder.Path() / "copy";
    WriteFile(copy, std::string(3 * boost::filesystem::file_size(program), 'x'));
    CopyFile(program, copy);
    EXPECT_TRUE(ReadFile(copy) == ReadFile(program)) << "the copy differs";
    EXPECT_EQ(boost::filesystem::status(copy).permissions(),
              boost::filesystem::status(program).permissions());
}

// ---- TLS ----

Reply GetSecure(const std::string& host, std::uint16_t port, const std::string& caFile)
{
    Poco::Net::Context::Ptr context =
        new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "", "", caFile,
                               Poco::Net::Context::VERIFY_STRICT, 9, false);
    Poco::Net::HTTPSClientSession session(host, port, context);
    session.setTimeout(Poco::Timespan(5, 0));
    session.setKeepAlive(true);
    HTTPRequest request(HTTPRequest::HTTP_GET, "/hello", HTTPMessage::HTTP_1_1);
    return Exchange(session, request);
}

class TlsTest : public ::testing::Test
{
protected:
    void SetUp() override { server.AddAnswer("/hello", 200, "secure hello"); }

    TestCertificates certificates;
    TestHttpServer server{certificates};
};

TEST_F(TlsTest, ClientTrustingTheTestAuthorityConnects)
{
    EXPECT_EQ(server.BaseUrl(), "https://localhost:" + std::to_string(server.Port()));
    for (const char* host : {"localhost", "127.0.0.1"})
    {
        SCOPED_TRACE(host);
        const Reply reply = GetSecure(host, server.Port(), certificates.CaFile());
        EXPECT_EQ(reply.response.getStatus(), 200);
        EXPECT_EQ(reply.body, "secure hello");
    }
}

TEST_F(TlsTest, ClientNotTrustingTheTestAuthorityFails)
{
    const TestCertificates otherAuthority;
    for (const std::string& caFile : {std::string(), otherAuthority.CaFile()})
    {
        SCOPED_TRACE(caFile);
        EXPECT_THROW(GetSecure("localhost", server.Port(), caFile), Poco::Net::SSLException);
    }
}

TEST(TestCertificates, WritesPemFilesAndRemovesThem)
{
    std::string folder;
    {
        const TestCertificates certificates;
        folder = certificates.Folder();
        for (const auto& [path, marker] :
             {std::pair{certificates.CaFile(), "-----BEGIN CERTIFICATE-----"},
              std::pair{certificates.CertificateFile(), "-----BEGIN CERTIFICATE-----"},
              std::pair{certificates.KeyFile(), "-----BEGIN PRIVATE KEY-----"}})
        {
            SCOPED_TRACE(path);
            std::ifstream file(path);
            std::stringstream text;
            text << file.rdbuf();
            EXPECT_EQ(text.str().rfind(marker, 0), 0u);
        }
    }
    EXPECT_FALSE(Poco::File(folder).exists());
}

} // namespace
