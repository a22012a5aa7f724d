/*
 * Unit tests for the product status texts, for Platform::IsWindowsVersionOrGreater, which takes
 * the running Windows from the UPDATER_WINDOWS_VERSION environment variable, and for
 * ProductData::IsOsSupported against its minimum and maximum bounds. ScopedWindowsVersion sets or
 * removes that variable for one scope and restores the earlier state when it is destroyed, so each
 * case starts from a known system. The tests are table-driven, and each failure message names the
 * inputs of its case.
 */
#include "Platform/Platform.h"
#include "UpdateManager/Releases/ProductData.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

using namespace Velmora::UpdateManager;

namespace
{

// Sets (or, with nullptr, removes) the running Windows for one scope.
class ScopedWindowsVersion
{
public:
    explicit ScopedWindowsVersion(const char* value)
    {
        // The earlier value is copied now, because setenv or unsetenv may change the storage that
        // getenv's pointer refers to.
        if (const char* old = std::getenv(Name))
            previous = old;
        if (value != nullptr)
            setenv(Name, value, 1);
        else
            unsetenv(Name);
    }
    ~ScopedWindowsVersion()
    {
        // Puts back the exact earlier value, or removes the variable when it was unset before, so
        // later tests see the environment unchanged.
        if (previous)
            setenv(Name, previous->c_str(), 1);
        else
            unsetenv(Name);
    }
    // Copying is deleted so that two objects never restore the same variable.
    ScopedWindowsVersion(const ScopedWindowsVersion&) = delete;
    ScopedWindowsVersion& operator=(const ScopedWindowsVersion&) = delete;

private:
    static constexpr const char* Name = "UPDATER_WINDOWS_VERSION";
    // Empty when the variable was unset before this scope.
    std::optional<std::string> previous;
};

} // namespace

TEST(ProductStatusTest, TextOfEveryCodeAndUnknownForAnyOtherValue)
{
    // Covers all twelve codes, plus 12 and -1 on either side of the range, both of which take the
    // default branch.
    const std::vector<std::pair<int, std::string>> cases{
        {0, "unknown"},
        {1, "up-to-date"},
        {2, "update needed"},
        {3, "download in progress"},
        {4, "download paused"},
        {5, "download error"},
        {6, "installer available"},
        {7, "installer start"},
        {8, "install in progress"},
        {9, "install complete"},
        {10, "latest update doesn't support this OS"},
        {11, "error"},
        {12, "<error state unknown>"},
        {-1, "<error state unknown>"},
    };
    for (const auto& [status, text] : cases)
        EXPECT_EQ(ProductStatusToString(status), text) << "status " << status;
}

TEST(RunningWindowsTest, DefaultIsWindows62WithoutServicePack)
{
    const ScopedWindowsVersion windows(nullptr);
    // With no variable the running system counts as 6.2.0: asking 6.1.9 is below it, while 6.2.1
    // and 6.3.0 are above it.
    EXPECT_TRUE(Velmora::Platform::IsWindowsVersionOrGreater(6, 2, 0));
    EXPECT_TRUE(Velmora::Platform::IsWindowsVersionOrGreater(6, 1, 9));
    EXPECT_FALSE(Velmora::Platform::IsWindowsVersionOrGreater(6, 2, 1));
    EXPECT_FALSE(Velmora::Platform::IsWindowsVersionOrGreater(6, 3, 0));
    EXPECT_FALSE(Velmora::Platform::IsWindowsVersionOrGreater(10, 0, 0));
}

TEST(RunningWindowsTest, ConfiguredVersionComparesMajorThenMinorThenServicePack)
{
    struct Case
    {
        const char* running;
        std::uint16_t major, minor, servicePack;
        bool expected;
    };
    // A two-part running version such as "6.1" has service pack 0, so asking 6.1.1 gives false;
    // "10.0.0" passes 6.3.0 on the major part alone.
    const std::vector<Case> cases{
        {"6.1.1", 6, 1, 1, true}, {"6.1.1", 6, 1, 2, false}, {"6.1.1", 6, 0, 9, true},
        {"6.1.1", 5, 9, 9, true}, {"6.1.1", 6, 2, 0, false}, {"6.1.1", 7, 0, 0, false},
        {"6.1", 6, 1, 0, true},   {"6.1", 6, 1, 1, false},   {"10.0.0", 6, 3, 0, true},
        {"6.0.2", 6, 0, 2, true}, {"6.0.2", 6, 0, 3, false},
    };
    for (const Case& c : cases)
    {
        const ScopedWindowsVersion windows(c.running);
        EXPECT_EQ(Velmora::Platform::IsWindowsVersionOrGreater(c.major, c.minor, c.servicePack),
                  c.expected)
            << "running " << c.running << ", asked " << c.major << "." << c.minor << "."
            << c.servicePack;
    }
}

TEST(RunningWindowsTest, MalformedValueFallsBackToTheDefaultAndSaysSo)
{
    // Each value is rejected for one reason: a wrong part count, an empty, signed or non-numeric
    // part, a part above 65535, or surrounding white space.
    for (const char* value :
         {"abc", "6", "6.1.1.1", "6.1.", ".1.1", "6..1", "6.-1.0", "6.65536.0", " 6.1.1", "6.1.1 "})
    {
        const ScopedWindowsVersion windows(value);
        // Both calls below print the warning, so standard error must hold the line twice: the
        // value is checked on every call.
        testing::internal::CaptureStderr();
        const bool atLeast62 = Velmora::Platform::IsWindowsVersionOrGreater(6, 2, 0);
        const bool atLeast621 = Velmora::Platform::IsWindowsVersionOrGreater(6, 2, 1);
        const std::string line = std::string("UPDATER_WINDOWS_VERSION=\"") + value +
                                 "\" is not major.minor[.servicepack]; using 6.2.0\n";
        EXPECT_EQ(testing::internal::GetCapturedStderr(), line + line) << value;
        EXPECT_TRUE(atLeast62) << value;
        EXPECT_FALSE(atLeast621) << value;
    }
}

TEST(ProductDataTest, IsOsSupportedTestsTheRunningWindowsAgainstBothBounds)
{
    struct Case
    {
        const char* running; // nullptr: the default, 6.2.0
        std::string minimum;
        std::string maximum;
        bool expected;
    };
    // Example for a maximum: "6.1.1" has its service pack raised to 2, and running 6.1.2 is not
    // below 6.1.2, so it is false. A maximum of "6.1" keeps 65535 for its service pack and admits
    // every 6.1.x.
    const std::vector<Case> cases{
        // no bounds
        {nullptr, "", "", true},
        {"5.1.3", "", "", true},
        // minimum: major, minor and service pack in order of significance
        {"6.1.1", "6.1", "", true},
        {"6.1.1", "6.1.1", "", true},
        {"6.1.1", "6.1.2", "", false},
        {"6.1.1", "6.0.5", "", true},
        {"6.1.1", "6.2", "", false},
        {"6.1.1", "6", "", true},
        {nullptr, "6.2", "", true},
        {nullptr, "6.3", "", false},
        {nullptr, "10.0", "", false},
        {"6.1.1", "6.1.1.9", "", true},   // parts after the third are ignored
        {"6.1.1", "6.1.1 SP1", "", true}, // a part reads up to its first non-digit
        {"6.1.0", "6.1.1 SP1", "", false},
        {"6.1.1", " 6.1", "", true}, // leading white space of a part is skipped
        {"6.1.1", "+6.1", "", true},
        // maximum: everything below the next service pack; missing parts admit all
        {nullptr, "", "6.1", false},
        {"6.1.7", "", "6.1", true},
        {"6.1.1", "", "6.1.1", true},
        {"6.1.0", "", "6.1.1", true},
        {"6.1.2", "", "6.1.1", false},
        {"6.3.0", "", "6", true},
        {"7.0.0", "", "6", false},
        {"10.0.0", "", "6.3", false},
        // the highest service pack admits every service pack instead of wrapping to none
        {nullptr, "", "6.2.65535", true},
        // both bounds
        {"6.1.1", "6.0", "6.1", true},
        {"6.0.0", "6.1", "6.3", false},
        {nullptr, "6.0", "6.1", false},
        // unreadable bounds make the answer false
        {nullptr, "x", "", false},
        {nullptr, "", "x", false},
        {nullptr, "6..1", "", false},
        {nullptr, "", "6..1", false},
        {nullptr, "6.", "", false},
        {nullptr, " ", "", false},
        {nullptr, "6.4294967296", "", false},
        {nullptr, "", "6.4294967296", false},
        // no 16-bit Windows version number: not wrapped onto a real one
        {nullptr, "6.65538", "", false},
        {nullptr, "-6", "", false},
        {nullptr, "", "-1", false},
        {nullptr, "", "6.2.-1", false},
        // an unreadable maximum fails even when the minimum already failed
        {nullptr, "7", "x", false},
    };
    for (const Case& c : cases)
    {
        // The variable is restored at the end of each iteration, before the next case sets its
        // own.
        const ScopedWindowsVersion windows(c.running);
        // A fresh ProductData for each case leaves every other field at its default; only the two
        // bounds are set, and both empty mean no bound at all.
        ProductData data;
        data.platformMinVersion = c.minimum;
        data.platformMaxVersion = c.maximum;
        EXPECT_EQ(data.IsOsSupported(), c.expected)
            << "running " << (c.running ? c.running : "default") << ", min \"" << c.minimum
            << "\", max \"" << c.maximum << "\"";
    }
}
