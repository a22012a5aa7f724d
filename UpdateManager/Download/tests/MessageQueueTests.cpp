/*
 * Tests MessageQueue's contract as the downloader relies on it. Items come out oldest first, and
 * TryPop on an empty queue leaves its target as it was. WaitPop blocks until another thread
 * pushes. Several producers and consumers together lose and duplicate nothing and keep each
 * producer's order. Items still queued when the queue is destroyed are released without being run.
 */
#include "UpdateManager/Download/MessageQueue.h"

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using Velmora::UpdateManager::MessageQueue;

TEST(MessageQueueTest, HandsItemsOutOldestFirstAndLeavesTheTargetAloneWhenEmpty)
{
    MessageQueue<std::string> queue;
    EXPECT_TRUE(queue.IsEmpty());
    queue.Push("first");
    queue.Push("second");
    EXPECT_FALSE(queue.IsEmpty());

    std::string item;
    queue.WaitPop(item);
    EXPECT_EQ(item, "first");
    ASSERT_TRUE(queue.TryPop(item));
    EXPECT_EQ(item, "second");
    EXPECT_TRUE(queue.IsEmpty());

    // The sentinel value shows that a failed TryPop assigns nothing to its target.
    item = "untouched";
    EXPECT_FALSE(queue.TryPop(item));
    EXPECT_EQ(item, "untouched");
}

TEST(MessageQueueTest, WaitPopReturnsAnItemPushedWhileItWaits)
{
    MessageQueue<int> queue;
    int received = 0;
    // The consumer may begin waiting before or after the push; either way WaitPop must return 42
    // and leave the queue empty.
    std::thread consumer([&] { queue.WaitPop(received); });
    queue.Push(42);
    consumer.join();
    EXPECT_EQ(received, 42);
    EXPECT_TRUE(queue.IsEmpty());
}

TEST(MessageQueueTest, ConcurrentProducersAndConsumersLoseNothingAndKeepEachProducersOrder)
{
    // 4 producers of 2000 each give the distinct items 0 to 7999, and item / 2000 names the
    // producer, e.g. item 4500 is producer 2's index 500.
    constexpr int Producers = 4;
    constexpr int Consumers = 3;
    constexpr int PerProducer = 2000;
    MessageQueue<int> queue;
    std::vector<std::vector<int>> received(Consumers);

    std::vector<std::thread> threads;
    for (int consumer = 0; consumer < Consumers; ++consumer)
        threads.emplace_back(
            [&queue, &mine = received[consumer]]
            {
                // Starting at 0 enters the loop; the first negative item, the -1 sentinel, ends it
                // and is not recorded.
                for (int item = 0; item >= 0;)
                {
                    queue.WaitPop(item);
                    if (item >= 0)
                        mine.push_back(item);
                }
            });
    std::vector<std::thread> producers;
    for (int producer = 0; producer < Producers; ++producer)
        producers.emplace_back(
            [&queue, producer]
            {
                for (int index = 0; index < PerProducer; ++index)
                    queue.Push(producer * PerProducer + index);
            });
    for (std::thread& producer : producers)
        producer.join();
    // The sentinels are pushed only after every producer has joined, so in FIFO order they come
    // after all real items, and each consumer stops on exactly one.
    for (int consumer = 0; consumer < Consumers; ++consumer)
        queue.Push(-1);
    for (std::thread& consumer : threads)
        consumer.join();

    std::vector<int> seen(Producers * PerProducer, 0);
    for (const std::vector<int>& mine : received)
    {
        // Within one consumer, each producer's items must rise, because that producer pushed them
        // in increasing order.
        std::vector<int> lastOfProducer(Producers, -1);
        for (const int item : mine)
        {
            ++seen[static_cast<std::size_t>(item)];
            const int producer = item / PerProducer;
            EXPECT_GT(item, lastOfProducer[static_cast<std::size_t>(producer)]);
            lastOfProducer[static_cast<std::size_t>(producer)] = item;
        }
    }
    // Exactly one sighting of each of the 8000 items proves that nothing was lost or popped twice.
    for (std::size_t item = 0; item < seen.size(); ++item)
        ASSERT_EQ(seen[item], 1) << "item " << item;
    EXPECT_TRUE(queue.IsEmpty());
}

TEST(MessageQueueTest, DestroyingTheQueueDestroysWhatIsLeftWithoutRunningIt)
{
    auto resource = std::make_shared<int>(7);
    std::weak_ptr<int> watch = resource;
    bool ran = false;
    {
        MessageQueue<std::function<void()>> queue;
        // The lambda holds the only owner of the int, so the weak pointer expires only when the
        // queued function itself is destroyed.
        queue.Push([held = std::move(resource), &ran] { ran = *held == 7; });
        EXPECT_FALSE(watch.expired());
    }
    EXPECT_TRUE(watch.expired());
    EXPECT_FALSE(ran);
}
