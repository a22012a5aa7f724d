#pragma once

#include "Common/Events.h"
#include "UpdateManager/ProductEvents.h"
#include "UpdateManager/UpdateManager.h"
#include "Updater/UpdaterPanel.h"

#include <chrono>
#include <cstdint>
#include <juce_gui_basics/juce_gui_basics.h>
#include <string>

namespace Velmora::Updater
{

// The updater's one window, and the driver of the update: it registers and refreshes the
// product, downloads its installer, runs it silently and asks for the product's relaunch,
// turning each status of the product into what the panel shows.
class UpdaterWindow : public juce::DocumentWindow,
                      public IEventListener<UpdateManager::ProductChangedEvent>,
                      public juce::Timer
{
public:
    // Hidden until Start. server: the resources server as host[:port].
    UpdaterWindow(const std::string& sku, const std::string& server);
    ~UpdaterWindow() override;

    // Queries the product and starts its download, then shows the window and starts the
    // timer. False, with the cause in one line in problem, when there is nothing to update
    // (no record, status unknown, unsupported or error) or the download is refused; the window
    // then stays hidden.
    bool Start(std::string& problem);

    void closeButtonPressed() override;
    void timerCallback() override;
    void OnEvent(const UpdateManager::ProductChangedEvent& event) override;

    void LaunchInstaller();
    void Quit();

    bool IsRelaunchRequested() const { return relaunchRequested; }
    // The update ended without installing ("Update failed."): the process ends with 1.
    bool HasUpdateFailed() const { return updateFailed; }
    // The last install failed ("Install failed.", or an install that the close waited for):
    // the product was not updated, and the process ends with 1.
    bool HasInstallFailed() const { return installFailed; }
    UpdaterPanel& GetPanel() { return panel; }
    UpdateManager::UpdateManager& GetManager() { return manager; }

private:
    static constexpr std::uint32_t MaxDownloadRestarts = 5;
    // How long "Update failed." stays on screen before the window quits.
    static constexpr std::chrono::milliseconds FailureShownFor{2000};

    UpdateManager::ProductEntry& Product();
    // The product's status as the window acts on it: "install in progress" while the install
    // thread holds the installer, whatever the installer's own status says meanwhile.
    UpdateManager::ProductStatus EffectiveStatus();
    // Why the product at this start status (or with its download refused, as at 11) is not
    // downloaded, in words.
    std::string WhyNotUpdatable(const UpdateManager::ProductData& release,
                                UpdateManager::ProductStatus status) const;
    void FailUpdate();
    void ShowInstallFailed();
    // Quits now, or once the failure has been shown long enough.
    void QuitWhenDue();

    UpdaterPanel panel;
    UpdateManager::UpdateManager manager;
    bool quitRequested = false;
    std::string productSku;
    bool relaunchRequested = false;
    bool installStarted = false;
    std::uint32_t downloadRetries = 0;

    bool updateFailed = false;
    bool installFailed = false;
    std::chrono::steady_clock::time_point quitDue;
    // The close button, "Quit", Ctrl+C or the window's own quit: from then on no install starts.
    bool closeRequested = false;
    // Closed while the install thread held the installer: its outcome is still to be taken back.
    bool installAwaited = false;
    // "Launch Installer" was accepted: the window stops staying on top at the next tick.
    bool leaveTopPending = false;
};

} // namespace Velmora::Updater
