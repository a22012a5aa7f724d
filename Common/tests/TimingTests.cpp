#include "Common/Log.h"
#include "Common/Timing.h"
#include "TestSupport/ScopedEnvironment.h"
#include "TestSupport/StdoutCapture.h"

#include <chrono>
#include <gtest/gtest.h>
#include <regex>
#include <stdexcept>
#include <thread>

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

TEST_F(TimingTest, UnitsFollowTheFlag)
{
    CTiming millis("m", true);
    CTiming micros("u", false);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::int32_t inMillis = millis.Elapsed();
    const std::int32_t inMicros = micros.Elapsed();
    EXPECT_GE(inMillis, 20);
    EXPECT_GE(inMicros, 20'000);
    EXPECT_EQ(millis.UnitName(), "ms");
    EXPECT_EQ(micros.UnitName(), "micros");
}

TEST_F(TimingTest, EndOfScopeLogsLabelCountAndUnit)
{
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
    const std::string output = Logged("timing=3", [] { CTiming timer("quiet", true); });
    EXPECT_EQ(output.find("quiet"), std::string::npos);
}
