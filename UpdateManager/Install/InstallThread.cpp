#include "UpdateManager/Install/InstallThread.h"

#include "Common/Log.h"
#include "UpdateManager/Install/Installer.h"

#include <chrono>
#include <exception>

namespace Velmora::UpdateManager
{
namespace
{

constexpr const char* Category = "install";
std::atomic<std::chrono::milliseconds::rep> passPause{500};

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

bool InstallThread::CanEnqueue()
{
    return GetInstance()->pending.HasRoom();
}

bool InstallThread::Push(Installer* installer)
{
    if (installer == nullptr || !pending.Push(installer))
        return false;
    {
        // Taken once, so that the wake cannot fall between the thread's look at the ring and
        // the start of its wait.
        std::lock_guard<std::mutex> lock(wakeMutex);
    }
    wake.notify_one();
    return true;
}

void InstallThread::SetPassPause(std::chrono::milliseconds pause)
{
    passPause.store(pause.count());
}

std::size_t InstallThread::PausesBegun() const
{
    std::lock_guard<std::mutex> lock(wakeMutex);
    return pausesBegun;
}

void InstallThread::Run()
{
    CSingleton<CLog>::GetInstance()->Info(Category, "Start install thread");
    while (!stop.load())
    {
        ReturnFinished();
        // A stop request is honoured between installers, never during one.
        while (!stop.load())
        {
            Installer* installer = pending.Pop();
            if (installer == nullptr)
                break;
            RunOne(*installer);
            unreturned.push_back(installer);
            ReturnFinished();
        }
        Pause();
    }
}

void InstallThread::ReturnFinished()
{
    // What the ring cannot take now stays, in order, for a later pass: a lost installer would
    // leave its product "install in progress" for good.
    while (!unreturned.empty() && finished.Push(unreturned.front()))
        unreturned.pop_front();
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
    ++pausesBegun;
    wake.wait_for(lock, std::chrono::milliseconds(passPause.load()),
                  [this] { return stop.load() || !pending.IsEmpty(); });
}

} // namespace Velmora::UpdateManager
