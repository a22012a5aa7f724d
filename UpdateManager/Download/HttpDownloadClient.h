#pragma once

#include "UpdateManager/Download/JsonLimits.h"

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Timespan.h>
#include <atomic>
#include <boost/property_tree/ptree_fwd.hpp>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Poco::Net
{
class HTTPResponse;
}

namespace Velmora::UpdateManager
{

// Outcome of the current request.
namespace HttpDownloadStatus
{
constexpr int Started = 0;      // request started; stays so when the answer was not accepted
constexpr int Complete = 1;     // the whole body was read
constexpr int FailedAtEnd = 3;  // body failed once all bytes were in, or the header refused
constexpr int FailedInBody = 4; // body failed before its end
constexpr int NoAnswer = 5;     // no usable answer: connection, request or header failed
} // namespace HttpDownloadStatus

// Blocking HTTP/1.1 GET client: one request at a time, one new connection per request, the
// body (chunked, of a Content-Length, or up to the close) handed out in chunks of at most
// ChunkSize bytes. Interim (1xx) answers are read past; an answer framed in a way that cannot
// be read (a transfer coding other than chunked alone, differing lengths) is refused unread. http
// URLs go in plain text, https URLs over TLS verified against the system's trust store
// (SSL_CERT_FILE / SSL_CERT_DIR point it elsewhere). No proxy, no redirects. Used by one thread at
// a time; the counters may be read from any thread.
class HttpDownloadClient
{
public:
    static constexpr std::size_t ChunkSize = 8192;
    // The body is taken from the connection in blocks of up to this size, then handed out
    // in chunks: one system call brings in many chunks.
    static constexpr std::size_t ReceiveBlockSize = 256 * 1024;
    static constexpr std::size_t MaxJsonSize = ::Velmora::UpdateManager::MaxJsonSize;
    static constexpr int MaxJsonDepth = ::Velmora::UpdateManager::MaxJsonDepth;

    // timeout bounds connecting and each wait for received data; GetJson's whole request too.
    explicit HttpDownloadClient(Poco::Timespan timeout = Poco::Timespan(10, 0));
    ~HttpDownloadClient();

    HttpDownloadClient(const HttpDownloadClient&) = delete;
    HttpDownloadClient& operator=(const HttpDownloadClient&) = delete;

    // The transfer starts at offset; above 0 the request asks for "bytes=offset-". A 200
    // answer to that request holds the whole file: the offset goes back to 0 and the caller
    // starts its output again (GetResponseCode tells). A 206 answer whose "Content-Range"
    // does not start at the offset is not accepted.
    void SetResumeOffset(std::int64_t offset);

    // Sends the GET and reads the answer's header; the outcome is in IsOk and GetStatus.
    void SendRequest(const std::string& url);

    bool IsOk() const { return ok; }
    // Whether body bytes follow. A body without a length is read ahead to find out, so this may
    // wait for the server as a read does.
    bool HasMore();
    // Moves at most ChunkSize body bytes to out; returns how many (0 at the end).
    std::int64_t ReadChunk(std::ostream& out);

    // From any thread: ends the request that runs now as a broken connection ends it, also
    // while it waits for the server's answer or body. A request that connects afterwards while
    // check (below) holds ends the same way.
    void CancelTransfer();
    // Asked on the client's thread once each request has connected: whether it is to end.
    void SetCancelCheck(std::function<bool()> check) { cancelCheck = std::move(check); }

    // GETs url, reads the whole body and parses it as JSON into tree. A request that has not
    // ended within the timeout fails as one that got no answer.
    bool GetJson(const std::string& url, boost::property_tree::ptree& tree);

    int GetStatus() const { return status; }
    // Why the last request failed, in words, when no answer came (the connection's error), its
    // framing was refused, or GetJson could not read its body; empty otherwise.
    const std::string& GetProblem() const { return problem; }
    // The status code of the last answer; 0 until one arrived for the current request.
    int GetResponseCode() const { return responseCode; }
    // The offset plus the body's length; -1 while a body without a length is still coming.
    std::int64_t GetTotalSize() const
    {
        return lengthKnown.load() ? resumeOffset.load() + contentLength.load() : -1;
    }
    std::int64_t GetPosition() const { return position.load(); }
    double GetProgress() const { return progress.load(); }

private:
    void UseSessionFor(const std::string& scheme, const std::string& host, std::uint16_t port);
    // Keeps a descriptor of the request's connection for CancelTransfer, until it is forgotten.
    void WatchConnection(Poco::Net::StreamSocket& socket);
    void ForgetConnection();
    void CloseConnection();
    void UpdateProgress();
    // Reads answers until the final one, past any interim (1xx) answers.
    void ReceiveFinalAnswer(Poco::Net::HTTPResponse& response);
    std::string ReadFraming(const Poco::Net::HTTPResponse& response);
    void ReadContentRangeTotal(const std::string& contentRange);
    bool RangeStartsAtResumeOffset(const std::string& contentRange) const;

    class Deadline;

    // Where the body ends (RFC 9112, section 6.3).
    enum class Framing
    {
        Length,  // at its Content-Length, or at the total a 416 answer gives
        Chunked, // at its last chunk: a close before it is a cut
        ToClose, // when the server closes the connection
        Refused, // nowhere that the client can tell, or coded as it cannot undo
    };
    // Where the decoding of a chunked body stands.
    enum class ChunkPart
    {
        SizeLine,
        Data,
        DataEnd, // the line end after the data
    };

    Poco::Timespan timeout;
    Deadline* deadline = nullptr; // set while GetJson runs
    std::unique_ptr<Poco::Net::HTTPClientSession> session;
    std::string sessionScheme;
    Poco::Net::Context::Ptr tlsContext;
    bool FillBlock();
    // For a body without a length: reads on until body bytes are at hand or the body has ended
    // or broken.
    void AwaitBodyBytes();
    // Takes the chunked coding's own bytes off the block, up to the next chunk's data.
    void ReadChunkFraming();
    void EndChunkLine();
    bool WasCut();

    bool bodyOpen = false; // set while a body may be read
    // Reads body bytes from the connection: what the session has buffered, then the socket.
    std::function<int(char*, std::streamsize)> readBody;
    std::vector<char> block;
    std::size_t blockBegin = 0;
    std::size_t blockEnd = 0;
    bool bodyBroken = false; // the connection failed or closed before the body's end
    bool bodyEnded = false;  // a body without a length came to its end
    Framing framing = Framing::Length;
    ChunkPart chunkPart = ChunkPart::SizeLine;
    std::int64_t chunkLeft = 0; // data bytes of the current chunk still to come
    std::string chunkLine;      // the line read so far
    std::int64_t received = 0;
    std::atomic<double> progress{0.0};
    std::atomic<std::int64_t> position{0};
    int status = HttpDownloadStatus::Started;
    std::string problem;
    int responseCode = 0;
    bool ok = false;
    std::atomic<std::int64_t> contentLength{0};
    std::atomic<bool> lengthKnown{true}; // contentLength holds the body's length
    std::atomic<std::int64_t> resumeOffset{0};

    // A duplicate of the connection's descriptor: shutting it down from another thread wakes
    // the request's waits, and the session may close its own descriptor at any time.
    std::mutex connectionMutex;
    int watchedConnection = -1;
    bool watchedConnectionCut = false; // shut down by a cancel or a deadline, not by the server
    std::function<bool()> cancelCheck;
};

// url without the user-info of its authority, for the log.
std::string UrlWithoutUserInfo(const std::string& url);

} // namespace Velmora::UpdateManager
