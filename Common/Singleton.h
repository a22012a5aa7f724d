#pragma once

#include <atomic>
#include <mutex>

// Base of a process-wide object created on first use and destroyed once.
// T names itself: class CLog : public CSingleton<CLog>.
template <typename T> class CSingleton
{
public:
    CSingleton() = default;
    virtual ~CSingleton() = default;

    CSingleton(const CSingleton&) = delete;
    CSingleton& operator=(const CSingleton&) = delete;

    // The process's T, created now if there is none. Never null; a throwing
    // constructor leaves no instance behind and the next call tries again.
    static T* GetInstance()
    {
        if (T* existing = instance.load(std::memory_order_acquire))
            return existing;
        std::lock_guard<std::mutex> lock(mutex);
        T* current = instance.load(std::memory_order_relaxed);
        if (current == nullptr)
        {
            current = new T();
            instance.store(current, std::memory_order_release);
            // Registered on first creation so that an instance never released is
            // destroyed at process exit.
            static ExitCleanup cleanup;
        }
        return current;
    }

    // The process's T if there is one, without creating it; null otherwise. Only while no
    // ReleaseInstance can run.
    static T* ExistingInstance() { return instance.load(std::memory_order_acquire); }

    // Destroys the instance if there is one; the next GetInstance creates a new one.
    static void ReleaseInstance()
    {
        if (instance.load(std::memory_order_acquire) == nullptr)
            return;
        std::lock_guard<std::mutex> lock(mutex);
        delete instance.exchange(nullptr, std::memory_order_acq_rel);
    }

private:
    struct ExitCleanup
    {
        // Runs without the mutex, as nothing else may still use the instance then.
        ~ExitCleanup() { delete instance.exchange(nullptr, std::memory_order_acq_rel); }
    };

    static std::atomic<T*> instance;
    static std::mutex mutex;
};

template <typename T> std::atomic<T*> CSingleton<T>::instance{nullptr};
template <typename T> std::mutex CSingleton<T>::mutex;
