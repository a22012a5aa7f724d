/*
 * Relays each connection made to a display number of its own to the display that DISPLAY named at
 * construction, and records how many connections are open after each opening and closing. The
 * constructor reads the target number, claims a free number from 600 up by binding its abstract
 * socket, and only then starts the relay thread. That thread polls a wake pipe, the listener and
 * both sockets of every pair. The pairs belong to the thread alone; only the recorded counts are
 * shared with the test's thread, under the mutex. The destructor writes to the wake pipe so the
 * thread's poll returns, then joins it.
 */
#include "Updater/tests/DisplayProxy.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Velmora::Updater::Testing
{
namespace
{

// Where the X library looks for display number first: the abstract socket of that name.
sockaddr_un DisplayAddress(int number, socklen_t& length)
{
    // The zeroed address leaves sun_path[0] as the zero byte that marks an abstract name.
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    const std::string name = "/tmp/.X11-unix/X" + std::to_string(number);
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    // The length covers the leading zero byte and the name, with no terminator, because an
    // abstract name is exactly that many bytes. For 600 the name "/tmp/.X11-unix/X600" has 19
    // characters, so the length is the offset of sun_path plus 20.
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return address;
}

// Keeps sending until every byte has gone, retrying after a signal interrupts a send. MSG_NOSIGNAL
// makes a peer that has closed produce an error instead of SIGPIPE. Both an error and a send of
// zero bytes give false.
bool SendAll(int socket, const char* data, std::size_t size)
{
    while (size > 0)
    {
        const ssize_t sent = send(socket, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

// Hands on all that has come from from; false once it has closed, or to has.
bool Forward(int from, int to)
{
    // Each chunk of up to 64 KiB is sent in full before the next read. The reads never block, so
    // an idle socket costs one failed read.
    char buffer[65536];
    for (;;)
    {
        const ssize_t received = recv(from, buffer, sizeof buffer, MSG_DONTWAIT);
        if (received > 0)
        {
            if (!SendAll(to, buffer, static_cast<std::size_t>(received)))
                return false;
            continue;
        }
        if (received < 0 && errno == EINTR)
            continue;
        // True only when the read would block, meaning the socket is open and drained. A read of
        // zero, which is the peer closing, or any other error gives false.
        return received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

} // namespace

struct DisplayProxy::Relay
{
    // An accepted client socket and its own connection to the target display.
    struct Pair
    {
        int client;
        int server;
    };

    // Runs after the thread has been joined, or when the constructor threw before starting it. The
    // -1 check skips descriptors that were never opened.
    ~Relay()
    {
        for (const Pair& pair : pairs)
        {
            close(pair.client);
            close(pair.server);
        }
        for (const int descriptor : {listener, wake[0], wake[1]})
            if (descriptor != -1)
                close(descriptor);
    }

    // A blocking connect to the target's abstract socket. It gives -1 when either socket or
    // connect fails, and closes the socket in the second case.
    int ConnectToTarget() const
    {
        const int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        socklen_t length = 0;
        const sockaddr_un address = DisplayAddress(target, length);
        if (server != -1 &&
            connect(server, reinterpret_cast<const sockaddr*>(&address), length) == 0)
            return server;
        if (server != -1)
            close(server);
        return -1;
    }

    // Appends the current number of pairs. The mutex is needed because OpenCounts reads the counts
    // from another thread.
    void Record()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        counts.push_back(static_cast<int>(pairs.size()));
    }

    void Run()
    {
        for (;;)
        {
            // The set is rebuilt every round because pairs change. The wake pipe stays at index 0
            // and the listener at index 1, as the checks below rely on.
            std::vector<pollfd> watched = {{wake[0], POLLIN, 0}, {listener, POLLIN, 0}};
            for (const Pair& pair : pairs)
            {
                watched.push_back({pair.client, POLLIN, 0});
                watched.push_back({pair.server, POLLIN, 0});
            }
            if (poll(watched.data(), watched.size(), -1) < 0)
            {
                if (errno == EINTR)
                    continue;
                // Any poll error other than an interrupt ends the thread.
                return;
            }
            // A byte from the destructor ends the loop. The open pairs are closed later by Relay's
            // destructor.
            if (watched[0].revents != 0)
                return;
            // Connections first: a client's close that came before its next connection is then
            // recorded before that connection's opening. The close of a local socket is seen at
            // once, and a client waits for the server's answer on its new connection, which
            // comes only once it has been accepted here.
            for (std::size_t index = pairs.size(); index-- > 0;)
            {
                // Pairs are walked from the end so that erasing one does not shift the pairs still
                // to be visited. Every pair is forwarded, whether or not poll flagged it.
                const Pair pair = pairs[index];
                // If either direction fails, both sockets close. So a close at one end closes the
                // whole pair, and it is recorded once. When the client side fails, the server side
                // is not read this round.
                if (Forward(pair.client, pair.server) && Forward(pair.server, pair.client))
                    continue;
                close(pair.client);
                close(pair.server);
                pairs.erase(pairs.begin() + static_cast<std::ptrdiff_t>(index));
                Record();
            }
            if (watched[1].revents == 0)
                continue;
            // The listener does not block, so this drains every queued connection and stops when
            // accept fails. For example, two connections followed by one close record 1, 2, 1.
            for (;;)
            {
                const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (client == -1)
                    break;
                const int server = ConnectToTarget();
                if (server == -1)
                {
                    close(client);
                    // A client whose target connection fails is dropped without a record, so the
                    // counts cover relayed connections only.
                    continue;
                }
                pairs.push_back({client, server});
                Record();
            }
        }
    }

    int listener = -1;
    int wake[2] = {-1, -1};
    // The proxy's own display number; 0 until a bind succeeds, which ends the search.
    int number = 0;
    // The number of the display that DISPLAY named.
    int target = 0;
    std::vector<Pair> pairs; // the relay thread's alone
    mutable std::mutex mutex;
    std::vector<int> counts;
    std::thread thread;
};

DisplayProxy::DisplayProxy() : relay(std::make_unique<Relay>())
{
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || display[0] != ':')
        throw std::runtime_error("DisplayProxy: DISPLAY names no local display");
    // atoi stops at the first non-digit, so ":1.0" gives 1.
    relay->target = std::atoi(display + 1);
    if (pipe2(relay->wake, O_CLOEXEC) != 0)
        throw std::runtime_error("DisplayProxy: no pipe");
    relay->listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (relay->listener == -1)
        throw std::runtime_error("DisplayProxy: no socket");
    // A number that no server uses: neither its lock file nor its socket file exists, and
    // binding its abstract socket claims it.
    for (int number = 600; number < 1000 && relay->number == 0; ++number)
    {
        struct stat status;
        if (stat(("/tmp/.X" + std::to_string(number) + "-lock").c_str(), &status) == 0 ||
            stat(("/tmp/.X11-unix/X" + std::to_string(number)).c_str(), &status) == 0)
            continue;
        socklen_t length = 0;
        const sockaddr_un address = DisplayAddress(number, length);
        if (bind(relay->listener, reinterpret_cast<const sockaddr*>(&address), length) == 0)
            relay->number = number;
    }
    // A number of 0 here means every candidate was taken or failed to bind.
    if (relay->number == 0 || listen(relay->listener, 16) != 0)
        throw std::runtime_error("DisplayProxy: cannot listen");
    // The thread starts last, so any throw above leaves no thread to join.
    relay->thread = std::thread([this] { relay->Run(); });
}

DisplayProxy::~DisplayProxy()
{
    const char stop = 's';
    // One byte is enough: Run returns on any event on the pipe.
    if (write(relay->wake[1], &stop, 1) != 1)
        std::abort(); // the thread would never end
    relay->thread.join();
}

std::string DisplayProxy::Name() const
{
    return ":" + std::to_string(relay->number);
}

// Returns a copy taken under the mutex, while the thread may still be appending.
std::vector<int> DisplayProxy::OpenCounts() const
{
    const std::lock_guard<std::mutex> lock(relay->mutex);
    return relay->counts;
}

} // namespace Velmora::Updater::Testing
