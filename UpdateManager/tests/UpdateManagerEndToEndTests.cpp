// The whole update without a window: a loop that drives the manager as the window's timer
// does, against the loopback server, a temporary Downloads folder and a real installer program.

#include "TestSupport/TestInstaller.h"
#include "UpdateManager/tests/ManagerFixture.h"

#include <algorithm>
#include <fstream>
#include <set>

using namespace Velmora::UpdateManager;
using namespace Velmora::UpdateManager::Testing;
using Velmora::Testing::CountOf;
using Velmora::Testing::Fault;
using Velmora::Testing::ReadFile;
using Velmora::Testing::RecordedArguments;
using Velmora::Testing::TestInstallerProgram;
using Velmora::Testing::WriteFile;
namespace Status = ProductStatusCode;

namespace
{

using Events = std::vector<std::string>;

// ManagerTest driven the way the window drives it: Tick plays one timer tick, and RecordStatuses
// hooks ProductChangedEvent so that each event appends the product's state at that moment to
// statuses, for example "A 6".
class EndToEndTest : public ManagerTest
{
public:
    EndToEndTest()
    {
        // The old capture ends before the new one starts, and the new one also takes the install
        // lines.
        log.reset();
        log.emplace("update_manager=0,install=0");
    }

    // The installer program, served and run, with its control file placed beside the file
    // that the download will write ("exit 1", "sleep 1000"; empty: exits with 0).
    Release InstallerRelease(const std::string& sku, const std::string& control = {})
    {
        Release release(sku);
        release.installer = ReadFile(TestInstallerProgram());
        if (!control.empty())
            WriteFile(InstallerFile(sku).string() + ".control", control);
        return release;
    }

    // One timer tick of the window.
    void Tick()
    {
        // Update and then OnInstallFinished on every tick, as the window's timer calls them. The
        // 50 ms pause gives the download and install threads time to move.
        Manager().Update();
        Manager().OnInstallFinished();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    // Ticks until done() holds; false after 30 seconds.
    bool TickUntil(const std::function<bool()>& done)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // done() is checked before each tick, so the result is false only when done() still fails
        // after the 30-second deadline has passed.
        while (!done())
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            Tick();
        }
        return true;
    }

    // Records the status at each ProductChangedEvent, as "A 6".
    void RecordStatuses(const std::function<void(const std::string&, ProductStatus)>& act = {})
    {
        // The handler runs inside the manager's event dispatch. act can therefore call the manager
        // back at the moment of the event, as the window would, for example to launch an install.
        events.onChanged = [this, act](const std::string& sku)
        {
            const ProductStatus status = Manager().GetProduct(sku).installer.GetState();
            // The status is written as its integer value, for example "A 9".
            statuses.push_back(sku + " " + std::to_string(status));
            if (act)
                act(sku, status);
        };
    }

    bool HasStatus(const std::string& entry) const
    {
        return std::find(statuses.begin(), statuses.end(), entry) != statuses.end();
    }

    std::vector<std::string> statuses;
};

// Drops the progress events of a running download, which come as often as the ticks do.
Events WithoutProgress(const Events& all, std::size_t& progressCount)
{
    Events rest;
    // progressCount is an output: it is reset here and counts the dropped events.
    progressCount = 0;
    for (const std::string& event : all)
    {
        if (event.rfind("progress ", 0) == 0)
            ++progressCount;
        else
            rest.push_back(event);
    }
    return rest;
}

TEST_F(EndToEndTest, OneProductGoesFromTheRefreshToACompletedInstall)
{
    // The stall after the headers keeps the download in progress over several ticks, so progress
    // events get fired.
    RouteOptions slow; // keeps the download running for a few ticks
    slow.fault = Fault::StallAfterHeaders;
    slow.stallFor = std::chrono::milliseconds(600);
    Publish(InstallerRelease("A"), slow);
    bool resetAtNine = false;
    // The listener plays the window: at 6 it launches a silent install, and at 9 it resets the
    // download, which deletes the installer and its confirm file.
    RecordStatuses(
        [this, &resetAtNine](const std::string& sku, ProductStatus status)
        {
            // What the window does.
            if (status == Status::InstallerAvailable)
                Manager().LaunchInstall(sku, true);
            if (status == Status::InstallComplete)
                resetAtNine = Manager().ResetDownload(sku);
        });

    Manager().SetProductList({"A"});
    Manager().RefreshProduct("A");
    // The refresh fires one product change and then the list change.
    ASSERT_EQ(events.Take(), (Events{"changed A", "list"}));
    ASSERT_TRUE(Manager().LaunchDownload("A", true));
    ASSERT_TRUE(TickUntil([this] { return HasStatus("A 9"); }));
    // The extra ticks let the refresh that follows the install fire its list event.
    for (int tick = 0; tick < 3; ++tick)
        Tick();

    const Events all = events.Take();
    std::size_t progressCount = 0;
    const Events rest = WithoutProgress(all, progressCount);
    EXPECT_GT(progressCount, 0u);
    EXPECT_FALSE(events.outOfRangeProgress);
    // Every progress event comes before the download's end.
    EXPECT_EQ(all.at(progressCount), "done A 100");
    // Verified (6, the window requests the install), handed over (8), installed (9, the
    // window resets), then the refresh after the install.
    EXPECT_EQ(rest, (Events{"done A 100", "changed A", "changed A", "changed A", "list"}));
    EXPECT_EQ(statuses, (std::vector<std::string>{"A 2", "A 6", "A 8", "A 9"}));
    EXPECT_TRUE(resetAtNine);
    EXPECT_EQ(RecordedArguments(InstallerFile("A")),
              (std::vector<std::string>{InstallerFile("A").string(), "/SILENT"}));
    // Both files are gone because of the ResetDownload call at 9.
    EXPECT_FALSE(fs::exists(InstallerFile("A")));
    EXPECT_FALSE(fs::exists(ConfirmFile("A")));
    // With the installer gone, the refresh after the install finds that an update is needed.
    EXPECT_EQ(StatusOf("A"), Status::UpdateNeeded);

    const std::string output = FinishLog();
    const std::string path = InstallerFile("A").string();
    // The expected lines put the product name directly before the SKU or the path, as the log
    // writes them.
    for (const std::string& line :
         {std::string("State for product Product AA switch from download in progress to "
                      "installer available"),
          std::string("Launch installer for Product A (A)"),
          std::string("State for product Product AA switch from installer start to install in "
                      "progress"),
          "Installation of Product A" + path + " complete with status install complete"})
        EXPECT_EQ(CountOf(output, line), 1u) << line;
}

// A release published while a download runs does not stop that download. When it ends, the old
// release's file is deleted and the new release is downloaded to its own file, and only that
// download is announced as done.
TEST_F(EndToEndTest, ReleasePublishedDuringTheDownloadIsDownloadedWhenItEnds)
{
    RouteOptions slow;
    slow.fault = Fault::StallAfterHeaders;
    slow.stallFor = std::chrono::milliseconds(300);
    Publish(InstallerRelease("A"), slow);
    RecordStatuses();
    Manager().SetProductList({"A"});
    Manager().RefreshProduct("A");
    ASSERT_TRUE(Manager().LaunchDownload("A", true));

    // A known product that is downloading keeps its URL and file for now.
    const Release next("A", "2.1.0.0", "/files/A-2.1.exe");
    Publish(next);
    Manager().RefreshProduct("A");
    ASSERT_EQ(StatusOf("A"), Status::DownloadInProgress);
    events.Take();
    // Statuses are cleared so that the first product change after this point ends the ticking.
    statuses.clear();
    ASSERT_TRUE(TickUntil([this] { return !statuses.empty(); }));

    // The old release's file is never offered: one download ends, the new release's.
    std::size_t progressCount = 0;
    EXPECT_EQ(WithoutProgress(events.Take(), progressCount), (Events{"done A 100", "changed A"}));
    EXPECT_EQ(statuses, (std::vector<std::string>{"A 6"}));
    // The installer path follows the new release's URL file name, not the old default.
    EXPECT_EQ(Manager().GetProduct("A").installer.GetPath(), Downloads() / "A-2.1.exe");
    EXPECT_TRUE(ReadFile(Downloads() / "A-2.1.exe") == next.installer);
    EXPECT_FALSE(fs::exists(InstallerFile("A")));
    const std::string output = FinishLog();
    EXPECT_EQ(CountOf(output, "State for product Product AA switch from download in progress to "
                              "installer available"),
              1u);
    EXPECT_EQ(CountOf(output, "New release for Product A (A): the previous release's download " +
                                  InstallerFile("A").string() + " is deleted"),
              1u);
}

TEST_F(EndToEndTest, FailedSilentInstallCanBeLaunchedAgainInteractively)
{
    // The control file "exit 1" makes the installer fail, which ends in status 11.
    Publish(InstallerRelease("A", "exit 1"));
    RecordStatuses(
        [this](const std::string& sku, ProductStatus status)
        {
            if (status == Status::InstallerAvailable)
                Manager().LaunchInstall(sku, true);
        });
    Manager().SetProductList({"A"});
    Manager().RefreshProduct("A");
    ASSERT_TRUE(Manager().LaunchDownload("A", true));
    ASSERT_TRUE(TickUntil([this] { return HasStatus("A 11"); }));
    EXPECT_EQ(statuses, (std::vector<std::string>{"A 2", "A 6", "A 8", "A 11"}));
    EXPECT_EQ(RecordedArguments(InstallerFile("A")),
              (std::vector<std::string>{InstallerFile("A").string(), "/SILENT"}));
    // The refresh after the install finds the confirmed installer again.
    EXPECT_EQ(StatusOf("A"), Status::InstallerAvailable);

    // "Launch Installer": the same file, run without "/SILENT".
    RecordStatuses();
    statuses.clear();
    Manager().RefreshProduct("A");
    // The interactive launch runs the same file without "/SILENT", as the recorded arguments show.
    ASSERT_TRUE(Manager().LaunchInstall("A", false));
    ASSERT_TRUE(TickUntil([this] { return HasStatus("A 11"); }));
    EXPECT_EQ(RecordedArguments(InstallerFile("A")),
              (std::vector<std::string>{InstallerFile("A").string()}));

    const std::string output = FinishLog();
    // Both runs, the silent one and the interactive one, end with an error.
    EXPECT_EQ(CountOf(output, "Installation of Product A" + InstallerFile("A").string() +
                                  " complete with status error"),
              2u);
}

// An install request made before a refresh survives it (state 8, then a run) when the refresh
// brings the same release or fails. A different release at the same file name drops the request,
// and the installer and its confirm file are deleted without being run.
TEST_F(EndToEndTest, InstallRequestOutlivesARefreshThatBringsNoOtherRelease)
{
    struct Case
    {
        const char* what;
        std::function<void(EndToEndTest&)> answer; // served for the refresh after the request
        bool runs;
    };
    const Case cases[] = {
        {"the same release", [](EndToEndTest&) {}, true},
        {"a failed query", [](EndToEndTest& t) { t.server.AddAnswer(ApiPath("A"), 500, ""); },
         true},
        // The request was for the previous release's file.
        {"another release at the same file name",
         [](EndToEndTest& t)
         {
             Release next("A", "2.1.0.0", "/v2/A.exe");
             next.installer = ReadFile(TestInstallerProgram()) + "v2";
             t.Publish(next);
         },
         false},
    };
    // A failed assertion ends its own case only.
    const auto check = [&](const Case& c)
    {
        // Each case starts from a new manager, an empty Downloads folder and a confirmed installer
        // of the current release.
        DestroyManager();
        fs::remove_all(Downloads());
        fs::create_directories(Downloads());
        const Release release = InstallerRelease("A");
        Publish(release);
        PlaceConfirmedInstaller("A", release.installer);
        Refresh("A");
        ASSERT_TRUE(Manager().LaunchInstall("A", true));
        // Replaces the served answer before the refresh that follows the request.
        c.answer(*this);
        Manager().RefreshProduct("A");
        EXPECT_EQ(StatusOf("A"), c.runs ? Status::InstallerStart : Status::UpdateNeeded);

        statuses.clear();
        RecordStatuses();
        if (c.runs)
        {
            ASSERT_TRUE(TickUntil([this] { return HasStatus("A 9"); }));
            EXPECT_EQ(statuses, (std::vector<std::string>{"A 8", "A 9"}));
            // Two arguments: the installer path and "/SILENT".
            EXPECT_EQ(RecordedArguments(InstallerFile("A")).size(), 2u);
        }
        else
        {
            // A few ticks show that nothing starts and no status changes.
            for (int tick = 0; tick < 3; ++tick)
                Tick();
            EXPECT_TRUE(statuses.empty());
            EXPECT_FALSE(fs::exists(InstallerFile("A")));
            EXPECT_FALSE(fs::exists(ConfirmFile("A")));
        }
        DestroyManager();
        // The handler captures this and would otherwise record during the next case's setup.
        events.onChanged = nullptr;
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        check(c);
    }
}

TEST_F(EndToEndTest, TwoInstallersHandedOverInOneTickRunInSkuOrderAndAMissingOneNeedsAnUpdate)
{
    const std::string program = ReadFile(TestInstallerProgram());
    // Published in reverse order, so the order of the runs comes from the SKUs and not from the
    // order of publishing or launching.
    for (const std::string sku : {"B", "A"})
    {
        // A's installer sleeps, which keeps the install thread busy while B's file is removed.
        Publish(InstallerRelease(sku, sku == "A" ? "sleep 1000" : ""));
        PlaceConfirmedInstaller(sku, program);
    }
    Manager().SetProductList({"A", "B"});
    // CreateData finds the confirmed installers without a server refresh and makes both products
    // available.
    Manager().CreateData();
    ASSERT_EQ(StatusOf("A"), Status::InstallerAvailable);
    ASSERT_EQ(StatusOf("B"), Status::InstallerAvailable);
    ASSERT_TRUE(Manager().LaunchInstall("B", true));
    ASSERT_TRUE(Manager().LaunchInstall("A", true));
    events.Take();
    RecordStatuses();

    Manager().Update();
    // One Update hands both installers over, A before B, even though B was launched first.
    EXPECT_EQ(statuses, (std::vector<std::string>{"A 8", "B 8"}));
    // A's installer runs for a while; B's goes before the install thread reaches it.
    fs::remove(InstallerFile("B"));
    ASSERT_TRUE(TickUntil([this] { return statuses.size() == 4; }));
    // B's file is missing when its turn comes, so B ends at 2 instead of running.
    EXPECT_EQ(statuses, (std::vector<std::string>{"A 8", "B 8", "A 9", "B 2"}));

    const std::string output = FinishLog();
    const std::size_t runA = output.find("Run " + InstallerFile("A").string());
    const std::size_t runB = output.find("Run " + InstallerFile("B").string());
    ASSERT_NE(runA, std::string::npos);
    EXPECT_LT(runA, runB);
    EXPECT_LT(output.find("Product AA switch from installer start to install in progress"),
              output.find("Product BB switch from installer start to install in progress"));
    // The missing file is logged once, and B's install ends as "update needed".
    EXPECT_EQ(CountOf(output, "\"" + InstallerFile("B").string() + "\" does not exist"), 1u);
    EXPECT_EQ(CountOf(output, "Installation of Product B" + InstallerFile("B").string() +
                                  " complete with status update needed"),
              1u);
}

// While the install thread holds A's installer, every command that would start, reset, refresh or
// remove A returns false or leaves everything as it was, and the files stay in place.
TEST_F(EndToEndTest, InstallerWithTheInstallThreadIsLeftAloneUntilTakenBack)
{
    const std::string program = ReadFile(TestInstallerProgram());
    Publish(InstallerRelease("A", "sleep 2000"));
    PlaceConfirmedInstaller("A", program);
    Refresh("A");
    ASSERT_TRUE(Manager().LaunchInstall("A", true));
    Manager().Update();
    ASSERT_EQ(StatusOf("A"), Status::InstallInProgress);
    events.Take();

    EXPECT_FALSE(Manager().LaunchDownload("A", true));
    EXPECT_FALSE(Manager().LaunchInstall("A", false));
    EXPECT_FALSE(Manager().ResetDownload("A"));
    Manager().LaunchAll();
    // The three refusals counted at the end are logged by calls in this group.
    Manager().RefreshProduct("A"); // would find the confirmed installer: 6
    Manager().SetProductList({});
    Manager().CreateData(); // would remove the product
    EXPECT_EQ(StatusOf("A"), Status::InstallInProgress);
    EXPECT_TRUE(Manager().GetProduct("A").installer.IsSilent());
    EXPECT_TRUE(fs::exists(InstallerFile("A")));
    EXPECT_TRUE(fs::exists(ConfirmFile("A")));

    // Taken back and announced; no longer listed, it stays at 9 and is announced each tick.
    RecordStatuses();
    ASSERT_TRUE(TickUntil([this] { return !statuses.empty(); }));
    for (int tick = 0; tick < 3; ++tick)
        Tick();
    // One 9 when the installer is taken back, then one more 9 for each of the three extra ticks.
    EXPECT_EQ(statuses, (std::vector<std::string>{"A 9", "A 9", "A 9", "A 9"}));
    // The installer ran exactly once, silently: path and "/SILENT".
    EXPECT_EQ(RecordedArguments(InstallerFile("A")).size(), 2u);

    const std::string output = FinishLog();
    EXPECT_EQ(CountOf(output, "but its installer is with the install thread"), 3u);
}

// A and B install from the same file. The finished run is reported for B only, and A stays at 6.
TEST_F(EndToEndTest, FinishedInstallerIsMatchedToItsOwnProductWhenPathsAreShared)
{
    const std::string program = ReadFile(TestInstallerProgram());
    for (const std::string sku : {"A", "B"})
    {
        Release release = InstallerRelease(sku);
        release.url = "/" + sku + "/setup.exe"; // both install from Downloads/setup.exe
        Publish(release);
    }
    WriteFile(Downloads() / "setup.exe", program);
    // The confirm file written here gives the size as a JSON number, while PlaceConfirmedInstaller
    // writes it as a string; A still reaches 6 with it.
    WriteFile(Downloads() / "setup.exe.confirm", "{\"size\": " + std::to_string(program.size()) +
                                                     ", \"checksum\": \"" + Md5Of(program) + "\"}");
    Manager().SetProductList({"A", "B"});
    Manager().CreateData();
    ASSERT_TRUE(Manager().LaunchInstall("B", true));
    Manager().Update();
    RecordStatuses();
    ASSERT_TRUE(TickUntil([this] { return !statuses.empty(); }));
    EXPECT_EQ(statuses, (std::vector<std::string>{"B 9"}));
    EXPECT_EQ(StatusOf("A"), Status::InstallerAvailable);
    const std::string output = FinishLog();
    EXPECT_EQ(CountOf(output, "Installation of Product B" + (Downloads() / "setup.exe").string() +
                                  " complete with status install complete"),
              1u);
}

TEST_F(EndToEndTest, CommandsOnAFileThatAnotherProductsJobHoldsAreRefused)
{
    // A and B both install from Downloads/setup.exe.
    const fs::path shared = Downloads() / "setup.exe";
    const std::string program = ReadFile(TestInstallerProgram());
    Release a = InstallerRelease("A");
    a.url = "/A/setup.exe";
    RouteOptions slow; // A's download runs for seconds
    slow.bytesPerSecond = 20000;
    Publish(a, slow);
    Release b("B"); // the same file: the shared file can be either product's release
    b.url = "/B/setup.exe";
    b.installer = program;
    Publish(b);
    Manager().SetProductList({"A", "B"});
    Manager().CreateData();

    std::size_t refusals = 0;
    // Every command of B that would write or delete the shared file is refused and changes
    // nothing; B's own requests would reach its route.
    const auto expectRefused = [&](const std::string& holder)
    {
        SCOPED_TRACE(holder);
        const ProductStatus before = StatusOf("B");
        EXPECT_FALSE(Manager().LaunchDownload("B", true));
        EXPECT_FALSE(Manager().LaunchDownload("B", false));
        EXPECT_FALSE(Manager().ResetDownload("B"));
        Manager().LaunchAll();
        // Four commands, each of them logged as one refusal.
        refusals += 4;
        EXPECT_EQ(StatusOf("B"), before);
        EXPECT_TRUE(fs::exists(shared));
        for (const auto& request : server.Requests())
            EXPECT_NE(request.uri, b.url);
    };

    ASSERT_TRUE(Manager().LaunchDownload("A", true));
    // The first two requests are the queries made by CreateData and the third is A's download.
    ASSERT_TRUE(server.WaitForRequests(3)); // the two queries, then A's download
    Manager().RefreshProduct("B");          // B finds A's partial file: paused
    ASSERT_EQ(StatusOf("B"), Status::DownloadPaused);
    expectRefused("the download of Product A (A)");
    // A new release of B moves B to its own file, and leaves A's partial file alone.
    Publish(Release("B", "2.1.0.0", "/B/other.exe"));
    Manager().RefreshProduct("B");
    EXPECT_EQ(Manager().GetProduct("B").installer.GetPath(), Downloads() / "other.exe");
    EXPECT_TRUE(fs::exists(shared));
    ++refusals;
    Publish(b);
    Manager().RefreshProduct("B");

    // Stopping A's job and letting Update take it up releases the shared file, so the test can
    // write a confirmed installer there.
    ASSERT_TRUE(Manager().ResetDownload("A"));
    Manager().Update(); // takes up the stopped job
    WriteFile(shared, program);
    WriteFile(shared.string() + ".confirm", "{\"size\": " + std::to_string(program.size()) +
                                                ", \"checksum\": \"" + Md5Of(program) + "\"}");
    // The sleep keeps A's install running, so B can be checked both while A's install is requested
    // and while it runs.
    WriteFile(shared.string() + ".control", "sleep 1000");
    Manager().RefreshProduct("A");
    Manager().RefreshProduct("B");
    ASSERT_EQ(StatusOf("B"), Status::InstallerAvailable);
    ASSERT_TRUE(Manager().LaunchInstall("A", true));
    expectRefused("the install of Product A (A)");
    Manager().Update();
    ASSERT_EQ(StatusOf("A"), Status::InstallInProgress);
    expectRefused("the install of Product A (A)");
    // None of B's commands changed the shared file.
    EXPECT_EQ(ReadFile(shared), program);

    const std::string output = FinishLog();
    const std::string line = "| warning | Will not delete or write " + shared.string() +
                             " for Product B (B): it is held by the ";
    EXPECT_EQ(CountOf(output, line), refusals) << output;
    // Four refusals from the first check, plus the one from the refresh with B's new release.
    EXPECT_EQ(CountOf(output, line + "download of Product A (A)"), 5u);
}

// Two products on one file: LaunchAll starts a single download, A's, leaves B at UpdateNeeded and
// logs one refusal for B.
TEST_F(EndToEndTest, LaunchAllStartsOneJobPerFile)
{
    for (const std::string sku : {"A", "B"})
    {
        Release release(sku);
        release.url = "/" + sku + "/setup.exe";
        Publish(release);
    }
    Manager().SetProductList({"A", "B"});
    Manager().CreateData();
    Manager().LaunchAll();
    EXPECT_EQ(StatusOf("A"), Status::DownloadInProgress);
    EXPECT_EQ(StatusOf("B"), Status::UpdateNeeded);
    WaitForDownload("A");
    // The manager is gone before the requests are counted.
    DestroyManager();
    std::size_t downloads = 0;
    for (const auto& request : server.Requests())
        downloads += request.uri.find("/setup.exe") != std::string::npos ? 1 : 0;
    EXPECT_EQ(downloads, 1u);
    const std::string output = FinishLog();
    EXPECT_EQ(
        CountOf(output, "| warning | Will not delete or write " +
                            (Downloads() / "setup.exe").string() +
                            " for Product B (B): it is held by the download of Product A (A)"),
        1u);
}

// Shows when an installer runs and whether its checksum is computed again at launch. Only a file
// verified after its download in this run and left unchanged skips the hash. A file changed in
// place, replaced by rename, or confirmed by an earlier run is hashed, and a mismatch leaves it
// unrun at DownloadError with an error line.
TEST_F(EndToEndTest, OnlyTheReleaseRunsAndOnlyTheFileVerifiedInThisRunGoesUnhashed)
{
    const std::string program = ReadFile(TestInstallerProgram());
    const auto downloaded = [](EndToEndTest& t)
    {
        ASSERT_TRUE(t.Manager().LaunchDownload("A", true));
        t.WaitForDownload("A");
        t.Tick();
    };
    const auto fromAnEarlierRun = [&program](EndToEndTest& t)
    {
        t.PlaceConfirmedInstaller("A", program);
        t.Manager().RefreshProduct("A");
    };
    // Flipping bits of the last byte gives bytes of the same size with a different digest.
    const std::string otherBytes =
        program.substr(0, program.size() - 1) + static_cast<char>(program.back() ^ 0x5a);
    struct Case
    {
        const char* what;
        std::function<void(EndToEndTest&)> place;  // leaves the installer available
        std::function<void(EndToEndTest&)> change; // after that
        ProductStatus result;
        bool hashed;
    };
    const Case cases[] = {
        {"verified and unchanged", downloaded, [](EndToEndTest&) {}, Status::InstallComplete,
         false},
        {"verified, then other bytes of the same size written into it", downloaded,
         [&otherBytes](EndToEndTest& t)
         {
             // Opening for reading and writing does not truncate, so only the contents change
             // while the size and the file itself stay.
             std::fstream file(t.InstallerFile("A").string(),
                               std::ios::in | std::ios::out | std::ios::binary);
             file.write(otherBytes.data(), static_cast<std::streamsize>(otherBytes.size()));
         },
         Status::DownloadError, true},
        {"verified, then the same bytes put in its place", downloaded,
         [&program](EndToEndTest& t)
         {
             const fs::path replacement = t.Downloads() / "replacement";
             WriteFile(replacement, program);
             // The same bytes in a new file are still hashed; they match, so the installer runs.
             fs::rename(replacement, t.InstallerFile("A"));
         },
         Status::InstallComplete, true},
        {"the release, confirmed by an earlier run", fromAnEarlierRun, [](EndToEndTest&) {},
         Status::InstallComplete, true},
        {"another file, confirmed as the release by an earlier run",
         [&program, &otherBytes](EndToEndTest& t)
         {
             // The confirm file claims the release's digest for bytes that are not the release.
             t.PlaceConfirmedInstaller("A", otherBytes, Md5Of(program));
             t.Manager().RefreshProduct("A");
         },
         [](EndToEndTest&) {}, Status::DownloadError, true},
    };
    const std::string path = InstallerFile("A").string();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        fs::remove_all(Downloads());
        fs::create_directories(Downloads());
        // A fresh log for each case, so the counts below cover this case alone.
        log.reset();
        log.emplace("update_manager=0,install=0");
        const Release release = InstallerRelease("A");
        Publish(release);
        Refresh("A");
        c.place(*this);
        ASSERT_EQ(StatusOf("A"), Status::InstallerAvailable);
        c.change(*this);
        ASSERT_TRUE(Manager().LaunchInstall("A", true));
        statuses.clear();
        RecordStatuses();
        ASSERT_TRUE(TickUntil([this] { return statuses.size() == 2; }));

        EXPECT_EQ(statuses, (std::vector<std::string>{"A 8", "A " + std::to_string(c.result)}));
        const bool ran = c.result == Status::InstallComplete;
        // A run records two arguments, the path and "/SILENT"; a file that is not run records
        // none.
        EXPECT_EQ(RecordedArguments(InstallerFile("A")).size(), ran ? 2u : 0u);
        // Not the release: it stays a download error, for the next download to replace.
        if (!ran)
        {
            EXPECT_EQ(StatusOf("A"), Status::DownloadError);
        }
        const std::string output = FinishLog();
        EXPECT_EQ(CountOf(output, "Checksum of installer " + path + ": '"), c.hashed ? 1u : 0u);
        EXPECT_EQ(CountOf(output, "Installer " + path +
                                      " is the file verified after its download; its checksum is "
                                      "not computed again"),
                  c.hashed ? 0u : 1u);
        EXPECT_EQ(CountOf(output, "| install         | error  | Installer " + path +
                                      " does not match the release's checksum (" +
                                      Md5Of(otherBytes) + " while " + Md5Of(release.installer) +
                                      " is expected); it is not run"),
                  ran ? 0u : 1u);
        EXPECT_EQ(CountOf(output, "Installation of Product A" + path + " complete with status " +
                                      ProductStatusToString(c.result)),
                  1u);
        DestroyManager();
        events.onChanged = nullptr;
    }
}

// Three ways a full-size file can fail its check. After each, the file and its confirm file are
// gone at DownloadError, and the next rounds download the release again from byte zero, with no
// Range header.
TEST_F(EndToEndTest, FullSizeFileThatIsNotTheReleaseGoesAndTheNextDownloadStartsFromZero)
{
    // The server honours Range: a resume of a full-size file only asks for what lies past it.
    const Release release("A");
    const std::string otherBytes(release.installer.size(), 'o');
    struct Case
    {
        const char* what;
        // Ends with the check of a full-size file failed, taken up by the manager.
        std::function<void(EndToEndTest&)> fail;
    };
    const Case cases[] = {
        {"the install thread refused it",
         [&](EndToEndTest& t)
         {
             // Confirmed as the release, but other bytes since.
             t.PlaceConfirmedInstaller("A", otherBytes, Md5Of(release.installer));
             t.Publish(release);
             t.Refresh("A");
             ASSERT_TRUE(t.Manager().LaunchInstall("A", true));
             ASSERT_TRUE(t.TickUntil(
                 [&t] {
                     return !t.Manager().IsInstallRunning("A") &&
                            t.StatusOf("A") == Status::DownloadError;
                 }));
         }},
        {"corrupt bytes were downloaded",
         [&](EndToEndTest& t)
         {
             // The server sends other bytes under the release's checksum, so the download fails
             // verification; the release is republished afterwards.
             Release corrupt = release;
             corrupt.installer = otherBytes;
             corrupt.checksum = Md5Of(release.installer);
             t.Publish(corrupt);
             t.Refresh("A");
             t.Manager().LaunchAll();
             t.WaitForDownload("A");
             t.Manager().Update();
             t.Publish(release);
         }},
        {"a resume completed an earlier run's partial file of the previous build",
         [&](EndToEndTest& t)
         {
             // A 5000-byte partial file of other content; the resume asks only for the rest, which
             // gives a full-size file that fails its check.
             WriteFile(t.InstallerFile("A"), otherBytes.substr(0, 5000));
             t.Publish(release); // republished at the same URL
             t.Refresh("A");
             ASSERT_EQ(t.StatusOf("A"), Status::DownloadPaused);
             t.Manager().LaunchAll();
             t.WaitForDownload("A");
             ASSERT_EQ(t.server.LastRequest().headers.get("Range", ""), "bytes=5000-");
             t.Manager().Update();
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        DestroyManager();
        fs::remove_all(Downloads());
        fs::create_directories(Downloads());
        c.fail(*this);
        EXPECT_EQ(StatusOf("A"), Status::DownloadError);
        EXPECT_FALSE(fs::exists(InstallerFile("A")));
        EXPECT_FALSE(fs::exists(ConfirmFile("A")));

        // As a program that uses the manager goes on: refresh, then start what is needed.
        for (int round = 0; round < 4 && StatusOf("A") != Status::InstallerAvailable; ++round)
        {
            Manager().RefreshProduct("A");
            // Nothing is installable yet, so launching the install is refused in every round.
            EXPECT_FALSE(Manager().LaunchInstall("A", true));
            Manager().LaunchAll();
            if (StatusOf("A") == Status::DownloadInProgress)
                WaitForDownload("A");
            Manager().Update();
        }
        EXPECT_EQ(StatusOf("A"), Status::InstallerAvailable);
        EXPECT_EQ(server.LastRequest().headers.get("Range", ""), "");
        EXPECT_TRUE(ReadFile(InstallerFile("A")) == release.installer);
    }
}

// Only a file of the release's full size that fails its check goes: a download that fails
// part-way keeps its partial file, which the next download resumes.
TEST_F(EndToEndTest, PartialFileOfADownloadThatFailsPartWayStaysAndIsResumed)
{
    // A download that fails part-way keeps its 5000-byte partial file, and the next download
    // resumes it from there and completes it.
    const Release release("A");
    WriteFile(InstallerFile("A"), release.installer.substr(0, 5000));
    RouteOptions failsOnce;
    failsOnce.fault = Velmora::Testing::Fault::ServerError;
    // Only the first request to the installer route fails.
    failsOnce.faultCount = 1;
    Publish(release, failsOnce);
    Refresh("A");
    ASSERT_EQ(StatusOf("A"), Status::DownloadPaused);
    ASSERT_TRUE(Manager().LaunchDownload("A", false));
    WaitForDownload("A");
    EXPECT_EQ(server.LastRequest().headers.get("Range", ""), "bytes=5000-");
    Manager().Update();
    EXPECT_EQ(StatusOf("A"), Status::DownloadError);
    EXPECT_EQ(fs::file_size(InstallerFile("A")), 5000u);

    Manager().RefreshProduct("A");
    ASSERT_EQ(StatusOf("A"), Status::DownloadPaused);
    Manager().LaunchAll();
    WaitForDownload("A");
    EXPECT_EQ(server.LastRequest().headers.get("Range", ""), "bytes=5000-");
    Manager().Update();
    EXPECT_EQ(StatusOf("A"), Status::InstallerAvailable);
    EXPECT_TRUE(ReadFile(InstallerFile("A")) == release.installer);
}

// The install thread ends this run at once because the file does not match. A listener that is
// slow at state 8 still reads 8, so the hand-over is announced before the thread can move the
// state on to 5.
TEST_F(EndToEndTest, TheHandOverIsAnnouncedBeforeTheInstallThreadCanEndTheRun)
{
    // A file that is not the release ends its run at once.
    const Release release = InstallerRelease("A");
    Publish(release);
    PlaceConfirmedInstaller("A", "another program", Md5Of(release.installer));
    Refresh("A");
    ASSERT_TRUE(Manager().LaunchInstall("A", true));
    // A listener that takes its time at the hand-over still reads "install in progress".
    RecordStatuses(
        [this](const std::string& sku, ProductStatus status)
        {
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            // Waits up to a second for the state to leave 8 during the listener's call.
            while (status == Status::InstallInProgress && StatusOf(sku) == status &&
                   std::chrono::steady_clock::now() < giveUp)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            statuses.push_back("then " + std::to_string(StatusOf(sku)));
        });
    ASSERT_TRUE(TickUntil([this] { return statuses.size() == 4; }));
    EXPECT_EQ(statuses, (std::vector<std::string>{"A 8", "then 8", "A 5", "then 5"}));
}

// An installer deleted after the install request is never run; the next tick ends at 2 with a
// "does not exist" line.
TEST_F(EndToEndTest, InstallerGoneBeforeTheHandOverNeedsAnUpdate)
{
    Publish(InstallerRelease("A"));
    Refresh("A");
    ASSERT_TRUE(Manager().LaunchDownload("A", true));
    WaitForDownload("A");
    Tick();
    ASSERT_TRUE(Manager().LaunchInstall("A", true));
    fs::remove(InstallerFile("A"));
    RecordStatuses();
    Tick();
    EXPECT_EQ(statuses, (std::vector<std::string>{"A 2"}));
    EXPECT_TRUE(RecordedArguments(InstallerFile("A")).empty());

    const std::string output = FinishLog();
    EXPECT_EQ(CountOf(output, "Installer " + InstallerFile("A").string() +
                                  " of Product A (A) does not exist"),
              1u);
}

TEST_F(EndToEndTest, HandOverThatTheFullRingRefusesStaysAvailable)
{
    // The first installer keeps the install thread busy while 33 more are handed over; the ring
    // takes 32. The debug lines of 34 products would overflow the log's buffer.
    log.reset();
    log.emplace("update_manager=1");
    const std::string program = ReadFile(TestInstallerProgram());
    std::set<std::string> skus;
    for (int index = 0; index < 34; ++index)
    {
        // "P0" for indexes below 10, so the names sort in index order: 3 gives "P03", 12 gives
        // "P12", and P33 comes last.
        const std::string sku = (index < 10 ? "P0" : "P") + std::to_string(index);
        // P00's installer holds the install thread until its ".go" file exists.
        Publish(InstallerRelease(sku, index == 0 ? "hold 60000" : ""));
        PlaceConfirmedInstaller(sku, program);
        skus.insert(sku);
    }
    // Lets the first installer end before the install thread is released, also when the test
    // stops early.
    struct LetTheFirstEnd
    {
        fs::path go;
        // Writes the ".go" file even when an assertion ends the test early, so the held installer
        // can end.
        ~LetTheFirstEnd() { WriteFile(go, ""); }
    } letTheFirstEnd{InstallerFile("P00").string() + ".go"};
    Manager().SetProductList(skus);
    Manager().CreateData();
    // Running, so out of the ring, before the rest come: however slow the machine, the ring's
    // room then does not change while they are handed over.
    ASSERT_TRUE(Manager().LaunchInstall("P00", true));
    Manager().Update();
    // Waits until P00 has actually been run, so it has left the ring.
    ASSERT_TRUE(TickUntil([this] { return !RecordedArguments(InstallerFile("P00")).empty(); }));
    Manager().LaunchAll();
    // LaunchAll requested every remaining product; none has been handed over before this Update.
    ASSERT_EQ(StatusOf("P33"), Status::InstallerStart);
    Manager().Update();

    // The last one the ring takes; P33 is refused and goes back to being available.
    EXPECT_EQ(StatusOf("P32"), Status::InstallInProgress);
    EXPECT_EQ(StatusOf("P33"), Status::InstallerAvailable);
    // Lets P00 end before FinishLog destroys the manager.
    WriteFile(letTheFirstEnd.go, "");
    const std::string output = FinishLog();
    EXPECT_EQ(CountOf(output, "The install thread did not take the installer of Product P33 (P33); "
                              "it stays available"),
              1u);
    EXPECT_EQ(CountOf(output, "Product P33P33 switch from installer start to installer available"),
              1u);
}

} // namespace
