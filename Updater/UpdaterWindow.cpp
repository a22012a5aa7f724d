#include "Updater/UpdaterWindow.h"

#include "Platform/Platform.h"

#include <boost/filesystem/operations.hpp>
#include <iostream>
#include <stdexcept>

namespace Velmora::Updater
{
namespace Status = UpdateManager::ProductStatusCode;

UpdaterWindow::UpdaterWindow(const std::string& sku, const std::string& server)
    : juce::DocumentWindow("Auto Update", juce::Colours::lightgrey,
                           juce::DocumentWindow::closeButton, true),
      panel(
          "main", [this] { LaunchInstaller(); }, [this] { Quit(); }),
      manager("", server), productSku(sku)
{
}

UpdaterWindow::~UpdaterWindow()
{
    // Off the screen before the manager ends its download and install threads.
    removeFromDesktop();
    stopTimer();
    manager.RemoveListener(static_cast<IEventListener<UpdateManager::ProductChangedEvent>*>(this));
    // The panel is a member: it must not outlive its place as the content.
    clearContentComponent();
}

UpdateManager::ProductEntry& UpdaterWindow::Product()
{
    return manager.GetProductByIndex(0);
}

UpdateManager::ProductStatus UpdaterWindow::EffectiveStatus()
{
    return manager.IsInstallRunning(productSku) ? Status::InstallInProgress
                                                : Product().installer.GetState();
}

std::string UpdaterWindow::WhyNotUpdatable(const UpdateManager::ProductData& release,
                                           UpdateManager::ProductStatus status) const
{
    if (status == Status::OsNotSupported)
    {
        const std::string& lowest = release.platformMinVersion;
        const std::string& highest = release.platformMaxVersion;
        const std::string range = highest.empty()  ? lowest + " and later"
                                  : lowest.empty() ? "up to " + highest
                                                   : lowest + " to " + highest;
        return "release " + release.latestVersion + " is for Windows " + range +
               "; this Windows is " + Platform::WindowsVersionText();
    }
    if (status == Status::Unknown)
    {
        const std::string problem = manager.QueryProblem(productSku);
        if (!problem.empty())
            return problem;
        return "its version \"" + release.latestVersion + "\" is no version number";
    }
    // Status 11 at the start, or a refused download: the installer has no file to go to.
    std::string why;
    const boost::filesystem::path path =
        UpdateManager::UpdateManager::InstallerPathForUrl(release.url, &why);
    if (!path.empty())
    {
        boost::system::error_code error;
        why = boost::filesystem::is_directory(path, error)
                  ? "the installer path \"" + path.string() + "\" is a folder"
                  : "the update manager refused it (UPDATER_LOG=update_manager=3 says why)";
    }
    return "its download cannot start: " + why;
}

bool UpdaterWindow::Start(std::string& problem)
{
    panel.setBounds(0, 0, 300, 100);
    downloadRetries = 0;
    manager.SetProductList({productSku});
    manager.RefreshProduct(productSku);
    manager.AddListener(static_cast<IEventListener<UpdateManager::ProductChangedEvent>*>(this));
    const std::string noRelease = "No usable release of \"" + productSku + "\": ";
    try
    {
        UpdateManager::ProductEntry& product = manager.GetProduct(productSku);
        const UpdateManager::ProductStatus status = product.installer.GetState();
        if (status == Status::Unknown || status == Status::OsNotSupported ||
            status == Status::Error)
        {
            problem = noRelease + WhyNotUpdatable(product.data, status);
            return false;
        }
        if (!manager.LaunchDownload(productSku, true))
        {
            problem = noRelease + WhyNotUpdatable(product.data, Status::Error);
            return false;
        }
    }
    catch (const std::out_of_range&)
    {
        problem = noRelease + "the update manager keeps no record of it";
        return false;
    }
    panel.SetMessage("Downloading latest version...");

    // The framework makes the native window again for each of these two changes: both come
    // before the window is shown, so that only the final window appears, already on top.
    setAlwaysOnTop(true);
    setUsingNativeTitleBar(true);
    centreWithSize(panel.getWidth(), panel.getHeight());
    setVisible(true);
    setContentNonOwned(&panel, true);
    toFront(true);
    startTimer(50);
    return true;
}

void UpdaterWindow::timerCallback()
{
    if (closeRequested)
    {
        // Nothing starts any more: only an installer that the install thread holds is waited
        // for, with the window responsive, and taken back so that its outcome decides the end.
        manager.OnInstallFinished();
        if (!manager.IsInstallRunning(productSku))
            juce::JUCEApplicationBase::quit();
        return;
    }
    if (leaveTopPending)
    {
        leaveTopPending = false;
        setAlwaysOnTop(false);
    }
    // Once the update has ended the manager is left alone.
    if (!quitRequested)
    {
        manager.Update();
        manager.OnInstallFinished();
    }
    if (!quitRequested && !closeRequested)
    {
        UpdateManager::ProductEntry& product = Product();
        switch (EffectiveStatus())
        {
        case Status::DownloadInProgress:
            panel.SetProgress(product.downloader->GetProgress());
            break;
        case Status::InstallInProgress:
            if (const double progress = product.installer.GetProgress(); progress >= 0.0)
                panel.SetProgress(progress);
            break;
        case Status::DownloadError:
        case Status::Error:
            if (installStarted)
                ShowInstallFailed();
            else
                FailUpdate();
            break;
        default:
            break;
        }
    }
    if (quitRequested)
        QuitWhenDue();
}

void UpdaterWindow::OnEvent(const UpdateManager::ProductChangedEvent&)
{
    if (closeRequested)
    {
        // Closed during the install: no relaunch, but its outcome still decides what stays
        // in Downloads and the exit code.
        if (installAwaited && !manager.IsInstallRunning(productSku))
        {
            installAwaited = false;
            installFailed = Product().installer.GetState() != Status::InstallComplete;
            if (!installFailed)
                manager.ResetDownload(productSku);
        }
        return;
    }
    if (quitRequested)
        return;
    UpdateManager::ProductEntry& product = Product();
    const UpdateManager::ProductStatus status = EffectiveStatus();
    switch (status)
    {
    case Status::UpdateNeeded:
        // Nothing brings the product back to a download: an installer that went missing.
        if (!manager.IsDownloading(productSku))
        {
            FailUpdate();
            break;
        }
        [[fallthrough]];
    case Status::DownloadInProgress:
        downloadRetries = 0;
        panel.SetMessage("Downloading latest version...");
        panel.SetProgress(product.downloader->GetProgress());
        break;
    case Status::DownloadPaused:
        if (downloadRetries++ < MaxDownloadRestarts)
        {
            manager.LaunchDownload(productSku, false);
            juce::Thread::sleep(200);
        }
        else
            FailUpdate();
        break;
    case Status::DownloadError:
    case Status::Error:
        panel.SetProgress(0.0);
        if (installStarted)
            ShowInstallFailed();
        else
            FailUpdate();
        break;
    case Status::InstallerAvailable:
        if (installStarted)
            break;
        installStarted = true;
        manager.LaunchInstall(productSku, true);
        panel.SetMessage("Install in progress...");
        panel.SetProgress(-1.0);
        break;
    case Status::InstallInProgress:
        panel.SetMessage("Install in progress...");
        if (const double progress = product.installer.GetProgress(); progress >= 0.0)
            panel.SetProgress(progress);
        break;
    case Status::InstallComplete:
        manager.ResetDownload(productSku);
        installFailed = false;
        relaunchRequested = true;
        quitRequested = true;
        quitDue = std::chrono::steady_clock::now();
        closeButtonPressed();
        break;
    default:
        std::cout << "Update status not handled: " << status << std::flush;
        break;
    }
}

void UpdaterWindow::FailUpdate()
{
    panel.SetProgress(0.0);
    panel.SetMessage("Update failed.");
    updateFailed = true;
    if (!quitRequested)
    {
        quitRequested = true;
        quitDue = std::chrono::steady_clock::now() + FailureShownFor;
    }
}

void UpdaterWindow::ShowInstallFailed()
{
    installFailed = true;
    panel.SetMessage("Install failed.");
    panel.ShowButtons(true);
    panel.GetLaunchInstallerButton().setEnabled(true);
    panel.GetQuitButton().setEnabled(true);
}

void UpdaterWindow::QuitWhenDue()
{
    if (std::chrono::steady_clock::now() >= quitDue)
        closeButtonPressed();
}

void UpdaterWindow::LaunchInstaller()
{
    manager.RefreshProduct(productSku);
    if (!manager.LaunchInstall(productSku, false))
        return;
    // One run at a time: the buttons come back with the next failure.
    panel.GetLaunchInstallerButton().setEnabled(false);
    panel.GetQuitButton().setEnabled(false);
    // Not now: the framework makes the native window again for this, and a close that the
    // window manager sent while the query ran, not yet read, would go with the old window.
    // The next tick comes after the window's pending input has been read.
    leaveTopPending = true;
}

void UpdaterWindow::Quit()
{
    closeButtonPressed();
}

void UpdaterWindow::closeButtonPressed()
{
    closeRequested = true;
    // The process could not end before the installer does anyway: the window stays and says
    // so until the installer has been taken back.
    if (manager.IsInstallRunning(productSku))
    {
        installAwaited = true;
        panel.SetMessage("Install in progress...");
        return;
    }
    juce::JUCEApplicationBase::quit();
}

} // namespace Velmora::Updater
