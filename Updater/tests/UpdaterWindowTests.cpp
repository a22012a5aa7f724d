// The status window in this process, under the test display: what its panel shows, its
// buttons, its restarts and its quitting, against a resources server on 127.0.0.1.

#include "Platform/Platform.h"
#include "Updater/JUCEUpdaterApplication.h"
#include "Updater/UpdaterLookAndFeel.h"
#include "Updater/UpdaterWindow.h"
#include "Updater/tests/DisplayClient.h"
#include "Updater/tests/InstallerRelease.h"

#include <boost/filesystem/operations.hpp>
#include <thread>

namespace Velmora::Updater
{
namespace
{

namespace fs = boost::filesystem;

class UpdaterWindowTest : public UpdateManager::Testing::ManagerTest,
                          private juce::Label::Listener,
                          private juce::Timer
{
protected:
    UpdaterWindowTest()
    {
        log.reset(); // test failures go to standard output
        // As in the program: the framework then handles X errors itself, such as those of a
        // display without a window manager.
        juce::JUCEApplicationBase::createInstance = &juce_CreateApplication;
        // As the program does first; this also keeps the X library loaded for the process.
        std::string problem;
        Platform::DisplayConnection check;
        EXPECT_TRUE(Platform::OpenDisplay(check, problem)) << problem;
        juce::LookAndFeel::setDefaultLookAndFeel(&lookAndFeel);
    }

    ~UpdaterWindowTest() override
    {
        if (window)
            window->GetPanel().GetMessageLabel().removeListener(this);
        window.reset();
        juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
    }

    bool StartWindow(const std::string& sku)
    {
        window = std::make_unique<UpdaterWindow>(sku, "127.0.0.1:" + std::to_string(server.Port()));
        // The framework has connected to the display for the window, which it has not shown.
        display.RestartWatch();
        window->GetPanel().GetMessageLabel().addListener(this);
        startProblem.clear();
        return window->Start(startProblem);
    }

    // Runs the message loop until the window quits; onTick runs every 10 ms meanwhile.
    void RunUntilQuit(std::function<void()> tick = {})
    {
        onTick = std::move(tick);
        deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        startTimer(10);
        juce::MessageManager::getInstance()->runDispatchLoop();
        stopTimer();
        ASSERT_FALSE(timedOut) << "the window did not quit";
    }

    // As RunUntilQuit, but the window's ticks come from the test: each 10 ms, once before(),
    // when given, returns true. Nothing of the window then runs between the test's looks.
    void RunTickingByHand(std::function<bool()> before = {})
    {
        window->stopTimer();
        RunUntilQuit(
            [this, before = std::move(before)]
            {
                if (!before || before())
                    window->timerCallback();
            });
    }

    UpdateManager::ProductStatus RawStatus(const std::string& sku)
    {
        return window->GetManager().GetProduct(sku).installer.GetState();
    }

    std::string Message() const
    {
        return window->GetPanel().GetMessageLabel().getText().toStdString();
    }

    std::size_t RequestsFor(const std::string& path) const
    {
        std::size_t count = 0;
        for (const auto& request : server.Requests())
            count += request.uri == path ? 1 : 0;
        return count;
    }

    Testing::DisplayClient display; // before the framework opens the display
    juce::ScopedJuceInitialiser_GUI framework;
    UpdaterLookAndFeel lookAndFeel;
    std::unique_ptr<UpdaterWindow> window;
    std::string startProblem;
    std::vector<std::string> shown; // each message the label announced, in order

private:
    void labelTextChanged(juce::Label* label) override
    {
        shown.push_back(label->getText().toStdString());
    }

    void timerCallback() override
    {
        if (std::chrono::steady_clock::now() > deadline)
        {
            timedOut = true;
            juce::JUCEApplicationBase::quit();
        }
        else if (onTick)
            onTick();
    }

    std::function<void()> onTick;
    std::chrono::steady_clock::time_point deadline;
    bool timedOut = false;
};

TEST_F(UpdaterWindowTest, FailedSilentInstallOffersTheButtonsAndRunsTheInstallerInteractively)
{
    Publish(Testing::InstallerRelease(*this, "A", "exit 3"));
    ASSERT_TRUE(StartWindow("A"));
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->isAlwaysOnTop());
    EXPECT_EQ(Message(), "Downloading latest version...");

    bool offered = false;
    bool launched = false;
    UpdaterPanel& panel = window->GetPanel();
    RunUntilQuit(
        [&]
        {
            if (launched || !panel.GetLaunchInstallerButton().isVisible())
                return;
            offered = true;
            EXPECT_EQ(Message(), "Install failed.");
            EXPECT_FALSE(panel.GetProgressBar().isVisible());
            EXPECT_TRUE(panel.GetQuitButton().isVisible());
            EXPECT_EQ(Velmora::Testing::RecordedArguments(InstallerFile("A")),
                      (std::vector<std::string>{InstallerFile("A").string(), "/SILENT"}));
            Velmora::Testing::WriteFile(InstallerFile("A").string() + ".control", "exit 0");
            panel.buttonClicked(&panel.GetLaunchInstallerButton());
            launched = true;
            // One run at a time.
            EXPECT_FALSE(panel.GetLaunchInstallerButton().isEnabled());
            EXPECT_FALSE(panel.GetQuitButton().isEnabled());
        });
    EXPECT_TRUE(offered);
    EXPECT_FALSE(window->isAlwaysOnTop()); // no longer in front of the interactive installer
    EXPECT_EQ(Velmora::Testing::RecordedArguments(InstallerFile("A")),
              std::vector<std::string>{InstallerFile("A").string()});
    EXPECT_TRUE(window->IsRelaunchRequested());
    EXPECT_FALSE(window->HasUpdateFailed());
    EXPECT_FALSE(window->HasInstallFailed()); // the second run made up for the first
    EXPECT_FALSE(fs::exists(InstallerFile("A")));
}

// After "Install failed." the product was not updated: "Quit" and the close button end the
// run as a failure, and the installer stays for another try.
class QuitAfterAFailedInstallTest : public UpdaterWindowTest,
                                    public testing::WithParamInterface<bool>
{
};

TEST_P(QuitAfterAFailedInstallTest, EndsAsAFailure)
{
    const bool closeButton = GetParam();
    Publish(Testing::InstallerRelease(*this, "A", "exit 3"));
    ASSERT_TRUE(StartWindow("A"));
    UpdaterPanel& panel = window->GetPanel();
    bool quit = false;
    RunUntilQuit(
        [&]
        {
            if (quit || !panel.GetQuitButton().isVisible())
                return;
            quit = true;
            if (closeButton)
                window->closeButtonPressed();
            else
                panel.buttonClicked(&panel.GetQuitButton());
        });
    ASSERT_TRUE(quit);
    EXPECT_EQ(Message(), "Install failed.");
    EXPECT_TRUE(window->HasInstallFailed());
    EXPECT_FALSE(window->IsRelaunchRequested());
    EXPECT_TRUE(fs::exists(InstallerFile("A")));
}

INSTANTIATE_TEST_SUITE_P(Buttons, QuitAfterAFailedInstallTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& named)
                         { return named.param ? "CloseButton" : "QuitButton"; });

TEST_F(UpdaterWindowTest, SixthPausedDownloadFailsTheUpdate)
{
    Velmora::Testing::RouteOptions cut;
    cut.fault = Velmora::Testing::Fault::CutBody;
    cut.cutAfter = 1000;
    Publish(Testing::InstallerRelease(*this, "A"), cut);
    ASSERT_TRUE(StartWindow("A"));
    RunUntilQuit();
    EXPECT_EQ(RequestsFor(InstallerRoute("A")), 6u); // the first download and five restarts
    EXPECT_EQ(Message(), "Update failed.");
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back(), "Update failed."); // announced, and so drawn, before the quit
    EXPECT_TRUE(window->HasUpdateFailed());
    EXPECT_FALSE(window->IsRelaunchRequested());
}

TEST_F(UpdaterWindowTest, DownloadErrorShowsUpdateFailedBeforeQuitting)
{
    UpdateManager::Testing::ManagerTest::Release release = Testing::InstallerRelease(*this, "A");
    release.checksum = std::string(32, '0');
    Publish(release);
    ASSERT_TRUE(StartWindow("A"));
    // The text stays on the shown window while the loop still runs, rather than going with
    // the quit in the same tick.
    bool seenOnScreen = false;
    RunUntilQuit([&] { seenOnScreen |= window->isShowing() && Message() == "Update failed."; });
    EXPECT_TRUE(seenOnScreen);
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back(), "Update failed.");
    EXPECT_TRUE(window->HasUpdateFailed());
    EXPECT_FALSE(fs::exists(InstallerFile("A").string() + ".argv")); // never installed
}

// The install that a close waits for still decides the outcome, without a relaunch: a
// success removes the installer and its ".confirm" file as usual, a failure keeps them and
// ends the run as a failure.
struct InstallOutcome
{
    const char* control;
    bool succeeds;
};

void PrintTo(const InstallOutcome& outcome, std::ostream* out)
{
    *out << '"' << outcome.control << '"';
}

class CloseDuringAnInstallTest : public UpdaterWindowTest,
                                 public testing::WithParamInterface<InstallOutcome>
{
};

TEST_P(CloseDuringAnInstallTest, WaitsForTheInstallerAndKeepsItsOutcome)
{
    const InstallOutcome outcome = GetParam();
    Publish(Testing::InstallerRelease(*this, "A", outcome.control));
    ASSERT_TRUE(StartWindow("A"));
    bool closed = false;
    RunUntilQuit(
        [&]
        {
            if (closed || !fs::exists(InstallerFile("A").string() + ".argv"))
                return;
            window->closeButtonPressed(); // the installer is running now
            closed = true;
        });
    ASSERT_TRUE(closed);
    EXPECT_TRUE(Velmora::Testing::TestInstallerFinished(InstallerFile("A")));
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(Message(), "Install in progress...");
    EXPECT_FALSE(window->IsRelaunchRequested());
    EXPECT_EQ(window->HasInstallFailed(), !outcome.succeeds);
    EXPECT_EQ(fs::exists(InstallerFile("A")), !outcome.succeeds);
    EXPECT_EQ(fs::exists(ConfirmFile("A")), !outcome.succeeds);
}

INSTANTIATE_TEST_SUITE_P(Installers, CloseDuringAnInstallTest,
                         testing::Values(InstallOutcome{"sleep 1000", true},
                                         InstallOutcome{"sleep 1000 exit 3", false}),
                         [](const testing::TestParamInfo<InstallOutcome>& named)
                         { return named.param.succeeds ? "Succeeding" : "Failing"; });

// Shown once, already in front: a window that the framework made again after showing it would
// flash on screen without staying on top.
TEST_F(UpdaterWindowTest, StartShowsOneWindowThatStaysOnTop)
{
    Publish(Testing::InstallerRelease(*this, "A"));
    ASSERT_TRUE(StartWindow("A"));
    RunUntilQuit();
    const auto shownWindow = reinterpret_cast<std::uintptr_t>(window->getWindowHandle());
    EXPECT_EQ(display.MappedWindowsOfClient(shownWindow), std::vector<std::uint64_t>{shownWindow});
    const std::vector<std::string> state = display.WindowState(shownWindow);
    EXPECT_NE(std::find(state.begin(), state.end(), "_NET_WM_STATE_ABOVE"), state.end())
        << testing::PrintToString(state);
    EXPECT_TRUE(window->IsRelaunchRequested());
}

// A close that the window manager sends while "Launch Installer" waits for its query is read
// once the query has returned: no install starts, and the run ends as the failure it was. The
// click comes from the pointer, or, as Return gives it, from a posted message with a tick posted
// right behind it, which must not hand the installer over before the close is read.
class CloseSentWhileLaunchInstallerWaitsTest : public UpdaterWindowTest,
                                               public testing::WithParamInterface<bool>
{
};

TEST_P(CloseSentWhileLaunchInstallerWaitsTest, StartsNoInstall)
{
    const bool postedClick = GetParam();
    UpdateManager::Testing::ManagerTest::Release release =
        Testing::InstallerRelease(*this, "A", "exit 3");
    Publish(release);
    ASSERT_TRUE(StartWindow("A"));
    UpdaterPanel& panel = window->GetPanel();
    std::thread user; // clicks and closes as the user does, while the window's thread waits
    // Whether the window may tick now.
    const auto clickAndClose = [&]
    {
        if (user.joinable() || !panel.GetLaunchInstallerButton().isVisible())
            return true;
        Testing::SlowQueryBeforeASucceedingRun(*this, release);
        const std::size_t asked = server.RequestCount();
        const juce::Point<int> button =
            panel.GetLaunchInstallerButton().getBoundsInParent().getCentre();
        const auto nativeWindow = reinterpret_cast<std::uintptr_t>(window->getWindowHandle());
        user = std::thread(
            [this, button, nativeWindow, asked, postedClick]
            {
                if (!postedClick)
                    display.Click(nativeWindow, button.x, button.y);
                // Closed in any case: a click that went astray fails the test, not hangs it.
                server.WaitForRequests(asked + 1, std::chrono::seconds(10));
                display.RequestClose(nativeWindow);
            });
        if (!postedClick)
            return true;
        panel.GetLaunchInstallerButton().triggerClick();
        juce::MessageManager::callAsync([this] { window->timerCallback(); });
        return false;
    };
    if (postedClick)
        RunTickingByHand(clickAndClose);
    else
        RunUntilQuit([&] { clickAndClose(); });
    ASSERT_TRUE(user.joinable());
    user.join();
    EXPECT_EQ(RequestsFor(UpdateManager::Testing::ApiPath("A")), 3u); // the click's query came
    EXPECT_EQ(Velmora::Testing::RecordedArguments(InstallerFile("A")),
              (std::vector<std::string>{InstallerFile("A").string(), "/SILENT"}));
    EXPECT_TRUE(window->HasInstallFailed());
    EXPECT_FALSE(window->IsRelaunchRequested());
    window.reset();
    EXPECT_EQ(Velmora::Testing::RecordedArguments(InstallerFile("A")).size(), 2u);
    EXPECT_TRUE(fs::exists(ConfirmFile("A")));
}

INSTANTIATE_TEST_SUITE_P(Clicks, CloseSentWhileLaunchInstallerWaitsTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& named)
                         { return named.param ? "PostedWithATickBehind" : "Pointer"; });

// Once a close is asked for no install starts, also one that was requested already and that
// a tick queued before the close would hand over: after the download, and after "Launch
// Installer". Nothing ran, so the files stay; only a run whose install had failed ends as a
// failure.
struct CloseBeforeTheStartCase
{
    const char* name;
    bool afterAFailedInstall; // else as the download completes
};

void PrintTo(const CloseBeforeTheStartCase& c, std::ostream* out)
{
    *out << c.name;
}

class CloseBeforeTheInstallStartsTest : public UpdaterWindowTest,
                                        public testing::WithParamInterface<CloseBeforeTheStartCase>
{
};

TEST_P(CloseBeforeTheInstallStartsTest, StartsNone)
{
    const CloseBeforeTheStartCase c = GetParam();
    Publish(Testing::InstallerRelease(*this, "A", c.afterAFailedInstall ? "exit 3" : ""));
    ASSERT_TRUE(StartWindow("A"));
    UpdaterPanel& panel = window->GetPanel();
    bool closed = false;
    RunTickingByHand(
        [&]
        {
            if (closed)
                return true;
            if (c.afterAFailedInstall)
            {
                if (!panel.GetLaunchInstallerButton().isVisible())
                    return true;
                panel.buttonClicked(&panel.GetLaunchInstallerButton());
            }
            if (RawStatus("A") != UpdateManager::ProductStatusCode::InstallerStart)
                return true;
            window->closeButtonPressed();
            closed = true;
            return true; // a tick that was queued before the close
        });
    ASSERT_TRUE(closed);
    EXPECT_EQ(window->HasInstallFailed(), c.afterAFailedInstall);
    EXPECT_FALSE(window->HasUpdateFailed());
    EXPECT_FALSE(window->IsRelaunchRequested());
    window.reset(); // nothing may start as the manager goes either
    const std::vector<std::string> silentRun{InstallerFile("A").string(), "/SILENT"};
    EXPECT_EQ(Velmora::Testing::RecordedArguments(InstallerFile("A")),
              c.afterAFailedInstall ? silentRun : std::vector<std::string>{});
    EXPECT_TRUE(fs::exists(InstallerFile("A")));
    EXPECT_TRUE(fs::exists(ConfirmFile("A")));
}

INSTANTIATE_TEST_SUITE_P(Paths, CloseBeforeTheInstallStartsTest,
                         testing::Values(CloseBeforeTheStartCase{"AfterTheDownload", false},
                                         CloseBeforeTheStartCase{"AfterLaunchInstaller", true}),
                         [](const testing::TestParamInfo<CloseBeforeTheStartCase>& named)
                         { return named.param.name; });

// The install thread writes the outcome into the installer's status as the installer ends;
// until the manager has taken the installer back, an event (whatever its order among the
// manager's) still shows the install as running, and only the outcome taken back counts.
class InstallerWithTheInstallThreadTest : public UpdaterWindowTest,
                                          public testing::WithParamInterface<InstallOutcome>
{
};

TEST_P(InstallerWithTheInstallThreadTest, RunsUntilTakenBack)
{
    const InstallOutcome outcome = GetParam();
    Publish(Testing::InstallerRelease(*this, "A", outcome.control));
    ASSERT_TRUE(StartWindow("A"));
    UpdateManager::UpdateManager& windowManager = window->GetManager();
    UpdaterPanel& panel = window->GetPanel();
    bool seenEnded = false;
    RunTickingByHand(
        [&]
        {
            if (seenEnded || !windowManager.IsInstallRunning("A"))
            {
                if (panel.GetQuitButton().isVisible())
                    panel.buttonClicked(&panel.GetQuitButton());
                return true;
            }
            // No tick, so no take-back, until the install thread has written the outcome.
            if (RawStatus("A") == UpdateManager::ProductStatusCode::InstallInProgress)
                return false;
            seenEnded = true;
            windowManager.UpdateManager::EventSource<UpdateManager::ProductChangedEvent>::Fire(
                UpdateManager::ProductChangedEvent("A"));
            EXPECT_EQ(Message(), "Install in progress...");
            EXPECT_FALSE(panel.GetQuitButton().isVisible());
            EXPECT_FALSE(window->IsRelaunchRequested());
            EXPECT_TRUE(fs::exists(InstallerFile("A")));
            return true;
        });
    ASSERT_TRUE(seenEnded);
    EXPECT_EQ(window->IsRelaunchRequested(), outcome.succeeds);
    EXPECT_EQ(window->HasInstallFailed(), !outcome.succeeds);
    EXPECT_EQ(Message(), outcome.succeeds ? "Install in progress..." : "Install failed.");
    EXPECT_EQ(fs::exists(InstallerFile("A")), !outcome.succeeds);
    EXPECT_EQ(fs::exists(ConfirmFile("A")), !outcome.succeeds);
}

INSTANTIATE_TEST_SUITE_P(Installers, InstallerWithTheInstallThreadTest,
                         testing::Values(InstallOutcome{"exit 0", true},
                                         InstallOutcome{"exit 3", false}),
                         [](const testing::TestParamInfo<InstallOutcome>& named)
                         { return named.param.succeeds ? "Succeeding" : "Failing"; });

// The install thread refuses a file that is no longer the one verified (here changed after the
// download, before the hand-over): that is an install that failed, not an update, so the window
// offers its buttons and stays; the file goes with its ".confirm" file, so it is not offered
// again and the next download starts from zero.
TEST_F(UpdaterWindowTest, InstallerRefusedByTheInstallThreadShowsInstallFailed)
{
    Publish(Testing::InstallerRelease(*this, "A"));
    ASSERT_TRUE(StartWindow("A"));
    UpdaterPanel& panel = window->GetPanel();
    bool changed = false;
    bool offered = false;
    RunTickingByHand(
        [&]
        {
            if (!changed && RawStatus("A") == UpdateManager::ProductStatusCode::InstallerStart)
            {
                // Of the same size, so only the digest tells.
                std::string bytes = Velmora::Testing::ReadFile(InstallerFile("A"));
                bytes[bytes.size() / 2] ^= 1;
                Velmora::Testing::WriteFile(InstallerFile("A"), bytes);
                changed = true;
            }
            else if (!offered && panel.GetQuitButton().isVisible())
            {
                offered = true;
                // The ticks after the refusal have run meanwhile.
                EXPECT_EQ(Message(), "Install failed.");
                panel.buttonClicked(&panel.GetQuitButton());
            }
            return true;
        });
    ASSERT_TRUE(changed);
    ASSERT_TRUE(offered);
    EXPECT_EQ(Message(), "Install failed.");
    EXPECT_TRUE(window->HasInstallFailed());
    EXPECT_FALSE(window->HasUpdateFailed());
    EXPECT_TRUE(Velmora::Testing::RecordedArguments(InstallerFile("A")).empty()); // never ran
    EXPECT_FALSE(fs::exists(InstallerFile("A")));
    EXPECT_FALSE(fs::exists(ConfirmFile("A")));
}

TEST_F(UpdaterWindowTest, StartRefusesWhatCannotBeUpdated)
{
    UpdateManager::Testing::ManagerTest::Release unsupported =
        Testing::InstallerRelease(*this, "OS");
    unsupported.platformMin = "7.0";
    Publish(unsupported);
    for (const char* sku : {"UNKNOWN", "OS"})
    {
        SCOPED_TRACE(sku);
        window.reset();
        EXPECT_FALSE(StartWindow(sku));
        EXPECT_FALSE(window->isVisible());
    }
}

} // namespace
} // namespace Velmora::Updater
