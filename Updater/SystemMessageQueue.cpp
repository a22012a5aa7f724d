#include "Updater/SystemMessageQueue.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

// The framework's own X connection, and its X library functions.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

namespace Velmora::Updater
{
namespace
{

using Message = juce::MessageManager::MessageBase;

// Descriptors the message thread waits on, each with the callback that reads it.
class DescriptorLoop
{
public:
    void Register(int descriptor, std::function<void()> callback, short events)
    {
        std::lock_guard<std::mutex> lock(mutex);
        entries[descriptor] = {std::make_shared<std::function<void()>>(std::move(callback)),
                               events};
    }

    void Unregister(int descriptor)
    {
        std::lock_guard<std::mutex> lock(mutex);
        entries.erase(descriptor);
    }

    // Runs the callback of every descriptor that is ready now; false when none was.
    bool DispatchReady()
    {
        std::vector<pollfd> ready = Poll(0);
        bool dispatched = false;
        for (const pollfd& entry : ready)
            if (entry.revents != 0)
                dispatched |= Dispatch(entry.fd);
        return dispatched;
    }

    // Runs the descriptor's callback; false when it has none.
    bool Dispatch(int descriptor)
    {
        // Looked up each time: an earlier callback may have removed this one.
        std::shared_ptr<std::function<void()>> callback;
        {
            std::lock_guard<std::mutex> lock(mutex);
            const auto found = entries.find(descriptor);
            if (found != entries.end())
                callback = found->second.callback;
        }
        if (!callback)
            return false;
        (*callback)();
        return true;
    }

    void WaitForEvent(int timeoutMilliseconds) { Poll(timeoutMilliseconds); }

private:
    struct Entry
    {
        std::shared_ptr<std::function<void()>> callback;
        short events = POLLIN;
    };

    std::vector<pollfd> Poll(int timeoutMilliseconds)
    {
        std::vector<pollfd> descriptors;
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (const auto& [descriptor, entry] : entries)
                descriptors.push_back({descriptor, entry.events, 0});
        }
        if (poll(descriptors.data(), descriptors.size(), timeoutMilliseconds) <= 0)
            return {};
        return descriptors;
    }

    std::mutex mutex;
    std::map<int, Entry> entries;
};

void TakeInputFirst(DescriptorLoop& loop);

// Posted messages, each holding one reference for the queue until it is dispatched.
class MessageQueue
{
public:
    explicit MessageQueue(DescriptorLoop& descriptorLoop)
        : loop(descriptorLoop), wakeDescriptor(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
        if (wakeDescriptor >= 0)
            loop.Register(
                wakeDescriptor, [this] { DispatchPending(); }, POLLIN);
    }

    ~MessageQueue()
    {
        if (wakeDescriptor >= 0)
        {
            loop.Unregister(wakeDescriptor);
            close(wakeDescriptor);
        }
        for (Message* message : pending)
            message->decReferenceCount();
    }

    MessageQueue(const MessageQueue&) = delete;
    MessageQueue& operator=(const MessageQueue&) = delete;

    // 0, or the error that kept the message out of the queue.
    int Post(Message* message)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!wakePending)
        {
            const std::uint64_t one = 1;
            if (write(wakeDescriptor, &one, sizeof one) != static_cast<ssize_t>(sizeof one))
                return errno;
            wakePending = true;
        }
        message->incReferenceCount();
        pending.push_back(message);
        return 0;
    }

private:
    // On the message thread. Messages posted meanwhile wait for the next wake-up, so that the
    // other descriptors get their turn.
    void DispatchPending()
    {
        std::deque<Message*> batch;
        {
            std::lock_guard<std::mutex> lock(mutex);
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t drained = read(wakeDescriptor, &count, sizeof count);
            wakePending = false;
            batch.swap(pending);
        }
        while (!batch.empty())
        {
            // The queue's reference passes to the pointer, which deletes the message after
            // its callback unless someone else holds it.
            const Message::Ptr message(batch.front());
            batch.front()->decReferenceCountWithoutDeleting();
            batch.pop_front();
            TakeInputFirst(loop);
            message->messageCallback();
        }
    }

    DescriptorLoop& loop;
    const int wakeDescriptor;
    std::mutex mutex;
    std::deque<Message*> pending;
    bool wakePending = false; // a wake-up is written and not yet read
};

struct Backend
{
    DescriptorLoop loop;
    MessageQueue queue{loop};
};

// Posting threads hold backendMutex, so the backend is not destroyed under them.
std::mutex backendMutex;
std::atomic<Backend*> backend{nullptr};

std::atomic<bool> keyboardBreak{false};

extern "C" void OnKeyboardBreak(int)
{
    keyboardBreak = true;
}

void InstallKeyboardBreakHandler()
{
    struct sigaction action
    {
    };
    action.sa_handler = OnKeyboardBreak;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
}

// Ctrl+C asks to quit as the window's close button does: the application decides.
void TakeKeyboardBreak()
{
    if (!keyboardBreak.exchange(false))
        return;
    if (juce::JUCEApplicationBase* application = juce::JUCEApplicationBase::getInstance())
        application->systemRequestedQuit();
    else
        juce::JUCEApplicationBase::quit();
}

// Input that came while earlier messages ran goes before the next one, as it would have had it
// come first: Ctrl+C, and the X events, whether still on the connection or already read off it
// by the X library (any round trip reads all that came), where poll() no longer sees them. A
// click posted by Return may wait for a query, with a tick posted behind it.
void TakeInputFirst(DescriptorLoop& loop)
{
    TakeKeyboardBreak();
    juce::XWindowSystem* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
    ::Display* display = windowSystem != nullptr ? windowSystem->getDisplay() : nullptr;
    if (display == nullptr)
        return;
    juce::X11Symbols* x = juce::X11Symbols::getInstance();
    int queued = 0;
    {
        juce::XWindowSystemUtilities::ScopedXLock lock;
        queued = x->xEventsQueued(display, QueuedAlready);
    }
    pollfd connection{x->xConnectionNumber(display), POLLIN, 0};
    if (queued > 0 || poll(&connection, 1, 0) > 0)
    {
        loop.Dispatch(connection.fd);
        // A pointer's click runs from the X events and may have waited for a query: a Ctrl+C
        // that came meanwhile goes before the next message too.
        TakeKeyboardBreak();
    }
}

} // namespace

std::string SystemErrorText(int errorCode)
{
    char buffer[256];
    const std::string text = strerror_r(errorCode, buffer, sizeof buffer);
    // What the C library says of a code it does not know.
    if (text.rfind("Unknown error", 0) == 0)
        return {};
    return text;
}

std::string PostFailureReport(const std::string& systemText, unsigned errorCode)
{
    if (systemText.empty())
        return {};
    char code[16];
    std::snprintf(code, sizeof code, "%x", errorCode);
    return systemText.substr(0, 240) + " (0x" + code + ")";
}

bool PostToSystemQueue(Message* message)
{
    int error = EBADF; // the queue is gone: its descriptor no longer exists
    {
        std::lock_guard<std::mutex> lock(backendMutex);
        if (Backend* current = backend.load())
            error = current->queue.Post(message);
    }
    if (error == 0)
        return true;
    std::cout << "[ERROR] PostMessage Windows Failed : "
              << PostFailureReport(SystemErrorText(error), static_cast<unsigned>(error))
              << std::endl;
    return false;
}

} // namespace Velmora::Updater

// The framework's platform functions for messaging on Linux.
namespace juce
{

void MessageManager::doPlatformSpecificInitialisation()
{
    if (JUCEApplicationBase::isStandaloneApp())
        Velmora::Updater::InstallKeyboardBreakHandler();
    std::lock_guard<std::mutex> lock(Velmora::Updater::backendMutex);
    if (Velmora::Updater::backend.load() == nullptr)
        Velmora::Updater::backend = new Velmora::Updater::Backend();
}

void MessageManager::doPlatformSpecificShutdown()
{
    Velmora::Updater::Backend* old = nullptr;
    {
        std::lock_guard<std::mutex> lock(Velmora::Updater::backendMutex);
        old = Velmora::Updater::backend.exchange(nullptr);
    }
    delete old;
}

bool MessageManager::postMessageToSystemQueue(MessageManager::MessageBase* message)
{
    return Velmora::Updater::PostToSystemQueue(message);
}

void MessageManager::broadcastMessage(const String&) {}

// Called by the message loop on the message thread only.
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);

bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages)
{
    for (;;)
    {
        Velmora::Updater::Backend* current = Velmora::Updater::backend.load();
        if (current == nullptr)
            return false;
        Velmora::Updater::TakeInputFirst(current->loop);
        if (current->loop.DispatchReady())
            return true;
        if (returnIfNoPendingMessages)
            return false;
        current->loop.WaitForEvent(2000);
    }
}

void LinuxEventLoop::registerFdCallback(int fd, std::function<void(int)> readCallback,
                                        short eventMask)
{
    if (Velmora::Updater::Backend* current = Velmora::Updater::backend.load())
        current->loop.Register(
            fd, [callback = std::move(readCallback), fd] { callback(fd); }, eventMask);
}

void LinuxEventLoop::unregisterFdCallback(int fd)
{
    if (Velmora::Updater::Backend* current = Velmora::Updater::backend.load())
        current->loop.Unregister(fd);
}

} // namespace juce
