#pragma once

#include <array>
#include <atomic>
#include <cstdint>

namespace Velmora::UpdateManager
{

class Installer;

// A lock-free ring of installer addresses for exactly one producer and one consumer thread.
// 33 slots with one always kept free, so it holds at most 32 entries. It never owns or frees
// an installer.
class InstallerRing
{
public:
    static constexpr std::uint32_t SlotCount = 33;

    // Producer only. False, dropping the entry, when the ring is full.
    bool Push(Installer* installer)
    {
        const std::uint32_t write = writeIndex.load(std::memory_order_relaxed);
        const std::uint32_t next = Next(write);
        if (next == readIndex.load(std::memory_order_acquire))
            return false;
        slots[write] = installer;
        // Publishes the slot, and what the producer wrote before the push, to the consumer.
        writeIndex.store(next, std::memory_order_release);
        return true;
    }

    // Consumer only. Null when the ring is empty.
    Installer* Pop()
    {
        const std::uint32_t read = readIndex.load(std::memory_order_relaxed);
        if (read == writeIndex.load(std::memory_order_acquire))
            return nullptr;
        Installer* installer = slots[read];
        readIndex.store(Next(read), std::memory_order_release);
        return installer;
    }

    // Exact on the producer's side: its next push is taken.
    bool HasRoom() const
    {
        return Next(writeIndex.load(std::memory_order_relaxed)) !=
               readIndex.load(std::memory_order_acquire);
    }

    // Exact on the consumer's side; a hint elsewhere.
    bool IsEmpty() const
    {
        return readIndex.load(std::memory_order_acquire) ==
               writeIndex.load(std::memory_order_acquire);
    }

private:
    static std::uint32_t Next(std::uint32_t index)
    {
        return index + 1 == SlotCount ? 0 : index + 1;
    }

    // Each index on its own cache line, so the two threads do not contend for one line.
    alignas(64) std::atomic<std::uint32_t> writeIndex{0};
    alignas(64) std::atomic<std::uint32_t> readIndex{0};
    alignas(64) std::array<Installer*, SlotCount> slots{};
};

} // namespace Velmora::UpdateManager
