#pragma once

#include "Common/Singleton.h"
#include "UpdateManager/InstallerRing.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace Velmora::UpdateManager
{

// The process's one thread that runs installers, one at a time, in the order they were handed
// over. The main thread hands installers over with Enqueue and takes them back with
// PopFinished; the two threads meet only in two lock-free rings and in each installer's
// atomic status and progress. The installers belong to the caller, who keeps them alive until
// they come back or the instance is released.
class InstallThread : public CSingleton<InstallThread>
{
public:
    // Stops the thread and joins it: a running installer is waited for. Installers still in
    // a ring are left as they are.
    ~InstallThread() override;

    // Hands an installer over (null is ignored), creating the instance and its thread on
    // first use. Dropped, and false, when 32 are already waiting (or installer is null).
    // Main thread only.
    static bool Enqueue(Installer* installer);

    // Main thread only.
    bool HasFinished() const { return !finished.IsEmpty(); }
    // Null when none has finished. Main thread only.
    Installer* PopFinished() { return finished.Pop(); }

private:
    friend class CSingleton<InstallThread>;
    InstallThread();

    bool Push(Installer* installer);
    void Run();
    void RunOne(Installer& installer);
    // Sleeps for one pause, or less when a stop is requested.
    void Pause();

    std::thread thread;
    std::atomic<bool> stop{false};
    InstallerRing pending;
    InstallerRing finished;
    std::mutex wakeMutex;
    std::condition_variable wake;
};

} // namespace Velmora::UpdateManager
