#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

namespace Velmora::UpdateManager
{

// A queue shared between threads. Items still queued when it is destroyed are destroyed
// with it, never handed out.
template <typename T> class MessageQueue
{
public:
    MessageQueue() = default;
    MessageQueue(const MessageQueue&) = delete;
    MessageQueue& operator=(const MessageQueue&) = delete;

    void Push(T item)
    {
        std::lock_guard<std::mutex> lock(mutex);
        items.push_back(std::move(item));
        condition.notify_one();
    }

    // Blocks until an item is there, then takes the oldest.
    void WaitPop(T& item)
    {
        std::unique_lock<std::mutex> lock(mutex);
        condition.wait(lock, [this] { return !items.empty(); });
        item = std::move(items.front());
        items.pop_front();
    }

    // Takes the oldest item; false, with item untouched, when there is none.
    bool TryPop(T& item)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (items.empty())
            return false;
        item = std::move(items.front());
        items.pop_front();
        return true;
    }

    bool IsEmpty() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return items.empty();
    }

private:
    std::deque<T> items;
    mutable std::mutex mutex;
    std::condition_variable condition;
};

} // namespace Velmora::UpdateManager
