/*
 * Checks EventSource's delivery order, duplicate and null subscriptions, and teardown. Each
 * recorder appends itself to one shared vector when it hears an event, so a test compares the
 * order of calls by listener address.
 */
#include "Common/Events.h"

#include <array>
#include <gtest/gtest.h>
#include <vector>

namespace
{
struct Ping
{
    int value;
};

struct Recorder : Velmora::IEventListener<Ping>
{
    std::vector<const Recorder*>* calls = nullptr;
    int lastValue = 0;
    void OnEvent(const Ping& event) override
    {
        lastValue = event.value;
        // Pushing this lets a test tell which recorder heard and in what order.
        calls->push_back(this);
    }
};

class EventsTest : public ::testing::Test
{
protected:
    EventsTest()
    {
        for (Recorder& recorder : recorders)
            recorder.calls = &calls;
    }

    Velmora::EventSource<Ping> source;
    std::vector<const Recorder*> calls;
    std::array<Recorder, 3> recorders; // ascending addresses
};
} // namespace

TEST_F(EventsTest, DeliversInAscendingAddressOrderWhateverTheSubscriptionOrder)
{
    source.AddListener(&recorders[2]);
    source.AddListener(&recorders[0]);
    source.AddListener(&recorders[1]);
    source.Fire(Ping{7});
    const std::vector<const Recorder*> expected{&recorders[0], &recorders[1], &recorders[2]};
    EXPECT_EQ(calls, expected);
    EXPECT_EQ(recorders[1].lastValue, 7);
}

TEST_F(EventsTest, ListenerAddedTwiceHearsOnceAndOneRemoveUnsubscribes)
{
    source.AddListener(&recorders[0]);
    // The set keeps one entry, so the second add has no effect.
    source.AddListener(&recorders[0]);
    source.Fire(Ping{1});
    EXPECT_EQ(calls.size(), 1u);

    source.RemoveListener(&recorders[0]);
    source.Fire(Ping{2});
    EXPECT_EQ(calls.size(), 1u);
}

TEST_F(EventsTest, NullAndUnknownListenersChangeNothing)
{
    source.AddListener(nullptr);
    // Removing a listener that was never added does nothing, both on an empty set and beside
    // another listener.
    source.RemoveListener(&recorders[1]);
    source.Fire(Ping{1});
    EXPECT_TRUE(calls.empty());

    source.AddListener(&recorders[0]);
    source.RemoveListener(&recorders[1]);
    source.Fire(Ping{1});
    EXPECT_EQ(calls.size(), 1u);
}

TEST_F(EventsTest, DestroyingASourceCallsNoListener)
{
    {
        // Its listener is still subscribed when the source goes away, yet no event is fired.
        Velmora::EventSource<Ping> shortLived;
        shortLived.AddListener(&recorders[0]);
    }
    EXPECT_TRUE(calls.empty());
}
