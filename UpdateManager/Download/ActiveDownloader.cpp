#include "UpdateManager/Download/ActiveDownloader.h"

#include "Common/Log.h"

#include <exception>

namespace Velmora::UpdateManager
{

std::unique_ptr<ActiveDownloader> ActiveDownloader::Create(const std::string& name)
{
    std::unique_ptr<ActiveDownloader> downloader(new ActiveDownloader(name));
    downloader->thread = std::thread(&ActiveDownloader::Run, downloader.get());
    return downloader;
}

ActiveDownloader::ActiveDownloader(const std::string& ownerName) : name(ownerName) {}

ActiveDownloader::~ActiveDownloader()
{
    if (!thread.joinable())
        return;
    // Queued behind every job sent so far, so those still run to their end.
    Send([this] { SetDone(); });
    thread.join();
}

void ActiveDownloader::Send(Job job)
{
    queue.Push(std::move(job));
}

void ActiveDownloader::Run()
{
    CSingleton<CLog>::GetInstance()->Debug("download", "ActiveDownloader Start Thread", name);
    while (!done)
    {
        Job job;
        queue.WaitPop(job);
        if (!job)
            continue;
        // Jobs handle their own failures; one that does not must neither end the process
        // nor stop the thread, or the owner's destructor would never return.
        try
        {
            job();
        }
        catch (const std::exception& error)
        {
            CSingleton<CLog>::GetInstance()->Error("download", "ActiveDownloader job of ", name,
                                                   " failed: ", error.what());
        }
        catch (...)
        {
            CSingleton<CLog>::GetInstance()->Error("download", "ActiveDownloader job of ", name,
                                                   " failed: unknown error");
        }
    }
    CSingleton<CLog>::GetInstance()->Debug("download", "ActiveDownloader Exit Thread", name);
}

} // namespace Velmora::UpdateManager
