#include "UpdateManager/InstallThread.h"

#include "Common/Log.h"
#include "UpdateManager/Installer.h"

#include <chrono>
#include <exception>

namespace Velmora::UpdateManager
{
namespace
{

constexpr const char* Category = "install";
constexpr std::chrono::milliseconds PassPause{500};

} // namespace

InstallThread::InstallThread()
{
    // Started in the body: the thread uses the rings, which exist by now.
    thread = std::thread([this] { Run(); });
}

InstallThread::~InstallThread()
{
    {
        std::lock_guard<std::mutex> lock(wakeMutex);
        stop.store(true);
    }
    wake.notify_all();
    if (thread.joinable())
        thread.join();
}

bool InstallThread::Enqueue(Installer* installer)
{
    return GetInstance()->Push(installer);
}

bool InstallThread::Push(Installer* installer)
{
    return installer != nullptr && pending.Push(installer);
}

void InstallThread::Run()
{
    CSingleton<CLog>::GetInstance()->Info(Category, "Start install thread");
    while (!stop.load())
    {
        // A stop request is honoured between installers, never during one.
        while (!stop.load())
        {
            Installer* installer = pending.Pop();
            if (installer == nullptr)
                break;
            RunOne(*installer);
            finished.Push(installer);
        }
        Pause();
    }
}

void InstallThread::RunOne(Installer& installer)
{
    // Nothing an installer's run throws may end the process: that installer has failed.
    try
    {
        installer.Run();
    }
    catch (const std::exception& error)
    {
        CSingleton<CLog>::GetInstance()->Error(Category, "Failed to run installer: ", error.what());
        installer.SetState(ProductStatusCode::Error);
    }
    catch (...)
    {
        CSingleton<CLog>::GetInstance()->Error(Category,
                                               "Failed to run installer: ", "unknown error");
        installer.SetState(ProductStatusCode::Error);
    }
}

void InstallThread::Pause()
{
    std::unique_lock<std::mutex> lock(wakeMutex);
    wake.wait_for(lock, PassPause, [this] { return stop.load(); });
}

} // namespace Velmora::UpdateManager
