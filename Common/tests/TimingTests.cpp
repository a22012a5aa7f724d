/*
 * Tests CTiming, a scope timer that counts elapsed clock units and, when destroyed, logs "label :
 * count unit" at notice level under the timing category. A clock function passed to the
 * constructor replaces the real clock, so counts can be checked exactly. The fixture's Logged runs
 * work with a fresh log engine under a given setting and returns what it printed.
 */
#include "Common/Log.h"
#include "Common/Timing.h"
#include "TestSupport/ScopedEnvironment.h"
#include "TestSupport/StdoutCapture.h"

#include <chrono>
#include <gtest/gtest.h>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

using Velmora::CTiming;
using Velmora::Testing::ScopedEnvironment;
using Velmora::Testing::StdoutCapture;

namespace
{
class TimingTest : public ::testing::Test
{
protected:
    void SetUp() override { CSingleton<CLog>::ReleaseInstance(); }
    void TearDown() override { CSingleton<CLog>::ReleaseInstance(); }

    // Runs work with the given log setting and returns what the engine printed.
    template <typename Work> std::string Logged(const std::string& setting, Work work)
    {
        environment.Set("UPDATER_LOG", setting);
        StdoutCapture capture;
        CSingleton<CLog>::GetInstance();
        work();
        CSingleton<CLog>::ReleaseInstance();
        return capture.Finish();
    }

    ScopedEnvironment environment;
};
} // namespace

TEST_F(TimingTest, CountsAreWholeUnitsOfTheTimersClock)
{
    struct Case
    {
        const char* name;
        std::int64_t start;
        std::int64_t end;
        bool inMillis;
        std::int32_t expected;
        const char* unit;
    };
    constexpr std::int64_t Wrap = std::int64_t{1} << 32;
    // The fake clock ticks ten times per microsecond, so 25 ticks give 2 micros and 25,000 give 2
    // ms, with fractions dropped; the count is cut to 32 bits, so (2^32 + 7) micros reads as 7 and
    // (2^32 - 3) ms as -3, and a clock set back gives negative counts, e.g. 1,000,000 ticks back
    // is -100 ms.
    const std::vector<Case> cases{
        {"no time", 500, 500, true, 0, "ms"},
        {"ticks below a millisecond", 0, 9'999, true, 0, "ms"},
        {"milliseconds", 0, 25'000, true, 2, "ms"},
        {"microseconds", 0, 25, false, 2, "micros"},
        {"clock set back", 1'000'000, 0, true, -100, "ms"},
        {"clock set back, micros", 1'000, 0, false, -100, "micros"},
        {"wrapped to the low 32 bits", 0, (Wrap + 7) * 10, false, 7, "micros"},
        {"wrapped below zero", 0, (Wrap - 3) * 10'000, true, -3, "ms"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<std::int64_t> readings{c.start, c.end};
        std::size_t next = 0;
        // The clock returns start on its first read and end on every later one, since the index
        // stops at 1.
        CTiming timer("t", c.inMillis, [&] { return readings[std::min(next++, std::size_t{1})]; });
        EXPECT_EQ(timer.Elapsed(), c.expected);
        EXPECT_EQ(timer.UnitName(), c.unit);
    }
}

TEST_F(TimingTest, EndOfScopeLogsLabelCountAndUnit)
{
    // Level 2 prints as "notice"; an empty label still leaves the spaces around the colon.
    const std::string output = Logged("timing=2",
                                      []
                                      {
                                          CTiming named("ProcessProductInfo", true);
                                          CTiming unnamed("", false);
                                      });
    EXPECT_TRUE(
        std::regex_search(output, std::regex(R"(\| notice \| ProcessProductInfo : \d+ ms\n)")))
        << output;
    EXPECT_TRUE(std::regex_search(output, std::regex(R"(\| notice \|  : \d+ micros\n)"))) << output;
}

TEST_F(TimingTest, ScopeLeftByAnExceptionStillLogs)
{
    // The destructor runs while the exception unwinds the scope, so the line is logged.
    const std::string output = Logged("timing=0",
                                      []
                                      {
                                          try
                                          {
                                              CTiming timer("Complete Scan", true);
                                              throw std::runtime_error("scan failed");
                                          }
                                          catch (const std::runtime_error&)
                                          {
                                          }
                                      });
    EXPECT_NE(output.find("Complete Scan : "), std::string::npos);
}

TEST_F(TimingTest, NothingIsLoggedBelowTheCategoryMinimum)
{
    // timing=3 sets a minimum above the timer's notice level.
    const std::string output = Logged("timing=3", [] { CTiming timer("quiet", true); });
    EXPECT_EQ(output.find("quiet"), std::string::npos);
}
