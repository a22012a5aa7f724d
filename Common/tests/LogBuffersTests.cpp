#include "Common/LogBuffers.h"
#include "TestSupport/LogCapture.h"
#include "TestSupport/StdoutCapture.h"

#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using Velmora::Testing::CountOf;
using Velmora::Testing::StdoutCapture;

namespace
{
const std::string OvertakingWarning = " [WRITE] Writing too fast, no time to read ! Msg: ";

class LogBuffersTest : public ::testing::Test
{
protected:
    void Write(const std::string& text)
    {
        buffers->Write(text.c_str(), static_cast<int>(text.size()));
    }

    // Leaves the writer ended, so that nothing more is printed and indexes stay put.
    void EndWriter()
    {
        buffers->StartThread();
        buffers->StopThread();
    }

    std::string Finish()
    {
        buffers.reset();
        return capture.Finish();
    }

    StdoutCapture capture;
    std::unique_ptr<CLogBuffers> buffers = std::make_unique<CLogBuffers>();
};
} // namespace

TEST_F(LogBuffersTest, TextAcrossTheRingEndIsPrintedWholeAndInOrder)
{
    // 5,000 + 5,000 ends exactly at 10,000; the next text starts at 0 and the last one wraps.
    // The wrapping text is patterned, so halves printed in the wrong order would show.
    std::string wrapping(9950, '\0');
    for (std::size_t i = 0; i < wrapping.size(); ++i)
        wrapping[i] = static_cast<char>('A' + i % 23);
    const std::vector<std::string> pieces{std::string(5000, 'a'), std::string(5000, 'b'),
                                          std::string(100, 'c'), wrapping};
    std::string expected;
    for (const std::string& piece : pieces)
    {
        Write(piece);
        expected += piece;
        ASSERT_TRUE(capture.WaitFor(expected));
    }
    EXPECT_EQ(CountOf(Finish(), OvertakingWarning), 0u);
}

TEST_F(LogBuffersTest, OvertakingIsFlaggedOnlyWhenTheTextDoesNotFit)
{
    struct Case
    {
        const char* name;
        std::vector<int> lengths;
        bool lastOvertakes;
    };
    const std::vector<Case> cases{
        {"fits", {9000, 999}, false},
        {"fills the ring exactly", {5000, 5000}, false},
        {"one byte too many", {5000, 5001}, true},
        {"ring already full", {5000, 5000, 1}, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        StdoutCapture local;
        CLogBuffers fresh;
        fresh.StartThread();
        fresh.StopThread();
        const std::string before = local.Text();
        std::string last;
        for (int length : c.lengths)
        {
            last = std::string(static_cast<std::size_t>(length), 'x');
            fresh.Write(last.c_str(), length);
        }
        const std::string printed = local.Text().substr(before.size());
        EXPECT_EQ(printed, c.lastOvertakes ? OvertakingWarning + last + "\n" : "");
    }
}

TEST_F(LogBuffersTest, TextThatWouldLeaveEqualIndexesIsFlagged)
{
    const std::string first(3000, 'p');
    Write(first);
    ASSERT_TRUE(capture.WaitFor(first));
    buffers->StopThread(); // both indexes now at 3,000

    Write(std::string(9999, 'q')); // ends at 2,999: one byte left
    EXPECT_EQ(CountOf(capture.Text(), OvertakingWarning), 0u);
    Write("z"); // would leave write index == read index
    EXPECT_EQ(CountOf(capture.Text(), OvertakingWarning + "z\n"), 1u);
}

TEST_F(LogBuffersTest, TwentyFirstThreadPrintsAtOnceWithAWarning)
{
    std::vector<std::promise<void>> written(20);
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    std::vector<std::thread> owners;
    for (int i = 0; i < 20; ++i)
    {
        owners.emplace_back(
            [&, i]
            {
                Write("owner " + std::to_string(i) + "\n");
                written[static_cast<std::size_t>(i)].set_value();
                released.wait(); // keeps the thread id from being reused
            });
    }
    for (std::promise<void>& done : written)
        done.get_future().wait();

    std::thread intruder(
        [&]
        {
            Write("intruder one\n");
            Write("intruder two\n");
        });
    intruder.join();
    release.set_value();
    for (std::thread& owner : owners)
        owner.join();

    const std::string output = Finish();
    const std::string warning =
        "WARNING : TOO MANY THREADS ARE WORKING TOGETHER- LOG CAN BE CORRUPTED.\n";
    EXPECT_NE(output.find(warning + "intruder one\n\n" + warning + "intruder two\n\n"),
              std::string::npos);
    EXPECT_EQ(CountOf(output, warning), 2u);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(CountOf(output, "owner " + std::to_string(i) + "\n"), 1u);
}

TEST_F(LogBuffersTest, ZeroByteEndsThatPassOutput)
{
    const char withZero[] = "abc\0hidden";
    buffers->Write(withZero, sizeof withZero - 1);
    ASSERT_TRUE(capture.WaitFor("abc"));
    Write("ghi");
    ASSERT_TRUE(capture.WaitFor("abcghi"));
    EXPECT_EQ(Finish().find("hidden"), std::string::npos);
}

TEST_F(LogBuffersTest, StopPrintsWhatIsLeftBetweenItsNotices)
{
    Write("last words\n");
    const std::string output = Finish();
    const std::size_t stop = output.find("LOG - STOP THREAD asked ");
    const std::size_t words = output.find("last words\n");
    const std::size_t done = output.find("LOG FLUSH DONE ");
    ASSERT_NE(done, std::string::npos);
    EXPECT_LT(words, done);
    EXPECT_LT(stop, done);
    EXPECT_EQ(CountOf(output, "LOG - START THREAD "), 1u);
}

TEST_F(LogBuffersTest, LengthsOutsideTheStoredLineLimitAreBoundedAtTheEntry)
{
    // Patterned bytes, so a text cut at the wrong place or taken from elsewhere shows.
    std::string source(250'000, '\0');
    for (std::size_t i = 0; i < source.size(); ++i)
        source[i] = static_cast<char>('a' + i % 26);
    struct Case
    {
        const char* name;
        const char* data;
        int length;
        std::string stored;
    };
    const std::vector<Case> cases{
        {"far beyond the heap block", source.data(), 250'000, source.substr(0, 9999)},
        {"into the neighbouring ring", source.data(), 15'000, source.substr(0, 9999)},
        {"the stored-line limit", source.data(), 9999, source.substr(0, 9999)},
        {"negative", source.data(), -5, ""},
        {"zero", source.data(), 0, ""},
        {"no data", nullptr, 100, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        StdoutCapture local;
        {
            CLogBuffers fresh;
            std::thread neighbour(
                [&]
                {
                    // Takes the next ring, so a write that spills over would show in its text.
                    fresh.Write("neighbour\n", 10);
                });
            neighbour.join();
            fresh.Write(c.data, c.length);
            ASSERT_TRUE(local.WaitFor(c.stored)); // read before the next text, which would not fit
            fresh.Write("|after\n", 7);
            EXPECT_TRUE(local.WaitFor(c.stored + "|after\n"));
        }
        const std::string output = local.Finish();
        EXPECT_EQ(CountOf(output, c.stored + "|after\n"), 1u);
        EXPECT_EQ(CountOf(output, "neighbour\n"), 1u);
        EXPECT_EQ(CountOf(output, OvertakingWarning), 0u);
    }
}

TEST_F(LogBuffersTest, FullRingIsPrintedWholeByTheNextPass)
{
    Write("started\n");
    ASSERT_TRUE(capture.WaitFor("started\n")); // a pass just ran; the next is 200 ms away
    std::string first(5000, '\0');
    std::string second(5000, '\0');
    for (std::size_t i = 0; i < first.size(); ++i)
    {
        first[i] = static_cast<char>('a' + i % 26);
        second[i] = static_cast<char>('A' + i % 26);
    }
    std::thread fresh(
        [&]
        {
            // A new ring: read index 0, write index 10,000 once both are in.
            Write(first);
            Write(second);
        });
    fresh.join();
    ASSERT_TRUE(capture.WaitFor(first + second));
    EXPECT_EQ(CountOf(Finish(), OvertakingWarning), 0u);
}

// A flush returns once everything written before it has been printed: right after a pass,
// with the next one far away, and while other threads' flushes keep the passes running back to
// back, where a pass already under way may have gone past the ring before the text came.
TEST_F(LogBuffersTest, FlushReturnsOnceEverythingWrittenBeforeItIsPrinted)
{
    Write("started\n");
    ASSERT_TRUE(capture.WaitFor("started\n")); // a pass just ran; the next is 200 ms away
    Write("flushed\n");
    buffers->Flush();
    EXPECT_NE(capture.Text().find("started\nflushed\n"), std::string::npos);

    // The others' rings come after this thread's in every pass, and always have text: passes
    // run back to back, and are mostly under way past this thread's ring. Their text begins
    // with a zero byte, so that it is read but never printed.
    const std::string unprinted = std::string(1, '\0') + std::string(2000, 'o');
    std::atomic<bool> done{false};
    std::vector<std::thread> others;
    for (int t = 0; t < 8; ++t)
    {
        others.emplace_back(
            [&]
            {
                while (!done.load())
                {
                    Write(unprinted);
                    buffers->Flush();
                }
            });
    }
    for (int i = 0; i < 200; ++i)
    {
        const std::string line = "line " + std::to_string(i) + "\n";
        Write(line);
        buffers->Flush();
        if (capture.Text().find(line) == std::string::npos)
        {
            ADD_FAILURE() << "not printed at the flush: " << line;
            break;
        }
    }
    done.store(true);
    for (std::thread& other : others)
        other.join();
}

// With no writer running a flush returns at once: before the writer has started nothing was
// written, and once it has ended nothing more is printed.
TEST_F(LogBuffersTest, FlushWithoutARunningWriterReturnsAndPrintsNothing)
{
    buffers->Flush();
    EndWriter();
    Write("after the end\n");
    buffers->Flush();
    EXPECT_EQ(Finish().find("after the end"), std::string::npos);
}

// A flush under way when the writer stops returns with the stop, whose last pass printed
// what the flush waited for.
TEST_F(LogBuffersTest, FlushUnderWayWhenTheWriterStopsReturns)
{
    for (int round = 0; round < 100; ++round)
    {
        CLogBuffers fresh;
        const std::string text = "round " + std::to_string(round) + "\n";
        fresh.Write(text.c_str(), static_cast<int>(text.size()));
        std::thread flusher([&] { fresh.Flush(); });
        fresh.StopThread();
        flusher.join();
    }
    const std::string output = Finish();
    for (int round = 0; round < 100; ++round)
        EXPECT_EQ(CountOf(output, "round " + std::to_string(round) + "\n"), 1u) << round;
}
