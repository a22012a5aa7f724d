#include "Common/LogBuffers.h"

#include "Common/Paths.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>

namespace
{
constexpr int RingSize = LogBufferBlock::RingSize;

// Free space of a ring; equal indexes mean an empty ring.
int FreeSpace(int writeIndex, int readIndex)
{
    if (readIndex > writeIndex)
        return readIndex - writeIndex;
    if (readIndex < writeIndex)
        return RingSize - writeIndex + readIndex;
    return RingSize;
}
} // namespace

CLogBuffers::CLogBuffers() : block(std::make_unique<LogBufferBlock>())
{
    modulePath = GetCurrentModulePath();
}

CLogBuffers::~CLogBuffers()
{
    StopThread();
}

void CLogBuffers::Write(const char* data, int length)
{
    // The caller's length is not trusted: beyond the stored-line limit it would run past the
    // ring, below zero it would move the write index backwards.
    if (data == nullptr || length <= 0)
        return;
    length = std::min(length, MaxTextLength);
    StartThread();

    const std::thread::id self = std::this_thread::get_id();
    for (int index = 0; index < LogBufferBlock::RingCount; ++index)
    {
        LogSlot& slot = slots[index];
        if (slot.used.load())
        {
            if (slot.owner.load() != self)
                continue;
        }
        else
        {
            // One compare-and-exchange claims a free slot; a loser moves on.
            bool expected = false;
            if (!slot.used.compare_exchange_strong(expected, true))
                continue;
            slot.owner.store(self);
        }

        const int writeIndex = slot.writeIndex.load();
        const int readIndex = slot.readIndex.load();
        const int freeSpace = FreeSpace(writeIndex, readIndex);
        // A text that fills the ring exactly would leave equal indexes, which read as an
        // empty ring, unless the read index is 0 (then the ring ends at 10,000: full).
        if (length > freeSpace || (length == freeSpace && readIndex != 0))
        {
            std::cout << " [WRITE] Writing too fast, no time to read ! Msg: ";
            std::cout.write(data, length) << std::endl;
        }

        if (writeIndex + length <= RingSize)
        {
            StoreInRing(index, writeIndex, data, length);
            slot.writeIndex.store(writeIndex + length);
        }
        else
        {
            const int head = RingSize - writeIndex;
            StoreInRing(index, writeIndex, data, head);
            StoreInRing(index, 0, data + head, length - head);
            slot.writeIndex.store(length - head);
        }
        return;
    }

    std::cout << "WARNING : TOO MANY THREADS ARE WORKING TOGETHER- LOG CAN BE CORRUPTED."
              << std::endl;
    std::cout.write(data, length) << std::endl;
}

void CLogBuffers::StoreInRing(int ring, int position, const char* data, int length)
{
    if (length <= 0)
        return;
    std::atomic<char>* target = &block->rings[static_cast<std::size_t>(ring * RingSize + position)];
    for (int i = 0; i < length; ++i)
        target[i].store(data[i], std::memory_order_relaxed);
}

void CLogBuffers::PrintBuffers()
{
    for (int index = 0; index < LogBufferBlock::RingCount; ++index)
    {
        LogSlot& slot = slots[index];
        const int writeIndex = slot.writeIndex.load();
        const int readIndex = slot.readIndex.load();
        if (!slot.used.load() || writeIndex == readIndex)
            continue;

        block->scratch.fill('\0');
        const std::atomic<char>* ring = &block->rings[static_cast<std::size_t>(index * RingSize)];
        int copied = 0;
        auto copy = [&](int from, int to)
        {
            for (int i = from; i < to; ++i)
                block->scratch[static_cast<std::size_t>(copied++)] =
                    ring[i].load(std::memory_order_relaxed);
        };
        if (writeIndex < readIndex)
        {
            copy(readIndex, RingSize);
            copy(0, writeIndex);
        }
        else
        {
            copy(readIndex, writeIndex);
        }
        slot.readIndex.store(writeIndex);

        const char* text = block->scratch.data();
        std::cout.write(
            text, static_cast<std::streamsize>(strnlen(text, static_cast<std::size_t>(copied))));
        std::cout.flush();
    }
}

void CLogBuffers::RunPass(std::unique_lock<std::mutex>& lock)
{
    const std::uint64_t pass = ++passesBegun;
    lock.unlock();
    PrintBuffers();
    lock.lock();
    passesEnded = pass;
}

void CLogBuffers::ReadLoop()
{
    std::unique_lock<std::mutex> lock(passMutex);
    while (!stopRequested.load())
    {
        RunPass(lock);
        passChange.notify_all();
        // The pause between passes; a stop or a flush ends it at once, so that neither waits
        // it out.
        passChange.wait_for(lock, std::chrono::milliseconds(200),
                            [this] { return stopRequested.load() || passWanted > passesEnded; });
    }
    RunPass(lock);
    writerEnded = true;
    passChange.notify_all();
}

void CLogBuffers::Flush()
{
    std::unique_lock<std::mutex> lock(passMutex);
    if (!writerStarted.load())
        return; // nothing was written
    // A pass already running may have gone past a ring before the caller's text came. Once the
    // writer has ended nothing more is printed, as after any stop.
    const std::uint64_t wanted = passesBegun + 1;
    passWanted = wanted;
    passChange.notify_all();
    passChange.wait(lock, [&] { return passesEnded >= wanted || writerEnded; });
}

void CLogBuffers::StartThread()
{
    if (writerStarted.load())
        return;
    std::lock_guard<std::mutex> lock(mutex);
    if (writer.valid())
        return;
    std::cout << "LOG - START THREAD " << modulePath << std::endl;
    stopRequested.store(false);
    writer = std::async(std::launch::async, &CLogBuffers::ReadLoop, this);
    writerStarted.store(true);
}

void CLogBuffers::StopThread()
{
    if (!writerStarted.load())
        return;
    std::cout << "LOG - STOP THREAD asked " << modulePath << std::endl;
    {
        std::lock_guard<std::mutex> lock(mutex);
        {
            const std::lock_guard<std::mutex> passes(passMutex);
            stopRequested.store(true);
        }
        passChange.notify_all();
        writer.wait();
    }
    std::cout << "LOG FLUSH DONE " << modulePath << std::endl;
}
