#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

// The engine's text storage: one heap block, zero-filled when created.
struct LogBufferBlock
{
    static constexpr int RingCount = 20;
    static constexpr int RingSize = 10'000;

    // Bytes are atomics (relaxed) because an overtaking writer may store into bytes
    // that the writer task is copying; the indexes order everything else.
    std::array<std::atomic<char>, RingCount * RingSize> rings;
    std::array<char, RingSize> scratch;
};

// One writing thread's claim on a ring.
struct LogSlot
{
    std::atomic<std::thread::id> owner{};
    std::atomic<bool> used{false};
    std::atomic<int> readIndex{0};  // stored by the writer task only
    std::atomic<int> writeIndex{0}; // stored by the owning thread only
};

// Lower half of the log engine: per-thread rings written without locks, and a writer
// task that prints what is new in each ring to standard output every 200 ms, at once when
// a flush asks for it, and a last time when it is stopped.
class CLogBuffers
{
public:
    static constexpr int MaxTextLength = LogBufferBlock::RingSize - 1;

    CLogBuffers();
    ~CLogBuffers();

    CLogBuffers(const CLogBuffers&) = delete;
    CLogBuffers& operator=(const CLogBuffers&) = delete;

    // Stores the first length bytes of data (at most MaxTextLength; nothing for a length of 0
    // or less or a null data) in the calling thread's ring. Takes no lock and never waits for
    // the writer task.
    void Write(const char* data, int length);

    void StartThread();
    void StopThread();

    // Returns once the writer task has printed everything stored before the call: it wakes the
    // writer and waits for a pass that begins after the call. At once when the writer has not
    // started or has ended. Not from the writer task itself.
    void Flush();

private:
    void ReadLoop();
    // Runs one pass and counts it; passMutex is held by lock outside the pass itself.
    void RunPass(std::unique_lock<std::mutex>& lock);
    void PrintBuffers();
    void StoreInRing(int ring, int position, const char* data, int length);

    std::string modulePath;
    std::mutex mutex;
    std::atomic<bool> stopRequested{true};
    std::atomic<bool> writerStarted{false}; // lets Write test for the writer without the lock

    // The writer's passes, for flushes and stops: they wake it from its pause between passes.
    // Taken after mutex, never before it; Write never takes it.
    std::mutex passMutex;
    std::condition_variable passChange;
    std::uint64_t passesBegun = 0;
    std::uint64_t passesEnded = 0;
    std::uint64_t passWanted = 0; // the pass that a flush waits for
    bool writerEnded = false;

    std::future<void> writer;
    std::unique_ptr<LogBufferBlock> block;
    std::array<LogSlot, LogBufferBlock::RingCount> slots;
};
