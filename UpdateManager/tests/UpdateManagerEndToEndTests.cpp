// The whole update without a window: a loop that drives the manager as the window's timer
// does, against the loopback server, a temporary Downloads folder and a real installer program.

#include "TestSupport/TestInstaller.h"
#include "UpdateManager/tests/ManagerFixture.h"

#include <algorithm>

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

class EndToEndTest : public ManagerTest
{
public:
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
        Manager().Update();
        Manager().OnInstallFinished();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    // Ticks until done() holds; false after 30 seconds.
    bool TickUntil(const std::function<bool()>& done)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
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
        events.onChanged = [this, act](const std::string& sku)
        {
            const ProductStatus status = Manager().GetProduct(sku).installer.GetState();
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
    RouteOptions slow; // keeps the download running for a few ticks
    slow.fault = Fault::StallAfterHeaders;
    slow.stallFor = std::chrono::milliseconds(600);
    Publish(InstallerRelease("A"), slow);
    bool resetAtNine = false;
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
    ASSERT_EQ(events.Take(), (Events{"changed A", "list"}));
    ASSERT_TRUE(Manager().LaunchDownload("A", true));
    ASSERT_TRUE(TickUntil([this] { return HasStatus("A 9"); }));
    for (int tick = 0; tick < 3; ++tick)
        Tick();

    std::size_t progressCount = 0;
    const Events rest = WithoutProgress(events.Take(), progressCount);
    EXPECT_GT(progressCount, 0u);
    EXPECT_FALSE(events.outOfRangeProgress);
    // Verified (6, the window requests the install), handed over (8), installed (9, the
    // window resets), then the refresh after the install.
    EXPECT_EQ(rest, (Events{"done A 100", "changed A", "changed A", "changed A", "list"}));
    EXPECT_EQ(statuses, (std::vector<std::string>{"A 2", "A 6", "A 8", "A 9"}));
    EXPECT_TRUE(resetAtNine);
    EXPECT_EQ(RecordedArguments(InstallerFile("A")),
              (std::vector<std::string>{InstallerFile("A").string(), "/SILENT"}));
    EXPECT_FALSE(fs::exists(InstallerFile("A")));
    EXPECT_FALSE(fs::exists(ConfirmFile("A")));
    EXPECT_EQ(StatusOf("A"), Status::UpdateNeeded);

    const std::string output = FinishLog();
    const std::string path = InstallerFile("A").string();
    for (const std::string& line :
         {std::string("State for product Product AA switch from download in progress to "
                      "installer available"),
          std::string("Launch installer for Product A (A)"),
          std::string("State for product Product AA switch from installer start to install in "
                      "progress"),
          "Installation of Product A" + path + " complete with status install complete"})
        EXPECT_EQ(CountOf(output, line), 1u) << line;
}

} // namespace
