/*
 * Runs an HTTP or HTTPS server on a loopback port for tests, assembled from Poco's TCPServer and a
 * connection class that reads requests itself. Each accepted socket becomes a Connection, which
 * signs in with Impl and then loops, handing each request to Serve. Serve records the request,
 * looks up its route by path, and writes either a normal answer or a deliberately faulty one.
 * Bodies come from Content, a size plus a factory of Readers opened at an offset, backed by
 * memory, a disk file or seeded generated bytes. One mutex guards routes, recorded requests and
 * the connection set. The destructor sets stopping, shuts down every signed-in socket and joins
 * all threads.
 */
#include "TestSupport/TestHttpServer.h"

#include "TestSupport/TestCertificates.h"

#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponseImpl.h>
#include <Poco/Net/HTTPServerSession.h>
#include <Poco/Net/NetSSL.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/SocketStream.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/TCPServer.h>
#include <Poco/Net/TCPServerConnection.h>
#include <Poco/Net/TCPServerConnectionFactory.h>
#include <Poco/StreamCopier.h>
#include <Poco/String.h>
#include <Poco/ThreadPool.h>
#include <Poco/Timestamp.h>
#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <ostream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace Velmora::Testing
{
namespace
{
using Poco::Net::HTTPResponse;

// Largest piece Copy writes at once, and so the largest body buffer for an unthrottled answer.
constexpr std::size_t ChunkSize = 64 * 1024;
// Caps both the pool and the server's thread count, so at most this many connections are served at
// a time; further ones wait in the server's queue of 64.
constexpr int MaxConnections = 32;

// Fills buffer with the next count bytes of one answer; each request opens its own.
using Reader = std::function<void(char* buffer, std::size_t count)>;

// A body as its length and a factory: open(offset) returns a fresh Reader starting at offset, so
// each request and each range reads on its own, independently of the others.
struct Content
{
    std::uint64_t size = 0;
    std::function<Reader(std::uint64_t offset)> open;
};

struct Route
{
    bool isFile = false; // files honour Range, answers always send their status and body
    int status = 200;
    std::string contentType;
    Content content;
    RouteOptions options;
};

// A route plus how many requests have already received its fault; Add replaces the whole entry,
// which resets faulted to 0.
struct RouteEntry
{
    // Shared, so a request still being answered keeps its Route alive even if Add replaces the
    // entry meanwhile.
    std::shared_ptr<const Route> route;
    int faulted = 0;
};

// Scrambles a 64-bit value into a well-spread one; as a pure function it makes Generate return the
// same bytes for the same seed and position every time.
std::uint64_t Mix(std::uint64_t value)
{
    value += 0x9E3779B97F4A7C15ULL;
    value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9ULL;
    value = (value ^ (value >> 27)) * 0x94D049BB133111EBULL;
    return value ^ (value >> 31);
}

// Each 8-byte word of the stream is Mix of the seed bits xored with the word index, and its bytes
// are taken lowest first. A byte depends only on its position, so a read from any offset matches a
// read from the start; offset 13, for example, begins at byte 5 of word 1.
void Generate(std::uint32_t seed, std::uint64_t offset, char* buffer, std::size_t count)
{
    // Places the seed at bit 40, so it stays apart from word indices below 2^40.
    const std::uint64_t base = static_cast<std::uint64_t>(seed) << 40;
    std::size_t i = 0;
    while (i < count)
    {
        const std::uint64_t position = offset + i;
        const std::uint64_t word = Mix(base ^ (position / 8));
        // Starts mid-word when position is not a multiple of 8, and continues from byte 0 of the
        // next word.
        for (unsigned byte = position % 8; byte < 8 && i < count; ++byte, ++i)
            buffer[i] = static_cast<char>(word >> (8 * byte));
    }
}

// Keeps the bytes in one shared string; each Reader copies from it at its own position, so
// concurrent requests never move each other's place.
Content MemoryContent(std::string bytes)
{
    auto shared = std::make_shared<const std::string>(std::move(bytes));
    return {shared->size(),
            [shared](std::uint64_t offset) -> Reader
            {
                return [shared, position = offset](char* buffer, std::size_t count) mutable
                {
                    // Callers ask only within size, since Copy reads at most count bytes of a
                    // range that lies inside the content.
                    std::memcpy(buffer, shared->data() + position, count);
                    position += count;
                };
            }};
}

// Reads the size once, now; each open makes its own stream sought to offset, so readers on
// different connections do not share a file position.
Content DiskContent(const std::string& filePath)
{
    const std::uint64_t size = std::filesystem::file_size(filePath);
    return {size,
            [filePath](std::uint64_t offset) -> Reader
            {
                auto file = std::make_shared<std::ifstream>(filePath, std::ios::binary);
                file->seekg(static_cast<std::streamoff>(offset));
                return [file, filePath](char* buffer, std::size_t count)
                {
                    // A short read, such as one from a file shrunk after it was added, throws;
                    // Connection::run catches it and ends the connection.
                    if (!file->read(buffer, static_cast<std::streamsize>(count)))
                        throw std::runtime_error("cannot read " + filePath);
                };
            }};
}

// Keeps only the seed and makes bytes on each read, so size may exceed available memory.
Content GeneratedContent(std::uint64_t size, std::uint32_t seed)
{
    return {size,
            [seed](std::uint64_t offset) -> Reader
            {
                return [seed, position = offset](char* buffer, std::size_t count) mutable
                {
                    Generate(seed, position, buffer, count);
                    position += count;
                };
            }};
}

// Outcome of parsing a Range header against the body's known total length.
struct ByteRange
{
    enum Kind
    {
        Whole,         // no Range, or one we ignore as the standard allows
        Part,          // first..last, both inclusive
        Unsatisfiable, // starts at or past the end
    };
    Kind kind = Whole;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
};

// Strips only spaces, not tabs.
std::string_view Trim(std::string_view text)
{
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ')
        text.remove_suffix(1);
    return text;
}

// Accepts only a non-empty run of decimal digits that fits in 64 bits; a sign, trailing text or
// overflow fails.
bool ParseNumber(std::string_view text, std::uint64_t& number)
{
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, number);
    return !text.empty() && error == std::errc() && stop == end;
}

// One "bytes=" range: "N-", "N-M" or the suffix "-S". Several ranges are served whole.
ByteRange ParseRange(const std::string& header, std::uint64_t total)
{
    std::string_view value = Trim(header);
    constexpr std::string_view unit = "bytes=";
    // Compares the unit case-insensitively; any other unit is ignored and the whole body is sent.
    if (value.size() < unit.size() ||
        Poco::icompare(std::string(value.substr(0, unit.size())), std::string(unit)) != 0)
        return {};
    value.remove_prefix(unit.size());
    const std::size_t dash = value.find('-');
    // No dash, or a comma that lists several ranges, falls back to Whole rather than a multipart
    // answer.
    if (dash == std::string_view::npos || value.find(',') != std::string_view::npos)
        return {};
    const std::string_view firstText = Trim(value.substr(0, dash));
    const std::string_view lastText = Trim(value.substr(dash + 1));

    ByteRange range{ByteRange::Part, 0, 0};
    // The suffix form -S asks for the last S bytes: with total 1000, -300 gives 700..999, and
    // -5000 is clamped to 0..999.
    if (firstText.empty())
    {
        std::uint64_t suffix = 0;
        if (!ParseNumber(lastText, suffix))
            return {};
        // A zero suffix, or any suffix of an empty body, selects no bytes, so the answer is 416.
        if (suffix == 0 || total == 0)
            return {ByteRange::Unsatisfiable};
        range.first = total - std::min(suffix, total);
        range.last = total - 1;
        return range;
    }
    if (!ParseNumber(firstText, range.first))
        return {};
    // An open end N- runs to the maximum and is clamped below; a last smaller than first is
    // malformed and ignored, which serves the whole body.
    range.last = std::numeric_limits<std::uint64_t>::max();
    if (!lastText.empty() && (!ParseNumber(lastText, range.last) || range.last < range.first))
        return {};
    // A first byte at or past total cannot be served: with total 1000, 1000- gives 416, while
    // 999-5000 gives 999..999.
    if (range.first >= total)
        return {ByteRange::Unsatisfiable};
    range.last = std::min(range.last, total - 1);
    return range;
}

// Content-Range value; first 0, last 499 and total 1000 give "bytes 0-499/1000".
std::string ContentRange(std::uint64_t first, std::uint64_t last, std::uint64_t total)
{
    return "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
           std::to_string(total);
}

// Route key: the URI up to the first '?', so a query string does not affect matching.
std::string PathOf(const std::string& uri)
{
    return uri.substr(0, uri.find('?'));
}

// Initialises Poco's SSL library once per process, however many HTTPS servers the tests create.
void InitializeSslOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { Poco::Net::initializeSSL(); });
}
} // namespace

// Poco's HTTPServer, when stopped, shuts each connection's socket down from the stopping thread
// with nothing ordering that against the connection closing the same socket (and, with TLS,
// writes on the connection's SSL object). So the server is put together from Poco's parts
// instead, with connections that sign out before they close.
struct TestHttpServer::Impl
{
    // A null context gives a plain HTTP server; any other context gives a TLS server that uses it.
    explicit Impl(Poco::Net::Context::Ptr context);
    ~Impl();

    void Add(const std::string& path, Route route);
    void Serve(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);
    void Record(Poco::Net::HTTPServerRequest& request);
    // The route and whether this request gets its fault.
    std::pair<std::shared_ptr<const Route>, bool> Find(const std::string& path);
    // False when the server is being destroyed.
    bool Stall(std::chrono::nanoseconds duration);
    // Sends the first sent of the body's count bytes; chunked, one chunk a piece, ended by the
    // last chunk only when the whole body went out.
    void Copy(std::ostream& out, const Reader& reader, std::uint64_t count, std::uint64_t sent,
              std::uint64_t bytesPerSecond, bool chunked);

    // False when the server is stopping and the connection should end at once.
    bool SignIn(Poco::Net::StreamSocket& socket);
    // Removes the socket so that the destructor no longer touches it; it has to run before the
    // socket is closed.
    void SignOut(Poco::Net::StreamSocket& socket);

    // Serves one accepted socket on a pool thread until the client stops keeping alive, an error
    // occurs, or the server stops.
    class Connection : public Poco::Net::TCPServerConnection
    {
    public:
        Connection(const Poco::Net::StreamSocket& socket, Impl& owner)
            : TCPServerConnection(socket), server(owner)
        {
        }

        void run() override
        {
            // The session reads requests from the socket using the server's params, and closes the
            // socket when it is destroyed.
            Poco::Net::HTTPServerSession session(socket(), server.params);
            // Declared after the session, so it signs out before the session closes the socket.
            const SignedIn signedIn(server, socket());
            // Not admitted means the destructor has already begun, so the connection ends without
            // reading anything.
            while (signedIn.admitted && session.hasMoreRequests())
            {
                try
                {
                    Poco::Net::HTTPServerResponseImpl response(session);
                    Poco::Net::HTTPServerRequestImpl request(response, session,
                                                             server.params.get());
                    response.setDate(Poco::Timestamp());
                    response.setVersion(request.getVersion());
                    // Keep-alive holds only if the client asked for it and the session allows
                    // another request.
                    response.setKeepAlive(request.getKeepAlive() && session.canKeepAlive());
                    // Sent before Serve, so that a client waiting for 100 Continue sends the body
                    // Record reads.
                    if (request.getExpectContinue())
                        response.sendContinue();
                    server.Serve(request, response);
                    // Serve clears keep-alive for cut bodies, ended stalls and raw writes; that
                    // then ends the loop and closes the connection.
                    session.setKeepAlive(response.getKeepAlive() && session.canKeepAlive());
                }
                catch (const std::exception&)
                {
                    // The client went away, sent no valid request, or a file vanished.
                    break;
                }
            }
        }

    private:
        // Ties sign-in to the connection's lifetime: its destructor signs out only if sign-in was
        // admitted.
        struct SignedIn
        {
            SignedIn(Impl& owner, Poco::Net::StreamSocket& connection)
                : server(owner), socket(connection), admitted(owner.SignIn(connection))
            {
            }
            ~SignedIn()
            {
                if (admitted)
                    server.SignOut(socket);
            }
            SignedIn(const SignedIn&) = delete;
            SignedIn& operator=(const SignedIn&) = delete;

            Impl& server;
            Poco::Net::StreamSocket& socket;
            // Fixed by SignIn at construction; false means stopping was already set.
            const bool admitted;
        };

        Impl& server;
    };

    // Given to TCPServer, which calls createConnection for each socket it accepts; every
    // Connection refers back to the same Impl.
    class ConnectionFactory : public Poco::Net::TCPServerConnectionFactory
    {
    public:
        explicit ConnectionFactory(Impl& owner) : server(owner) {}
        Poco::Net::TCPServerConnection*
        createConnection(const Poco::Net::StreamSocket& socket) override
        {
            return new Connection(socket, server);
        }

    private:
        Impl& server;
    };

    // True for HTTPS; BaseUrl chooses its scheme and host from it.
    const bool secure;
    // The port the OS picked at bind, read back once in the constructor.
    std::uint16_t port = 0;
    Poco::Net::ServerSocket listener;
    // Shared by TCPServer and every HTTPServerSession; the constructor sets its limits.
    Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;

    // Guards routes with their fault counts, requests and connections; it is also the lock that
    // changed waits on.
    mutable std::mutex mutex;
    mutable std::condition_variable changed; // a request recorded, or stopping set
    // Atomic so that Copy and Serve can poll it without the lock; it is written under the lock so
    // that waiters on changed cannot miss it.
    std::atomic<bool> stopping{false};
    // Keyed by path without its query.
    std::map<std::string, RouteEntry> routes;
    // Every recorded request, in arrival order across all connections.
    std::vector<RecordedRequest> requests;
    // Sockets of the connections now admitted, which the destructor shuts down; each pointer stays
    // valid until SignOut, which runs before its socket closes.
    std::set<Poco::Net::StreamSocket*> connections;

    // The pool outlives the server so that stopping can wait for every connection thread.
    Poco::ThreadPool pool{2, MaxConnections};
    // Declared after the pool, so it is destroyed before the pool, which stopping relies on.
    std::unique_ptr<Poco::Net::TCPServer> server;
};

TestHttpServer::Impl::Impl(Poco::Net::Context::Ptr context) : secure(!context.isNull())
{
    // Port 0 lets the OS choose a free port; only loopback clients can reach it.
    const Poco::Net::SocketAddress address("127.0.0.1", 0);
    if (secure)
        listener = Poco::Net::SecureServerSocket(address, 64, context);
    else
        listener = Poco::Net::ServerSocket(address);
    port = listener.address().port();

    // The same cap as the pool, so the server never wants more threads than the pool holds.
    params->setMaxThreads(MaxConnections);
    params->setMaxQueued(64);
    // The factory refers back to this Impl, so the server has to be stopped before Impl's members
    // go, as the destructor does.
    server = std::make_unique<Poco::Net::TCPServer>(new ConnectionFactory(*this), pool, listener,
                                                    params);
    server->start();
}

// Stops in order: marks stopping and shuts every live connection's socket, wakes stalled answers,
// wakes the acceptor, stops accepting, then joins every pool thread, so that no connection runs
// once Impl is gone.
TestHttpServer::Impl::~Impl()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
        // Wakes connections waiting for a request or blocked on a client that does not read.
        // Plain TCP even under TLS: the connection's own thread is the only user of its SSL.
        for (Poco::Net::StreamSocket* socket : connections)
        {
            try
            {
                // Calls the base SocketImpl shutdown directly, passing over any secure override,
                // so that only the TCP stream is shut and no TLS state is touched from this
                // thread.
                socket->impl()->Poco::Net::SocketImpl::shutdown();
            }
            catch (const Poco::Exception&)
            {
                // Already shut down by the client.
            }
        }
    }
    // Wakes any Stall, so throttled copies and stalls end early.
    changed.notify_all();
    // The acceptor thread looks for connections only four times a second; a listening socket
    // that is shut down wakes it at once, so that stopping does not wait for the next look.
    try
    {
        listener.impl()->shutdown();
    }
    catch (const Poco::Exception&)
    {
    }
    // Stops accepting; connections may still be finishing, hence the join that follows.
    server->stop();
    // Waits for every connection thread, including ones just woken from Stall or from a blocked
    // write.
    pool.joinAll();
}

// The check and the insert share one lock, so each connection is either seen by the destructor's
// shutdown loop or sees stopping and quits; none falls between.
bool TestHttpServer::Impl::SignIn(Poco::Net::StreamSocket& socket)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (stopping)
        return false;
    connections.insert(&socket);
    return true;
}

void TestHttpServer::Impl::SignOut(Poco::Net::StreamSocket& socket)
{
    std::lock_guard<std::mutex> lock(mutex);
    connections.erase(&socket);
}

// Builds the route outside the lock; the new entry starts with faulted at 0, so faultCount counts
// again from the first request.
void TestHttpServer::Impl::Add(const std::string& path, Route route)
{
    auto shared = std::make_shared<const Route>(std::move(route));
    std::lock_guard<std::mutex> lock(mutex);
    routes[path] = RouteEntry{std::move(shared), 0};
}

// Records method, URI, headers and body before any answer goes out, so a test sees the request
// even when the route stalls or faults.
void TestHttpServer::Impl::Record(Poco::Net::HTTPServerRequest& request)
{
    RecordedRequest recorded;
    recorded.method = request.getMethod();
    recorded.uri = request.getURI();
    recorded.headers = request;
    // Without a length or chunks a request has no body; reading would wait for the close.
    if (request.getChunkedTransferEncoding() || request.hasContentLength())
        Poco::StreamCopier::copyToString(request.stream(), recorded.body);
    {
        std::lock_guard<std::mutex> lock(mutex);
        requests.push_back(std::move(recorded));
    }
    // Wakes WaitForRequests.
    changed.notify_all();
}

// Counts the fault under the same lock as the lookup, so with faultCount 1 and two concurrent
// requests exactly one of them gets the fault.
std::pair<std::shared_ptr<const Route>, bool> TestHttpServer::Impl::Find(const std::string& path)
{
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = routes.find(path);
    if (found == routes.end())
        return {nullptr, false};
    RouteEntry& entry = found->second;
    const RouteOptions& options = entry.route->options;
    // A negative faultCount faults every request; otherwise only the first faultCount requests are
    // faulted, and 0 faults none.
    const bool faulty = options.fault != Fault::None &&
                        (options.faultCount < 0 || entry.faulted < options.faultCount);
    if (faulty)
        ++entry.faulted;
    return {entry.route, faulty};
}

// Waits up to duration or until stopping, and returns true when the whole time passed; a duration
// already past returns at once, true unless stopping.
bool TestHttpServer::Impl::Stall(std::chrono::nanoseconds duration)
{
    std::unique_lock<std::mutex> lock(mutex);
    return !changed.wait_for(lock, duration, [this] { return stopping.load(); });
}

// With bytesPerSecond 100000, pieces are 5000 bytes and each is followed by a wait, so that after
// d bytes, d/100000 seconds have passed since start; with 0, pieces are 64 KiB and there is no
// wait.
void TestHttpServer::Impl::Copy(std::ostream& out, const Reader& reader, std::uint64_t count,
                                std::uint64_t sent, std::uint64_t bytesPerSecond, bool chunked)
{
    // A throttled body goes out in pieces of about a twentieth of a second each, so that a
    // client sees it arrive steadily.
    const std::uint64_t piece = bytesPerSecond == 0
                                    ? ChunkSize
                                    : std::clamp<std::uint64_t>(bytesPerSecond / 20, 1, ChunkSize);
    // Never larger than the body, so an empty body allocates nothing.
    std::vector<char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(count, piece)));
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t done = 0;
    // Counts up to sent, not count, so a cut body stops early; a failed stream or stopping also
    // ends the loop.
    while (done < sent && out && !stopping)
    {
        // size is the piece as framed and part is what is actually sent; they differ only at the
        // cut, where the chunk header announces size but fewer bytes follow.
        const std::size_t size =
            static_cast<std::size_t>(std::min<std::uint64_t>(count - done, piece));
        const std::size_t part =
            static_cast<std::size_t>(std::min<std::uint64_t>(sent - done, size));
        reader(buffer.data(), part);
        if (chunked)
            out << std::hex << size << std::dec << "\r\n";
        out.write(buffer.data(), static_cast<std::streamsize>(part));
        // Adds the chunk's closing CRLF only when the chunk went out whole.
        if (chunked && part == size)
            out << "\r\n";
        done += part;
        if (bytesPerSecond != 0)
        {
            out.flush();
            // Due times are measured from start rather than from the last piece, so slow writes do
            // not add up: after 15000 bytes at 100000 per second, the next piece is due 150 ms
            // after start.
            const auto due = start + std::chrono::microseconds(done * 1'000'000 / bytesPerSecond);
            // A due time already past gives a wait that returns at once; the copy breaks off only
            // when stopping.
            if (!Stall(due - std::chrono::steady_clock::now()))
                break;
        }
    }
    // Sends the final chunk only when every byte went out, so a cut chunked body ends without it.
    if (chunked && done == count && out && !stopping)
        out << "0\r\n\r\n";
    out.flush();
}

// Status faults answer with an empty body; otherwise come an optional stall and interim answers,
// Range handling for files, framing, and then the body, through raw socket writes or through
// Poco's response stream.
void TestHttpServer::Impl::Serve(Poco::Net::HTTPServerRequest& request,
                                 Poco::Net::HTTPServerResponse& response)
{
    Record(request);
    // Every request, HEAD included, goes through Find and so counts toward the route's fault
    // quota.
    const auto [route, faulty] = Find(PathOf(request.getURI()));
    if (!route)
    {
        response.setStatusAndReason(HTTPResponse::HTTP_NOT_FOUND);
        response.setContentType("text/plain");
        const std::string text = "no route for " + PathOf(request.getURI());
        response.sendBuffer(text.data(), text.size());
        return;
    }
    const RouteOptions& options = route->options;
    const Fault fault = faulty ? options.fault : Fault::None;
    const auto setHeaders = [&]
    {
        // The first use of a name, compared without case, replaces any header already set; later
        // uses add another field.
        std::set<std::string> named;
        for (const auto& [name, value] : options.headers)
        {
            if (named.insert(Poco::toLower(name)).second)
                response.set(name, value);
            else
                response.add(name, value);
        }
    };
    const auto sendHeaders = [&]() -> std::ostream&
    {
        setHeaders();
        return response.send();
    };

    if (fault == Fault::NotFound || fault == Fault::ServerError || fault == Fault::Redirect)
    {
        const auto status = fault == Fault::NotFound      ? HTTPResponse::HTTP_NOT_FOUND
                            : fault == Fault::ServerError ? HTTPResponse::HTTP_INTERNAL_SERVER_ERROR
                                                          : HTTPResponse::HTTP_FOUND;
        if (fault == Fault::Redirect)
            response.set("Location", options.location);
        response.setStatusAndReason(status);
        // An empty body of length 0 lets the connection stay open.
        response.setContentLength(0);
        sendHeaders();
        return;
    }

    // A stall ended by stopping has sent nothing, so the connection closes without an answer.
    if (fault == Fault::StallBeforeHeaders && !Stall(options.stallFor))
    {
        response.setKeepAlive(false);
        return;
    }
    // The connection's socket, for writes outside the response; the cast holds because Connection
    // builds only HTTPServerRequestImpl objects.
    Poco::Net::StreamSocket& socket =
        static_cast<Poco::Net::HTTPServerRequestImpl&>(request).socket();
    if (!options.interim.empty())
    {
        // Straight onto the connection: the response has sent nothing yet.
        Poco::Net::SocketOutputStream interim(socket);
        // Each answer ends with a blank line, closing its header block.
        for (const std::string& answer : options.interim)
            interim << "HTTP/1.1 " << answer << "\r\n\r\n";
        interim.flush();
    }

    const std::uint64_t total = route->content.size;
    std::uint64_t first = 0;
    std::uint64_t count = total;
    int status = route->status;
    // Ranges apply only to file routes, and not with ignoreRange; answer routes always send their
    // whole body with their own status.
    if (route->isFile && !options.ignoreRange)
    {
        response.set("Accept-Ranges", "bytes");
        const ByteRange range =
            request.has("Range") ? ParseRange(request.get("Range"), total) : ByteRange{};
        // 416, with the total in Content-Range and an empty body.
        if (range.kind == ByteRange::Unsatisfiable)
        {
            status = HTTPResponse::HTTP_REQUESTED_RANGE_NOT_SATISFIABLE;
            response.set("Content-Range", "bytes */" + std::to_string(total));
            count = 0;
        }
        else if (range.kind == ByteRange::Part)
        {
            // bytes=100-199 of 1000 gives 206, count 100 and "bytes 100-199/1000"; under
            // WrongContentRange with no contentRange, "bytes 101-200/1000" is announced instead.
            status = HTTPResponse::HTTP_PARTIAL_CONTENT;
            first = range.first;
            count = range.last - range.first + 1;
            std::string announced = ContentRange(first, range.last, total);
            if (fault == Fault::WrongContentRange)
                announced = options.contentRange.empty()
                                ? ContentRange(first + 1, range.last + 1, total)
                                : options.contentRange;
            response.set("Content-Range", announced);
        }
    }
    response.setStatusAndReason(static_cast<HTTPResponse::HTTPStatus>(status));
    response.setContentType(route->contentType);

    const bool chunked =
        options.framing == Framing::Chunked || options.framing == Framing::ChunkedWithContentLength;
    if (chunked)
        response.setChunkedTransferEncoding(true);
    // ToClose sends neither a length nor keep-alive, so the body ends at the close; every framing
    // except plain Chunked carries a Content-Length of count.
    if (options.framing == Framing::ToClose)
        response.setKeepAlive(false);
    else if (options.framing != Framing::Chunked)
        response.setContentLength64(static_cast<Poco::Int64>(count));
    const bool cut = fault == Fault::CutBody || fault == Fault::ResetBody;
    // A cut sends at most cutAfter bytes but still announces count: cutAfter 1000 of a 5000-byte
    // body frames 5000 and sends 1000.
    const std::uint64_t sent = cut ? std::min(count, options.cutAfter) : count;
    // Linger on with a zero timeout makes the close send a reset rather than an orderly end.
    if (fault == Fault::ResetBody)
        socket.setLinger(true, 0); // the close then resets the connection

    // Written here rather than by the response, which would frame a chunked body itself and
    // could cut it only between chunks, and ends a body to the close by shutting down its side.
    if (fault == Fault::TrickleHeaders || fault == Fault::ResetBody || chunked)
    {
        // Serialises the headers into a string so they can be written raw, whole or byte by byte.
        setHeaders();
        std::ostringstream header;
        response.write(header);
        response.setKeepAlive(false); // the session never saw the header go out
        Poco::Net::SocketOutputStream body(socket);
        if (fault == Fault::TrickleHeaders)
        {
            // One byte per pause: at bytesPerSecond 10, a byte every 100 ms; 0 is treated as 1
            // byte a second.
            const auto pause = std::chrono::microseconds(
                1'000'000 / std::max<std::uint64_t>(options.bytesPerSecond, 1));
            // A failed send or stopping abandons the answer; keep-alive is already off, so the
            // connection closes.
            for (const char c : header.str())
                if (socket.sendBytes(&c, 1) != 1 || !Stall(pause))
                    return;
        }
        else
            body << header.str();
        body.flush();
        if (fault == Fault::StallAfterHeaders && !Stall(options.stallFor))
            return;
        // When chunked, Copy frames each piece itself; otherwise it writes the body plain, and the
        // return leaves keep-alive off so the connection closes afterwards.
        Copy(body, route->content.open(first), count, sent, options.bytesPerSecond, chunked);
        return;
    }
    // Poco sends the status line and headers, then returns the body stream, which follows the
    // framing set above.
    std::ostream& out = sendHeaders();
    if (fault == Fault::StallAfterHeaders)
    {
        out.flush();
        if (!Stall(options.stallFor))
        {
            response.setKeepAlive(false);
            return;
        }
    }
    // HEAD gets headers only; their Content-Length still describes the body a GET would receive.
    if (request.getMethod() == Poco::Net::HTTPRequest::HTTP_HEAD)
        return;
    Copy(out, route->content.open(first), count, sent, options.bytesPerSecond, false);
    // Closing is what tells the client the body was cut; Connection stays as announced.
    if (cut || stopping || !out)
        response.setKeepAlive(false);
}

// Plain HTTP: a null context.
TestHttpServer::TestHttpServer() : impl(std::make_unique<Impl>(nullptr)) {}

TestHttpServer::TestHttpServer(const TestCertificates& certificates)
{
    InitializeSslOnce();
    // An empty CA location and VERIFY_NONE: the server never asks clients for certificates.
    Poco::Net::Context::Ptr context =
        new Poco::Net::Context(Poco::Net::Context::TLS_SERVER_USE, certificates.KeyFile(),
                               certificates.CertificateFile(), "", Poco::Net::Context::VERIFY_NONE);
    impl = std::make_unique<Impl>(context);
}

TestHttpServer::~TestHttpServer() = default;

std::uint16_t TestHttpServer::Port() const
{
    return impl->port;
}

std::string TestHttpServer::BaseUrl() const
{
    return (impl->secure ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(Port());
}

std::string TestHttpServer::Url(const std::string& path) const
{
    return BaseUrl() + path;
}

void TestHttpServer::AddAnswer(const std::string& path, int status, std::string body,
                               std::string contentType, RouteOptions options)
{
    impl->Add(path, Route{false, status, std::move(contentType), MemoryContent(std::move(body)),
                          std::move(options)});
}

void TestHttpServer::AddFile(const std::string& path, std::string bytes, RouteOptions options)
{
    // File routes answer 200 as octet-stream and honour Range.
    impl->Add(path, Route{true, 200, "application/octet-stream", MemoryContent(std::move(bytes)),
                          std::move(options)});
}

void TestHttpServer::AddFileFromDisk(const std::string& path, const std::string& filePath,
                                     RouteOptions options)
{
    impl->Add(path, Route{true, 200, "application/octet-stream", DiskContent(filePath),
                          std::move(options)});
}

void TestHttpServer::AddGeneratedFile(const std::string& path, std::uint64_t size,
                                      std::uint32_t seed, RouteOptions options)
{
    impl->Add(path, Route{true, 200, "application/octet-stream", GeneratedContent(size, seed),
                          std::move(options)});
}

// Uses the same Generate as served generated files, so a test can check any slice:
// GeneratedBytes(7, 1000, 10) equals bytes 1000..1009 of a route made with seed 7.
std::string TestHttpServer::GeneratedBytes(std::uint32_t seed, std::uint64_t offset,
                                           std::size_t count)
{
    std::string bytes(count, '\0');
    Generate(seed, offset, bytes.data(), count);
    return bytes;
}

// Returns a copy taken under the lock, so the caller can iterate over it while more requests
// arrive.
std::vector<RecordedRequest> TestHttpServer::Requests() const
{
    std::lock_guard<std::mutex> lock(impl->mutex);
    return impl->requests;
}

RecordedRequest TestHttpServer::LastRequest() const
{
    std::lock_guard<std::mutex> lock(impl->mutex);
    if (impl->requests.empty())
        throw std::logic_error("the test server has received no request");
    return impl->requests.back();
}

std::size_t TestHttpServer::RequestCount() const
{
    std::lock_guard<std::mutex> lock(impl->mutex);
    return impl->requests.size();
}

// Checks the count under the lock at once and again after each Record notification, so it returns
// immediately if enough requests have already arrived.
bool TestHttpServer::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(impl->mutex);
    return impl->changed.wait_for(lock, timeout, [&] { return impl->requests.size() >= count; });
}

std::uint16_t TestHttpServer::UnusedPort()
{
    // Bound but never listening: connections are refused, and no other socket can take the
    // port while this one holds it.
    static const Poco::Net::StreamSocket holder = []
    {
        Poco::Net::StreamSocket socket;
        socket.impl()->bind(Poco::Net::SocketAddress("127.0.0.1", 0));
        return socket;
    }();
    // The same port on every call, since holder is built only on the first call.
    return holder.address().port();
}

std::string TestHttpServer::RefusedUrl(const std::string& path)
{
    return "http://127.0.0.1:" + std::to_string(UnusedPort()) + path;
}

} // namespace Velmora::Testing

#if defined(__SANITIZE_THREAD__)
// The TLS library is not built with the race detector, which cannot see the atomics it
// synchronises its own objects with: what it reports inside that library alone is not ours.
extern "C" const char* __tsan_default_suppressions()
{
    // Suppression rules for the race detector, one per line, covering reports inside the TLS and
    // crypto libraries.
    return "race:libssl.so.3\nrace:libcrypto.so.3\n";
}
#endif
