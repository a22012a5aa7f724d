#include "UpdateManager/Download/HttpDownloadClient.h"

#include "Common/Log.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPBasicCredentials.h>
#include <Poco/Net/HTTPHeaderStream.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/NetSSL.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/NumberParser.h>
#include <Poco/String.h>
#include <Poco/StringTokenizer.h>
#include <Poco/URI.h>
#include <algorithm>
#include <boost/algorithm/string/join.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/property_tree/ptree.hpp>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <type_traits>
#include <unistd.h>

namespace Velmora::UpdateManager
{
namespace
{
CLog& Log()
{
    return *CSingleton<CLog>::GetInstance();
}

// A chunk's size line longer than this is not HTTP.
constexpr std::size_t MaxChunkLineSize = 8192;

// http and https URLs are kept; anything else is taken as host and path of an http URL.
std::string CompleteUrl(const std::string& url)
{
    if (boost::algorithm::istarts_with(url, "http:/") ||
        boost::algorithm::istarts_with(url, "https:/"))
        return url;
    return "http://" + url;
}

// The path and query as the URL spells them: parsing would decode "%2F" into a separator.
// Bytes that cannot stand in a request line are escaped.
std::string RequestTarget(const std::string& url)
{
    const std::size_t authority = url.find("://") + 3;
    const std::size_t begin = std::min(url.find_first_of("/?#", authority), url.size());
    const std::size_t end = std::min(url.find('#', begin), url.size());
    std::string target;
    for (const char c : url.substr(begin, end - begin))
    {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7f)
        {
            static const char hex[] = "0123456789ABCDEF";
            target += '%';
            target += hex[byte >> 4];
            target += hex[byte & 0x0f];
        }
        else
            target += c;
    }
    if (target.empty() || target.front() != '/')
        target.insert(0, "/");
    return target;
}

// Where the authority starts: after "scheme://", or at 0 for a host without a scheme.
std::size_t AuthorityStart(const std::string& url)
{
    const std::size_t schemeEnd = url.find("://");
    return schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
}

// Whether text can be a host with an optional decimal port.
bool IsHostAndPort(const std::string& text)
{
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || (text.front() == '[' && colon < text.rfind(']')))
        return true;
    return text.find_first_not_of("0123456789", colon + 1) == std::string::npos;
}

// The position of the '@' that ends the user-info of url, npos when it has none. A host never
// holds '@', so the user-info runs to the last '@' of the authority. A password with an
// unescaped '/' or '?' ends the authority early, leaving "user:pass" where the host should be:
// then the user-info runs to the last '@' of the URL, so that no piece of it is ever logged.
std::size_t UserInfoEnd(const std::string& url, std::size_t authority)
{
    const std::size_t authorityEnd = std::min(url.find_first_of("/?#", authority), url.size());
    const std::size_t at = url.rfind('@', authorityEnd);
    if (at != std::string::npos && at >= authority)
        return at;
    if (authorityEnd == authority || IsHostAndPort(url.substr(authority, authorityEnd - authority)))
        return std::string::npos;
    const std::size_t last = url.rfind('@');
    return last != std::string::npos && last > authority ? last : std::string::npos;
}

// A session whose body bytes can be read straight off the connection, in blocks of the
// caller's size, instead of through the body stream's 4 KiB buffer. It tells each connection
// it makes, so that a cancel or a deadline can cut it.
template <typename Session> class DirectReadSession : public Session
{
public:
    using Session::Session;
    int ReadBody(char* to, std::streamsize length) { return this->read(to, length); }

    std::function<void(Poco::Net::StreamSocket&)> connected;

protected:
    void connect(const Poco::Net::SocketAddress& address) override
    {
        // The TLS handshake then runs in the first send, after the connection has been told.
        if constexpr (std::is_same_v<Session, Poco::Net::HTTPSClientSession>)
            Poco::Net::SecureStreamSocket(this->socket()).setLazyHandshake(true);
        Session::connect(address);
        connected(this->socket());
    }
};

template <typename Session, typename... Arguments>
std::unique_ptr<Poco::Net::HTTPClientSession>
MakeSession(std::function<int(char*, std::streamsize)>& reader,
            std::function<void(Poco::Net::StreamSocket&)> connected, Arguments&&... arguments)
{
    auto session = std::make_unique<DirectReadSession<Session>>(arguments...);
    reader = [raw = session.get()](char* to, std::streamsize length)
    { return raw->ReadBody(to, length); };
    session->connected = std::move(connected);
    return session;
}

// What a wait for a server that does not answer fails with.
std::string TimeoutProblem()
{
    return Poco::TimeoutException().displayText();
}

// An answer that another follows, however many come; 101 would switch protocols: it is final.
bool IsInterim(int code)
{
    return code >= 100 && code < 200 && code != Poco::Net::HTTPResponse::HTTP_SWITCHING_PROTOCOLS;
}

// The elements of every field called name, in order: each field is a comma-separated list.
std::vector<std::string> ListElements(const Poco::Net::HTTPResponse& response,
                                      const std::string& name)
{
    std::vector<std::string> elements;
    for (const auto& [fieldName, value] : response)
        if (Poco::icompare(fieldName, name) == 0)
        {
            const Poco::StringTokenizer list(value, ",",
                                             Poco::StringTokenizer::TOK_TRIM |
                                                 Poco::StringTokenizer::TOK_IGNORE_EMPTY);
            elements.insert(elements.end(), list.begin(), list.end());
        }
    return elements;
}

std::string Joined(const std::vector<std::string>& elements)
{
    return boost::algorithm::join(elements, ", ");
}

void InitializeTlsOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { Poco::Net::initializeSSL(); });
}
} // namespace

// Cuts the connection of one request once the request's time is up, so that no wait
// outlasts it however the server spaces what it sends. Made and ended on the client's thread;
// its own thread only waits.
class HttpDownloadClient::Deadline
{
public:
    Deadline(Poco::Timespan timeout, HttpDownloadClient& owner)
        : due(std::chrono::steady_clock::now() +
              std::chrono::microseconds(timeout.totalMicroseconds())),
          client(owner), watcher([this] { Watch(); })
    {
        client.deadline = this;
    }

    ~Deadline()
    {
        client.deadline = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex);
            ended = true;
        }
        wake.notify_all();
        watcher.join();
    }

    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    bool Expired() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return expired;
    }

private:
    void Watch()
    {
        {
            std::unique_lock<std::mutex> lock(mutex);
            if (wake.wait_until(lock, due, [this] { return ended; }))
                return;
            expired = true;
        }
        // A connection made after this sees the expiry as it is watched.
        client.CancelTransfer();
    }

    const std::chrono::steady_clock::time_point due;
    HttpDownloadClient& client;
    mutable std::mutex mutex;
    std::condition_variable wake;
    bool ended = false;
    bool expired = false;
    std::thread watcher; // last, so that it starts once the rest is in place
};

std::string UrlWithoutUserInfo(const std::string& url)
{
    const std::size_t authority = AuthorityStart(url);
    const std::size_t end = UserInfoEnd(url, authority);
    if (end == std::string::npos)
        return url;
    return url.substr(0, authority) + url.substr(end + 1);
}

HttpDownloadClient::HttpDownloadClient(Poco::Timespan requestTimeout)
    : timeout(requestTimeout), block(ReceiveBlockSize)
{
    UseSessionFor("http", "", Poco::Net::HTTPSession::HTTP_PORT);
}

HttpDownloadClient::~HttpDownloadClient()
{
    ForgetConnection();
}

void HttpDownloadClient::CancelTransfer()
{
    std::lock_guard<std::mutex> lock(connectionMutex);
    if (watchedConnection < 0)
        return;
    shutdown(watchedConnection, SHUT_RDWR);
    watchedConnectionCut = true;
}

// Whether the connection ended because it was cut here: a body that runs to the close is then
// not complete.
bool HttpDownloadClient::WasCut()
{
    std::lock_guard<std::mutex> lock(connectionMutex);
    return watchedConnectionCut;
}

void HttpDownloadClient::WatchConnection(Poco::Net::StreamSocket& socket)
{
    const int descriptor = socket.impl()->sockfd();
    std::lock_guard<std::mutex> lock(connectionMutex);
    if (watchedConnection >= 0)
        close(watchedConnection);
    watchedConnection = descriptor >= 0 ? fcntl(descriptor, F_DUPFD_CLOEXEC, 0) : -1;
    watchedConnectionCut = false;
    // A cancel or an expiry that came before there was a connection to cut.
    if (watchedConnection >= 0 &&
        ((cancelCheck && cancelCheck()) || (deadline != nullptr && deadline->Expired())))
        shutdown(watchedConnection, SHUT_RDWR);
}

void HttpDownloadClient::ForgetConnection()
{
    std::lock_guard<std::mutex> lock(connectionMutex);
    if (watchedConnection >= 0)
        close(watchedConnection);
    watchedConnection = -1;
}

void HttpDownloadClient::SetResumeOffset(std::int64_t offset)
{
    resumeOffset.store(offset);
}

void HttpDownloadClient::UseSessionFor(const std::string& scheme, const std::string& host,
                                       std::uint16_t port)
{
    if (session && scheme == sessionScheme && host == session->getHost() &&
        port == session->getPort())
        return;
    if (session)
        session->reset();
    const auto connected = [this](Poco::Net::StreamSocket& socket) { WatchConnection(socket); };
    if (scheme == "https")
    {
        InitializeTlsOnce();
        if (!tlsContext)
            tlsContext = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "",
                                                Poco::Net::Context::VERIFY_STRICT, 9, true);
        session =
            MakeSession<Poco::Net::HTTPSClientSession>(readBody, connected, host, port, tlsContext);
    }
    else
    {
        session = MakeSession<Poco::Net::HTTPClientSession>(readBody, connected, host, port);
    }
    sessionScheme = scheme;
    session->setKeepAlive(false);
    session->setTimeout(timeout);
}

void HttpDownloadClient::CloseConnection()
{
    bodyOpen = false;
    session->reset();
    ForgetConnection();
}

void HttpDownloadClient::UpdateProgress()
{
    const std::int64_t total = GetTotalSize();
    // Without an expected size there is no meaningful fraction.
    progress.store(total > 0 ? static_cast<double>(position.load()) / static_cast<double>(total)
                             : 0.0);
}

void HttpDownloadClient::SendRequest(const std::string& url)
{
    status = HttpDownloadStatus::Started;
    problem.clear();
    responseCode = 0;
    progress.store(0.0);
    received = 0;
    bodyOpen = false;
    blockBegin = blockEnd = 0;
    bodyBroken = false;
    bodyEnded = false;
    chunkPart = ChunkPart::SizeLine;
    chunkLeft = 0;
    chunkLine.clear();
    ForgetConnection();
    try
    {
        const std::string completed = CompleteUrl(url);
        const std::size_t authority = AuthorityStart(completed);
        const std::size_t userInfoEnd = UserInfoEnd(completed, authority);
        const std::string userInfo = userInfoEnd == std::string::npos
                                         ? std::string()
                                         : completed.substr(authority, userInfoEnd - authority);
        const std::string withoutUserInfo = UrlWithoutUserInfo(completed);
        const Poco::URI uri(withoutUserInfo);
        const std::string target = RequestTarget(withoutUserInfo);
        // The target as the request line carries it: decoding would show "%2F" as a folder.
        Log().Debug("web", "Request URI: ", uri.getScheme(), "://", uri.getAuthority(), target);

        UseSessionFor(uri.getScheme(), uri.getHost(), uri.getPort());
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, target,
                                       Poco::Net::HTTPMessage::HTTP_1_1);
        if (userInfoEnd != std::string::npos)
        {
            // The user name ends at the first ':' (RFC 7617); both parts may be escaped.
            const std::size_t colon = userInfo.find(':');
            std::string user;
            std::string password;
            Poco::URI::decode(userInfo.substr(0, colon), user);
            if (colon != std::string::npos)
                Poco::URI::decode(userInfo.substr(colon + 1), password);
            Log().Debug("web", "Authenticate with ", user);
            Poco::Net::HTTPBasicCredentials(user, password).authenticate(request);
        }
        if (resumeOffset.load() > 0)
            request.set("Range", "bytes=" + std::to_string(resumeOffset.load()) + "-");

        session->sendRequest(request);
        Poco::Net::HTTPResponse response;
        ReceiveFinalAnswer(response);
        bodyOpen = true;

        if (Log().IsEnabled("web", CLog::DebugLevel))
        {
            std::ostringstream header;
            response.write(header);
            Log().Debug("web", "Response Header: ", header.str());
        }
        const std::string unreadable = ReadFraming(response);
        const int code = response.getStatus();
        responseCode = code;
        ok = code == Poco::Net::HTTPResponse::HTTP_OK ||
             code == Poco::Net::HTTPResponse::HTTP_PARTIAL_CONTENT;
        if (code == Poco::Net::HTTPResponse::HTTP_REQUESTED_RANGE_NOT_SATISFIABLE)
            ReadContentRangeTotal(response.get("Content-Range", ""));
        if (ok && framing == Framing::Refused)
        {
            // No byte of a body whose end or content cannot be known is handed out.
            Log().Error("web", "Refused answer from ", UrlWithoutUserInfo(url), ": ", unreadable);
            problem = unreadable;
            ok = false;
            CloseConnection();
            status = HttpDownloadStatus::FailedAtEnd;
        }
        if (ok && code == Poco::Net::HTTPResponse::HTTP_OK && resumeOffset.load() > 0)
        {
            // The server ignored the range: the body is the whole file, from its first byte.
            Log().Info("web", "Whole file sent instead of the range from ", resumeOffset.load());
            resumeOffset.store(0);
            position.store(0);
        }
        if (code == Poco::Net::HTTPResponse::HTTP_PARTIAL_CONTENT &&
            !RangeStartsAtResumeOffset(response.get("Content-Range", "")))
        {
            // Appending a piece from elsewhere in the file would ruin the partial file.
            Log().Error("web",
                        "Bad response header: Content-Range: ", response.get("Content-Range", ""));
            ok = false;
            CloseConnection();
            status = HttpDownloadStatus::FailedAtEnd;
        }
        if (contentLength.load() > std::numeric_limits<std::int64_t>::max() -
                                       std::max<std::int64_t>(resumeOffset.load(), 0))
        {
            // The file would end past the largest offset there is.
            Log().Error("web", "Bad response header: Content-Length: ", contentLength.load(),
                        " from offset ", resumeOffset.load());
            contentLength.store(0);
            ok = false;
            CloseConnection();
            status = HttpDownloadStatus::FailedAtEnd;
        }
        UpdateProgress();
    }
    catch (const std::exception& error)
    {
        const auto* pocoError = dynamic_cast<const Poco::Exception*>(&error);
        problem = deadline != nullptr && deadline->Expired() ? TimeoutProblem()
                  : pocoError                                ? pocoError->displayText()
                                                             : std::string(error.what());
        Log().Error("web", "Error connecting to ", UrlWithoutUserInfo(url), ": ", problem);
        ok = false;
        CloseConnection();
        status = HttpDownloadStatus::NoAnswer;
    }
}

// The header is read here, not by the session's receiveResponse, which reads past 100 alone and
// fails a header whose Content-Length is a list before it can be looked at.
void HttpDownloadClient::ReceiveFinalAnswer(Poco::Net::HTTPResponse& response)
{
    session->flushRequest();
    do
    {
        response.clear();
        Poco::Net::HTTPHeaderInputStream header(*session);
        try
        {
            response.read(header);
        }
        catch (const Poco::Exception&)
        {
            // What broke the connection says more than the header that it cut.
            if (const Poco::Exception* broken = session->networkException())
                broken->rethrow();
            throw;
        }
        if (IsInterim(response.getStatus()))
            Log().Debug("web", "Interim answer: ", response.getStatus(), " ", response.getReason());
    } while (IsInterim(response.getStatus()));
}

// Where the body ends (RFC 9112, section 6.3): at the last chunk when the one transfer coding is
// chunked, else, without a Transfer-Encoding, at the Content-Length, else at the close. Another
// coding, before chunked or in its place, could not be undone, and differing lengths frame no
// body (RFC 9110, section 8.6): then the framing is Refused, and the reason returned.
std::string HttpDownloadClient::ReadFraming(const Poco::Net::HTTPResponse& response)
{
    framing = Framing::Refused;
    contentLength.store(-1);
    lengthKnown.store(false);
    if (response.has(Poco::Net::HTTPMessage::TRANSFER_ENCODING))
    {
        const std::vector<std::string> codings =
            ListElements(response, Poco::Net::HTTPMessage::TRANSFER_ENCODING);
        if (codings.empty())
        {
            framing = Framing::ToClose; // nothing to undo, and no length beside it counts
            return {};
        }
        if (codings.size() == 1 &&
            Poco::icompare(codings.front(), Poco::Net::HTTPMessage::CHUNKED_TRANSFER_ENCODING) == 0)
        {
            framing = Framing::Chunked;
            return {};
        }
        return "the Transfer-Encoding \"" + Joined(codings) +
               "\" cannot be undone: only \"chunked\" alone is read";
    }
    if (!response.hasContentLength())
    {
        framing = Framing::ToClose;
        return {};
    }
    // The same length repeated still frames the body.
    const std::vector<std::string> lengths =
        ListElements(response, Poco::Net::HTTPMessage::CONTENT_LENGTH);
    if (std::adjacent_find(lengths.begin(), lengths.end(), std::not_equal_to<>()) != lengths.end())
        return "differing Content-Length values: " + Joined(lengths);
    // A length that is no number fails the request as a malformed header.
    contentLength.store(lengths.empty() ? Poco::Net::HTTPMessage::UNKNOWN_CONTENT_LENGTH
                                        : Poco::NumberParser::parse64(lengths.front()));
    framing = Framing::Length;
    lengthKnown.store(true);
    return {};
}

// A 416 answer tells the file's total size; the answer counts when nothing is left to fetch.
void HttpDownloadClient::ReadContentRangeTotal(const std::string& contentRange)
{
    const std::size_t slash = contentRange.rfind('/');
    if (slash == std::string::npos)
        return;
    const char* begin = contentRange.data() + slash + 1;
    const char* const end = contentRange.data() + contentRange.size();
    while (begin != end && (*begin == ' ' || *begin == '\t'))
        ++begin;
    std::uint64_t total = 0;
    if (std::from_chars(begin, end, total).ec != std::errc() ||
        total > static_cast<std::uint64_t>(INT64_MAX))
    {
        Log().Error("web", "Bad response header: Content-Range: ", contentRange);
        status = HttpDownloadStatus::FailedAtEnd;
        return;
    }
    framing = Framing::Length;
    contentLength.store(static_cast<std::int64_t>(total) - resumeOffset.load());
    lengthKnown.store(true);
    ok = contentLength.load() == 0;
}

// "bytes first-last/total" whose first byte is the one the request asked for.
bool HttpDownloadClient::RangeStartsAtResumeOffset(const std::string& contentRange) const
{
    const std::string unit = "bytes ";
    if (!boost::algorithm::istarts_with(contentRange, unit))
        return false;
    const char* begin = contentRange.data() + unit.size();
    const char* const end = contentRange.data() + contentRange.size();
    while (begin != end && *begin == ' ')
        ++begin;
    std::uint64_t first = 0;
    const auto [next, error] = std::from_chars(begin, end, first);
    return error == std::errc() && next != end && *next == '-' &&
           first == static_cast<std::uint64_t>(std::max<std::int64_t>(resumeOffset.load(), 0));
}

bool HttpDownloadClient::HasMore()
{
    if (!bodyOpen)
        return false;
    if (framing != Framing::Length)
        AwaitBodyBytes();
    if (framing == Framing::Length ? received >= contentLength.load() : bodyEnded)
    {
        if (!lengthKnown.load())
        {
            contentLength.store(received);
            lengthKnown.store(true);
            UpdateProgress();
        }
        status = HttpDownloadStatus::Complete;
        bodyOpen = false;
        return false;
    }
    if (!bodyBroken)
        return true;
    CloseConnection();
    status = lengthKnown.load() && position.load() >= GetTotalSize()
                 ? HttpDownloadStatus::FailedAtEnd
                 : HttpDownloadStatus::FailedInBody;
    return false;
}

// Takes the next block of the body off the connection; false when none came.
bool HttpDownloadClient::FillBlock()
{
    const std::int64_t left = framing == Framing::Length ? contentLength.load() - received
                                                         : std::int64_t{ReceiveBlockSize};
    const auto wanted =
        static_cast<std::streamsize>(std::min<std::int64_t>(left, std::int64_t{ReceiveBlockSize}));
    int count = 0;
    try
    {
        count = readBody(block.data(), wanted);
    }
    catch (const std::exception&)
    {
        count = -1; // a timeout or a broken connection
    }
    if (count <= 0)
    {
        if (count == 0 && framing == Framing::ToClose && !WasCut())
            bodyEnded = true;
        else
            bodyBroken = true;
        session->reset();
        ForgetConnection();
        return false;
    }
    blockBegin = 0;
    blockEnd = static_cast<std::size_t>(count);
    return true;
}

void HttpDownloadClient::AwaitBodyBytes()
{
    while (!bodyBroken && !bodyEnded)
    {
        if (framing == Framing::Chunked)
            ReadChunkFraming();
        if (blockBegin != blockEnd || bodyBroken || bodyEnded)
            return;
        FillBlock();
    }
}

void HttpDownloadClient::ReadChunkFraming()
{
    while (chunkPart != ChunkPart::Data && blockBegin != blockEnd && !bodyBroken && !bodyEnded)
    {
        const char c = block[blockBegin++];
        if (c == '\n')
            EndChunkLine();
        else if (chunkLine.size() < MaxChunkLineSize)
            chunkLine += c;
        else
        {
            Log().Error("web", "Bad chunked body: a line longer than ", MaxChunkLineSize, " bytes");
            bodyBroken = true;
        }
    }
}

void HttpDownloadClient::EndChunkLine()
{
    if (!chunkLine.empty() && chunkLine.back() == '\r')
        chunkLine.pop_back();
    bool wellFormed = true;
    if (chunkPart == ChunkPart::SizeLine)
    {
        // Hexadecimal digits, then the end of the line or an extension, which is not used.
        const char* const end = chunkLine.data() + chunkLine.size();
        std::uint64_t size = 0;
        const auto [next, error] = std::from_chars(chunkLine.data(), end, size, 16);
        wellFormed = error == std::errc() && size <= static_cast<std::uint64_t>(INT64_MAX) &&
                     (next == end || *next == ';' || *next == ' ' || *next == '\t');
        chunkLeft = static_cast<std::int64_t>(size);
        chunkPart = ChunkPart::Data;
        // The last chunk ends the body; the trailer fields after it are not used.
        bodyEnded = wellFormed && size == 0;
    }
    else
    {
        wellFormed = chunkLine.empty();
        chunkPart = ChunkPart::SizeLine;
    }
    if (!wellFormed)
    {
        Log().Error("web", "Bad chunked body: a malformed chunk size or chunk end");
        bodyBroken = true;
    }
    chunkLine.clear();
}

std::int64_t HttpDownloadClient::ReadChunk(std::ostream& out)
{
    if (!bodyOpen || bodyBroken)
        return 0;
    if (framing == Framing::Length)
    {
        if (received >= contentLength.load() || (blockBegin == blockEnd && !FillBlock()))
            return 0;
    }
    else
    {
        AwaitBodyBytes();
        if (bodyBroken || bodyEnded)
            return 0;
    }
    std::size_t count = std::min(ChunkSize, blockEnd - blockBegin);
    if (framing == Framing::Chunked)
        count = static_cast<std::size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(count), chunkLeft));
    // Asking a file stream for its position may flush it, so that is done once a request;
    // later chunks move the position by what they wrote.
    const std::int64_t before =
        received == 0 ? static_cast<std::int64_t>(out.tellp()) : position.load();
    out.write(block.data() + blockBegin, static_cast<std::streamsize>(count));
    if (before >= 0 && out)
        position.store(before + static_cast<std::int64_t>(count));
    blockBegin += count;
    received += static_cast<std::int64_t>(count);
    if (framing == Framing::Chunked && (chunkLeft -= static_cast<std::int64_t>(count)) == 0)
        chunkPart = ChunkPart::DataEnd;
    UpdateProgress();
    return static_cast<std::int64_t>(count);
}

bool HttpDownloadClient::GetJson(const std::string& url, boost::property_tree::ptree& tree)
{
    std::ostringstream body;
    {
        // The whole answer within the timeout, not only each wait for it.
        const Deadline whole(timeout, *this);
        SendRequest(url);
        if (!ok)
            return false;
        while (HasMore())
        {
            ReadChunk(body);
            if (static_cast<std::size_t>(body.tellp()) > MaxJsonSize)
            {
                CloseConnection();
                problem = "the answer is larger than " + std::to_string(MaxJsonSize) + " bytes";
                Log().Error("web", "Invalid json format Response: answer larger than ", MaxJsonSize,
                            " bytes");
                return false;
            }
        }
        if (status != HttpDownloadStatus::Complete && whole.Expired())
        {
            status = HttpDownloadStatus::NoAnswer;
            problem = TimeoutProblem();
            Log().Error("web", "Error connecting to ", UrlWithoutUserInfo(url), ": ", problem,
                        " before the whole answer came");
        }
        if (status != HttpDownloadStatus::Complete)
            return false;
    }

    std::string syntax;
    if (!ReadJsonWithinLimits(body.str(), tree, syntax))
    {
        problem = "the answer is not JSON (" + syntax + ")";
        Log().Error("web", "Invalid json format Response: ", syntax);
        return false;
    }
    return true;
}

} // namespace Velmora::UpdateManager
