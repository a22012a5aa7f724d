#pragma once

#include "Common/Singleton.h"
#include "UpdateManager/Install/InstallerRing.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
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

    // Hands an installer over (null is ignored) and wakes the thread, creating the instance and
    // its thread on first use. Dropped, and false, when 32 are already waiting (or installer
    // is null). Main thread only.
    static bool Enqueue(Installer* installer);
    // Whether Enqueue takes an installer now; it stays so until the main thread enqueues one.
    // Main thread only.
    static bool CanEnqueue();

    // Main thread only.
    bool HasFinished() const { return !finished.IsEmpty(); }
    // Null when none has finished. Main thread only.
    Installer* PopFinished() { return finished.Pop(); }

    // For tests: the pause between passes, 500 ms unless changed; a change takes effect from
    // the next pause.
    static void SetPassPause(std::chrono::milliseconds pause);
    // For tests: how many pauses the thread has begun. Counted under the lock that the thread
    // gives up only once it waits, so while nothing is handed over a count that takes in a
    // pause means that the thread is asleep in it, or past it.
    std::size_t PausesBegun() const;

private:
    friend class CSingleton<InstallThread>;
    InstallThread();

    bool Push(Installer* installer);
    void Run();
    void RunOne(Installer& installer);
    // Hands finished installers back in the order they ended, as many as the ring takes.
    void ReturnFinished();
    // Sleeps for one pause, or less when an installer is handed over or a stop is requested.
    void Pause();

    std::thread thread;
    std::atomic<bool> stop{false};
    InstallerRing pending;
    InstallerRing finished;
    // Run, but not yet taken by the full finished ring; the install thread's own.
    std::deque<Installer*> unreturned;
    mutable std::mutex wakeMutex;
    std::condition_variable wake;
    std::size_t pausesBegun = 0; // guarded by wakeMutex
};

} // namespace Velmora::UpdateManager
