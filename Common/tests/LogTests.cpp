/*
 * Tests the log engine singleton end to end: each test sets UPDATER_LOG, creates the engine while
 * standard output is captured, logs, then releases the engine and checks the captured text. The
 * fixture releases any engine before and after each test, so every engine is built from its own
 * test's setting. LineWith picks one output line by a marker, and Fields splits it at " | ".
 * RunInChild forks a process with its output on a pipe, to see what the engine prints when the
 * process exits with the engine alive or already released.
 */
#include "Common/Log.h"
#include "Common/Paths.h"
#include "Platform/Platform.h"
#include "TestSupport/LogCapture.h"
#include "TestSupport/ScopedEnvironment.h"
#include "TestSupport/StdoutCapture.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/filesystem/path.hpp>
#include <chrono>
#include <cstdint>
#include <gtest/gtest.h>
#include <optional>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using Velmora::Testing::CountOf;
using Velmora::Testing::ScopedEnvironment;
using Velmora::Testing::StdoutCapture;

namespace
{
class LogTest : public ::testing::Test
{
protected:
    // Dropping an engine left by another test makes the next GetInstance build a fresh one that
    // reads the current UPDATER_LOG; TearDown does the same for the tests after.
    void SetUp() override { CSingleton<CLog>::ReleaseInstance(); }
    void TearDown() override { CSingleton<CLog>::ReleaseInstance(); }

    CLog& StartEngine(const std::string& setting)
    {
        environment.Set("UPDATER_LOG", setting);
        capture.emplace();
        return *CSingleton<CLog>::GetInstance();
    }

    std::string StopEngine()
    {
        // Released before Finish, so the stop, flush and destruction notices printed at release
        // are part of the returned text.
        CSingleton<CLog>::ReleaseInstance();
        return capture->Finish();
    }

    // The line that holds marker, without its line end.
    static std::string LineWith(const std::string& output, const std::string& marker)
    {
        const std::size_t at = output.find(marker);
        if (at == std::string::npos)
            return {};
        // With no earlier line end rfind gives npos, and npos + 1 wraps to 0, so a marker on the
        // first line starts its line at offset 0.
        const std::size_t begin = output.rfind('\n', at) + 1;
        return output.substr(begin, output.find('\n', at) - begin);
    }

    ScopedEnvironment environment;
    std::optional<StdoutCapture> capture;
};

// Splits at every three-byte " | " separator; "a | b | c" gives three fields, and a line without
// one, even an empty line, gives a single field.
std::vector<std::string> Fields(const std::string& line)
{
    std::vector<std::string> fields;
    std::size_t begin = 0;
    for (std::size_t at = line.find(" | "); at != std::string::npos; at = line.find(" | ", begin))
    {
        fields.push_back(line.substr(begin, at - begin));
        begin = at + 3;
    }
    fields.push_back(line.substr(begin));
    return fields;
}
} // namespace

TEST_F(LogTest, EmptyTableLogsNothingAndANormalEndPrintsTheNoticesInOrder)
{
    CLog& log = StartEngine("");
    // An empty setting enables no category, so none of levels 0 to 6 is printed; the expected text
    // holds only the notices, with the stop-and-flush pair printed once before and once after the
    // destruction notice.
    for (int level = 0; level <= 6; ++level)
        log.Log("update_manager", level, "never shown");
    const std::string path = GetCurrentModulePath();
    EXPECT_EQ(StopEngine(), "#### Log engine initialization.\n"
                            "LOG - START THREAD " +
                                path +
                                "\n"
                                "LOG - STOP THREAD asked " +
                                path +
                                "\n"
                                "LOG FLUSH DONE " +
                                path +
                                "\n"
                                "#### Log engine destruction.\n"
                                "LOG - STOP THREAD asked " +
                                path +
                                "\n"
                                "LOG FLUSH DONE " +
                                path + "\n");
}

TEST_F(LogTest, FilterMatchesCategoryExactlyAndLogsFromTheMinimumUp)
{
    struct Case
    {
        const char* category;
        int level;
        bool logged;
    };
    // Categories match case-sensitively, so "Web" and "update" stay off while "Update" is on; a
    // level at or above the minimum is logged, e.g. web at 3 and 6 but not 2; the entries "bad=x"
    // and "=2" enable nothing, so "bad" at 6 is dropped.
    const std::vector<Case> cases{
        {"web", 2, false},    {"web", 3, true},    {"web", 6, true},     {"Web", 6, false},
        {"update", 0, false}, {"Update", 0, true}, {"timing", 4, false}, {"bad", 6, false},
    };
    CLog& log = StartEngine("web=3,Update=0,bad=x,=2");
    for (const Case& c : cases)
        log.Log(c.category, c.level, "case ", c.category, "/", c.level, ";");
    const std::string output = StopEngine();
    for (const Case& c : cases)
    {
        const std::string marker =
            std::string("case ") + c.category + "/" + std::to_string(c.level) + ";";
        EXPECT_EQ(output.find(marker) != std::string::npos, c.logged) << marker;
    }
}

TEST_F(LogTest, MissingCategoryIsNotLoggedAndDoesNotThrow)
{
    CLog& log = StartEngine("web=0");
    // A null category must be neither printed nor thrown on, for Error as for Log.
    EXPECT_NO_THROW(log.Error(nullptr, "no category;"));
    EXPECT_NO_THROW(log.Log(nullptr, CLog::DebugLevel, "no category;"));
    EXPECT_EQ(StopEngine().find("no category;"), std::string::npos);
}

TEST_F(LogTest, FieldsArePaddedToTheirWidthsAndNeverCut)
{
    struct Case
    {
        const char* category;
        int level;
        const char* categoryField;
        const char* levelField;
    };
    // Categories are padded to 15 columns and longer ones are kept whole, like the 19-byte name;
    // level names are padded to 6 columns, "warning" keeps all 7, and level 9, which has no name,
    // is shown as its number.
    const std::vector<Case> cases{
        {"update_manager", 0, "update_manager ", "debug "},
        {"web", 3, "web            ", "warning"},
        {"a_category_of_20_ch", 4, "a_category_of_20_ch", "error "},
        {"web", 9, "web            ", "9     "},
    };
    // Taken before the engine starts, so the measured time bounds every elapsed column from above.
    const auto before = std::chrono::steady_clock::now();
    CLog& log = StartEngine("update_manager=0,web=0,a_category_of_20_ch=0");
    for (const Case& c : cases)
        log.Log(c.category, c.level, "fields ", c.levelField);
    const auto measured = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - before)
                              .count();
    const std::string output = StopEngine();

    // The lines are logged from this thread, so field 1 must begin with its id, padded to at least
    // five columns.
    const std::string threadId = std::to_string(Velmora::Platform::CurrentThreadId());
    for (const Case& c : cases)
    {
        const std::string line = LineWith(output, std::string("fields ") + c.levelField);
        SCOPED_TRACE(line);
        const std::vector<std::string> fields = Fields(line);
        ASSERT_EQ(fields.size(), 5u);
        ASSERT_EQ(fields[0].substr(0, 6), "[LOG] ");
        const std::string elapsed = fields[0].substr(6);
        // Milliseconds since the engine started, left-aligned in six columns.
        EXPECT_EQ(elapsed.size(), 6u);
        // Digits then spaces: for "42    " the first non-digit and the first space are both at 2,
        // and six digits make both npos.
        EXPECT_EQ(elapsed.find_first_not_of("0123456789"), elapsed.find(' '));
        EXPECT_GE(std::stoi(elapsed), 0);
        EXPECT_LE(std::stoi(elapsed), measured);
        EXPECT_EQ(fields[1].substr(0, threadId.size()), threadId);
        EXPECT_EQ(fields[1].size(), std::max<std::size_t>(5, threadId.size()));
        EXPECT_EQ(fields[2], c.categoryField);
        EXPECT_EQ(fields[3], c.levelField);
    }
}

TEST_F(LogTest, PartsAreStreamedWithDefaultFormattingAndQuotedPaths)
{
    CLog& log = StartEngine("web=0");
    // Boost streams a path in double quotes with & as the escape character, so the quote becomes
    // &" and the ampersand becomes &&.
    const boost::filesystem::path path("C:/a\"b&c.exe");
    log.Debug("web", "p=", path, " big=", std::int64_t{5'000'000'000}, " neg=", -5,
              " u=", 4'294'967'295u, " c=", 'x', " s=", std::string("text"));
    const std::string line = LineWith(StopEngine(), "p=");
    EXPECT_EQ(Fields(line).back(),
              "p=\"C:/a&\"b&&c.exe\" big=5000000000 neg=-5 u=4294967295 c=x s=text");
}

TEST_F(LogTest, LinesAreStoredUpTo9999BytesAndLongerOnesAreCut)
{
    CLog& log = StartEngine("web=0");
    log.Debug("web", "probe");
    ASSERT_TRUE(capture->WaitFor("probe\n"));
    // The prefix is the probe line's length less the five bytes of "probe".
    const std::size_t prefix = LineWith(capture->Text(), "probe").size() - 5;

    const std::string exact(9999 - prefix - 1, 'e'); // with its line end: 9,999 bytes
    log.Debug("web", exact);
    ASSERT_TRUE(capture->WaitFor(exact + "\n"));

    // A 10,500-byte message passes the 9,999-byte limit; only the prefix plus 9,999 - prefix bytes
    // of it, 9,999 in all, are stored, with no line end.
    const std::string longer(10'500, 'l');
    const std::string kept(9999 - prefix, 'l');
    log.Debug("web", longer);
    ASSERT_TRUE(capture->WaitFor(kept));
    log.Debug("web", "after");
    ASSERT_TRUE(capture->WaitFor("after\n"));
    const std::string output = StopEngine();
    // The cut line lost its line end, so the next line continues it.
    EXPECT_NE(output.find(kept + "[LOG] "), std::string::npos);
    EXPECT_EQ(output.find(kept + "l"), std::string::npos);
}

TEST_F(LogTest, ListenerReceivesEveryLineWhole)
{
    struct Collector : ILogListener
    {
        std::vector<std::string> lines;
        void OnLogLine(const std::string& line) override { lines.push_back(line); }
    } collector;
    CLog& log = StartEngine("web=0");
    log.SetListener(&collector);
    // 12,000 bytes is past the 9,999-byte storage limit, yet the listener gets the line whole,
    // prefix and line end included.
    log.Debug("web", std::string(12'000, 'w'));
    log.Debug("update_manager", "filtered out");
    // Removed before the engine stops, so the count covers only the two Debug calls.
    log.SetListener(nullptr);
    StopEngine();
    ASSERT_EQ(collector.lines.size(), 1u);
    EXPECT_GT(collector.lines[0].size(), 12'000u);
    EXPECT_EQ(collector.lines[0].back(), '\n');
}

namespace
{
// Runs body in a child process with standard output on a pipe; returns what it printed.
template <typename Body> std::string RunInChild(Body body)
{
    int channel[2];
    if (pipe(channel) != 0)
        return "pipe failed";
    const pid_t child = fork();
    if (child == 0)
    {
        // In the child, standard output becomes the pipe's write end; both original descriptors
        // are then closed, leaving only the duplicate.
        dup2(channel[1], STDOUT_FILENO);
        close(channel[0]);
        close(channel[1]);
        body();
        std::_Exit(99); // body is expected to exit by itself
    }
    // The parent closes its write end, so read reports end of file once the child's copy closes at
    // its exit.
    close(channel[1]);
    std::string output;
    char buffer[4096];
    for (ssize_t got; (got = read(channel[0], buffer, sizeof buffer)) > 0;)
        output.append(buffer, static_cast<std::size_t>(got));
    close(channel[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return output;
}
} // namespace

TEST_F(LogTest, EngineStillAliveAtExitIsDestroyedByExitTimeCleanup)
{
    environment.Set("UPDATER_LOG", "web=0");
    const std::string output = RunInChild(
        []
        {
            // The engine is never released; std::exit runs exit-time cleanup, which must flush
            // this line and destroy the engine, giving the usual two flush notices.
            CSingleton<CLog>::GetInstance()->Debug("web", "before exit");
            std::exit(1);
        });
    EXPECT_NE(output.find("before exit"), std::string::npos);
    EXPECT_LT(output.find("before exit"), output.find("#### Log engine destruction."));
    EXPECT_EQ(CountOf(output, "LOG FLUSH DONE "), 2u);
}

TEST_F(LogTest, EngineReleasedBeforeExitPrintsItsNoticesOnce)
{
    const std::string output = RunInChild(
        []
        {
            // Released before exit, so exit-time cleanup must not destroy it a second time: one
            // destruction notice and two flush notices, as in a normal end.
            CSingleton<CLog>::GetInstance();
            CSingleton<CLog>::ReleaseInstance();
            std::exit(0);
        });
    EXPECT_EQ(CountOf(output, "#### Log engine destruction."), 1u);
    EXPECT_EQ(CountOf(output, "LOG FLUSH DONE "), 2u);
}
