/*
 * Tests CSingleton through two derived classes: racing first calls to GetInstance build one object
 * and all get its pointer, ReleaseInstance destroys it once and a later call builds another, and a
 * constructor that throws leaves no instance behind. The counters are shared by all tests, so a
 * test compares against values it reads first.
 */
#include "Common/Singleton.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <stdexcept>
#include <thread>
#include <vector>

namespace
{
std::atomic<int> slowConstructions{0};
std::atomic<int> slowDestructions{0};

class SlowObject : public CSingleton<SlowObject>
{
public:
    SlowObject()
    {
        // Widens the window in which racing first calls could each construct one.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ++slowConstructions;
    }
    ~SlowObject() override { ++slowDestructions; }
};

// Counts every construction attempt, failed ones included; the first attempt throws.
int throwingAttempts = 0;

class FlakyObject : public CSingleton<FlakyObject>
{
public:
    FlakyObject()
    {
        if (++throwingAttempts == 1)
            throw std::runtime_error("first construction fails");
    }
};
} // namespace

TEST(SingletonTest, ConcurrentFirstCallsConstructOnceAndShareThePointer)
{
    std::vector<std::thread> threads;
    std::vector<SlowObject*> seen(16, nullptr);
    // Threads spin until go is set, so their first calls start together.
    std::atomic<bool> go{false};
    for (std::size_t i = 0; i < seen.size(); ++i)
    {
        threads.emplace_back(
            [&, i]
            {
                while (!go.load())
                    std::this_thread::yield();
                seen[i] = SlowObject::GetInstance();
            });
    }
    go = true;
    for (std::thread& thread : threads)
        thread.join();

    EXPECT_EQ(slowConstructions.load(), 1);
    for (SlowObject* pointer : seen)
        EXPECT_EQ(pointer, seen.front());
    SlowObject::ReleaseInstance();
}

TEST(SingletonTest, ReleaseDestroysOnceAndTheNextCallCreatesAFreshObject)
{
    SlowObject::GetInstance();
    // Read after a GetInstance because earlier tests have already moved the counters.
    const int constructed = slowConstructions.load();
    const int destroyed = slowDestructions.load();

    SlowObject::ReleaseInstance();
    // The second release has nothing to destroy, so destructions rise by exactly one.
    SlowObject::ReleaseInstance();
    EXPECT_EQ(slowDestructions.load(), destroyed + 1);

    SlowObject::GetInstance();
    EXPECT_EQ(slowConstructions.load(), constructed + 1);
    SlowObject::ReleaseInstance();
}

TEST(SingletonTest, ThrowingConstructorLeavesNoInstanceAndTheNextCallRetries)
{
    EXPECT_THROW(FlakyObject::GetInstance(), std::runtime_error);
    FlakyObject* second = FlakyObject::GetInstance(); // would deadlock if the mutex were held
    EXPECT_NE(second, nullptr);
    EXPECT_EQ(throwingAttempts, 2);
    FlakyObject::ReleaseInstance();
}
