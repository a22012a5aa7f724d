#pragma once

#include "UpdateManager/Download/MessageQueue.h"

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace Velmora::UpdateManager
{

// A worker thread that runs the jobs sent to it one at a time, in the order sent.
// Destruction runs every job already sent, then stops and joins the thread; it must happen
// on another thread than the worker, after the last Send.
class ActiveDownloader
{
public:
    using Job = std::function<void()>;

    // The thread is running when this returns. A thread that cannot be started raises
    // std::system_error and no object is returned.
    static std::unique_ptr<ActiveDownloader> Create(const std::string& name);

    virtual ~ActiveDownloader();

    ActiveDownloader(const ActiveDownloader&) = delete;
    ActiveDownloader& operator=(const ActiveDownloader&) = delete;

    // Queues job and returns at once; callable from any thread. An empty job is skipped.
    void Send(Job job);

private:
    explicit ActiveDownloader(const std::string& ownerName);

    void Run();
    void SetDone() { done = true; }

    std::string name;
    MessageQueue<Job> queue;
    std::thread thread;
    bool done = false; // worker thread only
};

} // namespace Velmora::UpdateManager
