#pragma once

// An HTTP(S) server on 127.0.0.1 for tests. Each test creates its own; it listens on a free port
// and stops, joining all its threads, when destroyed.
//
//   TestHttpServer server;
//   server.AddFile("/files/setup.exe", bytes);                 // honours "Range: bytes=..."
//   server.AddAnswer("/api/resources", 200, json, "application/json");
//
//   RouteOptions cut;                                          // first request cut after 1000
//   cut.fault = Fault::CutBody;                                // bytes, later ones served whole
//   cut.cutAfter = 1000;
//   cut.faultCount = 1;
//   server.AddFile("/files/big.bin", bytes, cut);
//
//   client.Get(server.Url("/files/big.bin"));
//   EXPECT_EQ(server.LastRequest().headers.get("Range", ""), "bytes=1000-");
//
// HTTPS: give the server a TestCertificates and let the client trust only its CaFile().
// A refused connection: TestHttpServer::RefusedUrl("/x").

#include <Poco/Net/NameValueCollection.h>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Velmora::Testing
{

class TestCertificates;

enum class Fault
{
    None,
    NotFound,           // 404
    Redirect,           // 302 to RouteOptions::location
    ServerError,        // 500
    CutBody,            // the whole body framed, cutAfter bytes of it sent, connection closed
    StallBeforeHeaders, // nothing sent for stallFor, then the normal answer
    StallAfterHeaders,  // headers sent, then nothing for stallFor, then the body
    WrongContentRange,  // ranged answers announce contentRange instead of the true range
    TrickleHeaders,     // the header goes out a byte at a time at bytesPerSecond, then the body
    ResetBody,          // as CutBody, but the connection is reset: the client's next read fails
};

// How an answer tells where its body ends.
enum class Framing
{
    ContentLength,
    Chunked,                  // a chunk per piece sent; a cut body lacks the last chunk
    ChunkedWithContentLength, // chunked, and the body's length beside it, to be ignored
    ToClose,                  // no length: the body ends when the server closes the connection
};

struct RouteOptions
{
    Fault fault = Fault::None;
    Framing framing = Framing::ContentLength; // every request
    // Only the first faultCount requests to the route get the fault, later ones are answered
    // normally; -1 means every request.
    int faultCount = -1;
    std::string location;                                       // Redirect
    std::uint64_t cutAfter = 0;                                 // CutBody, ResetBody
    std::chrono::milliseconds stallFor = std::chrono::hours(1); // ends early when destroyed
    std::string contentRange; // WrongContentRange; empty announces the range one byte later
    bool ignoreRange = false; // files: always 200 with the whole file
    // The body goes out at about this many bytes a second, in small pieces; 0 sends it as fast
    // as it can. A throttled answer ends early when the server is destroyed.
    std::uint64_t bytesPerSecond = 0;
    // Extra response headers, set last, so they may replace Content-Type and the like. A name
    // given again is sent as one more field of that name.
    std::vector<std::pair<std::string, std::string>> headers;
    // Interim answers sent before the answer, each a status code with its reason and any header
    // lines, such as "103 Early Hints\r\nLink: </a.css>; rel=preload". Not before a status fault.
    std::vector<std::string> interim;
};

struct RecordedRequest
{
    std::string method;
    std::string uri;                        // path and query, as sent
    Poco::Net::NameValueCollection headers; // names compare case-insensitively
    std::string body;
};

class TestHttpServer
{
public:
    TestHttpServer();
    explicit TestHttpServer(const TestCertificates& certificates); // HTTPS
    ~TestHttpServer();

    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    std::uint16_t Port() const;
    // "http://127.0.0.1:PORT", or "https://localhost:PORT" to match the certificate.
    std::string BaseUrl() const;
    std::string Url(const std::string& path) const;

    // Routes match the request path exactly, query aside. Adding a path again replaces the
    // route and restarts its fault count. Unknown paths answer 404.
    void AddAnswer(const std::string& path, int status, std::string body,
                   std::string contentType = "text/plain", RouteOptions options = {});
    void AddFile(const std::string& path, std::string bytes, RouteOptions options = {});
    // Streamed from disk on each request; the size is taken now.
    void AddFileFromDisk(const std::string& path, const std::string& filePath,
                         RouteOptions options = {});
    // size bytes made from seed on the fly, never held in memory; see GeneratedBytes.
    void AddGeneratedFile(const std::string& path, std::uint64_t size, std::uint32_t seed,
                          RouteOptions options = {});

    // Bytes [offset, offset + count) of every generated file made from seed.
    static std::string GeneratedBytes(std::uint32_t seed, std::uint64_t offset, std::size_t count);

    // Every request received so far, oldest first; safe from any thread.
    std::vector<RecordedRequest> Requests() const;
    // Throws std::logic_error when nothing has been received.
    RecordedRequest LastRequest() const;
    std::size_t RequestCount() const;
    // False when fewer than count requests have arrived within the timeout.
    bool WaitForRequests(std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

    // A port on 127.0.0.1 that refuses connections for the life of the process.
    static std::uint16_t UnusedPort();
    static std::string RefusedUrl(const std::string& path = "/");

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace Velmora::Testing
