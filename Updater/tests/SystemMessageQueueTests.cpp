/*
 * Tests how failed posts to the message queue are reported: a "[ERROR] PostMessage" line on stdout
 * with the system's text and the code in hexadecimal. They also check that JUCE's MessageManager
 * delivers queued messages in order and deletes them after a failed post or at shutdown. Probe
 * records its deliveries and deletion through variables the test owns, so they can still be read
 * after the probe is gone. MessageLoopTest creates the manager before each test and deletes it
 * afterwards.
 */
#include "TestSupport/StdoutCapture.h"
#include "Updater/SystemMessageQueue.h"

#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

namespace Velmora::Updater
{
namespace
{

const std::string FailureLine = "[ERROR] PostMessage Windows Failed : ";

TEST(PostFailureReport, SystemTextThenTheCodeInHexadecimal)
{
    // Text longer than 240 characters is cut to 240, as when 300 x's become 240. Text of exactly
    // 240 is kept, the code is written in lowercase hex without padding (31 gives 0x1f), and empty
    // text gives an empty report.
    const std::string longText(300, 'x');
    struct Case
    {
        std::string text;
        unsigned code;
        std::string report;
    };
    const Case cases[] = {
        {"Bad file descriptor", 9, "Bad file descriptor (0x9)"},
        {"Access is denied.", 0xDEADBEEF, "Access is denied. (0xdeadbeef)"},
        {"", 1400, ""},
        {longText, 31, std::string(240, 'x') + " (0x1f)"},
        {std::string(240, 'y'), 1, std::string(240, 'y') + " (0x1)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PostFailureReport(c.text, c.code), c.report);
}

TEST(PostFailureReport, SystemTextOfKnownAndUnknownCodes)
{
    EXPECT_EQ(SystemErrorText(EBADF), "Bad file descriptor");
    // An unknown code gives empty text.
    EXPECT_EQ(SystemErrorText(123456), "");
}

// Counts deliveries and deletions of itself.
class Probe : public juce::MessageManager::MessageBase
{
public:
    // With stopsLoop, delivery also ends runDispatchLoop.
    Probe(int& deliveredCount, bool& deletedFlag, bool stopsLoop = false)
        : delivered(deliveredCount), deleted(deletedFlag), stops(stopsLoop)
    {
    }
    ~Probe() override { deleted = true; }

    void messageCallback() override
    {
        ++delivered;
        if (stops)
            juce::MessageManager::getInstance()->stopDispatchLoop();
    }

private:
    int& delivered;
    bool& deleted;
    bool stops;
};

TEST(SystemMessageQueue, PostWithTheQueueGoneIsReportedAndGivesTheMessageBack)
{
    // No manager exists, so there is no queue to post to.
    ASSERT_EQ(juce::MessageManager::getInstanceWithoutCreating(), nullptr);
    int delivered = 0;
    bool deleted = false;
    // The Ptr holds our own reference, so the failed post can be shown to leave the message alive
    // with a count of 1.
    const juce::MessageManager::MessageBase::Ptr message = new Probe(delivered, deleted);
    Testing::StdoutCapture output;
    EXPECT_FALSE(PostToSystemQueue(message.get()));
    EXPECT_EQ(output.Finish(), FailureLine + "Bad file descriptor (0x9)\n");
    EXPECT_EQ(message->getReferenceCount(), 1); // only ours
    EXPECT_FALSE(deleted);
}

// The message thread's wake-up descriptor, found among the process's open descriptors.
int WakeUpDescriptor()
{
    int found = -1;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error).string() == "anon_inode:[eventfd]")
        {
            if (found >= 0)
                return -2; // more than one: cannot tell which
            found = std::stoi(entry.path().filename().string());
        }
    }
    return found;
}

class MessageLoopTest : public testing::Test
{
protected:
    // Creating the manager here makes its eventfd exist before the test looks for it.
    MessageLoopTest() { juce::MessageManager::getInstance(); }
    ~MessageLoopTest() override { juce::MessageManager::deleteInstance(); }

    // Runs the loop until a message that stops it has been dispatched.
    void RunUntilStopped(int& delivered, bool& deleted)
    {
        // The stop probe goes in last, and delivery is in order, so the loop ends only after every
        // earlier message.
        ASSERT_TRUE((new Probe(delivered, deleted, true))->post());
        juce::MessageManager::getInstance()->runDispatchLoop();
    }
};

TEST_F(MessageLoopTest, PostedMessagesAreDeliveredInOrderAndDeleted)
{
    std::vector<int> order;
    Testing::StdoutCapture output;
    for (int i = 0; i < 3; ++i)
        juce::MessageManager::callAsync([&order, i] { order.push_back(i); });
    int stopDelivered = 0;
    bool stopDeleted = false;
    RunUntilStopped(stopDelivered, stopDeleted);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(stopDelivered, 1);
    EXPECT_TRUE(stopDeleted);
    EXPECT_EQ(output.Finish(), "");
}

TEST_F(MessageLoopTest, FailedWakeUpIsReportedAndTheMessageReleased)
{
    const int wakeUp = WakeUpDescriptor();
    ASSERT_GE(wakeUp, 0) << "no single event descriptor";
    const int saved = dup(wakeUp);
    const int readOnly = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(readOnly, 0);
    // The eventfd's number now refers to read-only /dev/null, so the wake-up write fails with
    // EBADF.
    ASSERT_EQ(dup2(readOnly, wakeUp), wakeUp); // writing to it now fails

    int delivered = 0;
    bool deleted = false;
    Testing::StdoutCapture output;
    // A raw pointer with no Ptr, so the framework's reference is the only one and the failed post
    // deletes the message.
    const bool posted = (new Probe(delivered, deleted))->post();
    const std::string printed = output.Finish();
    // The descriptor is restored before any assertion can return early, so the loop below and
    // later tests get their eventfd back.
    dup2(saved, wakeUp);
    close(saved);
    close(readOnly);

    ASSERT_FALSE(posted); // else the loop below would wait for a wake-up that never came
    EXPECT_EQ(printed, FailureLine + "Bad file descriptor (0x9)\n");
    EXPECT_TRUE(deleted); // the framework deletes a message nobody holds

    int stopDelivered = 0;
    bool stopDeleted = false;
    RunUntilStopped(stopDelivered, stopDeleted);
    // The failed message was never queued, so only the stop probe arrives.
    EXPECT_EQ(delivered, 0);
    EXPECT_EQ(stopDelivered, 1);
}

TEST_F(MessageLoopTest, MessagesLeftAtShutdownAreReleased)
{
    int delivered = 0;
    bool deleted = false;
    ASSERT_TRUE((new Probe(delivered, deleted))->post());
    // The message is still queued when the manager goes, and it is deleted without being
    // delivered.
    juce::MessageManager::deleteInstance();
    EXPECT_TRUE(deleted);
    EXPECT_EQ(delivered, 0);
}

} // namespace
} // namespace Velmora::Updater
