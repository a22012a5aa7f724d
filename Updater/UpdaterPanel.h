#pragma once

#include <functional>
#include <juce_gui_basics/juce_gui_basics.h>
#include <string>

namespace Velmora::Updater
{

// The status window's content: a message line over a progress bar, and the "Launch Installer"
// and "Quit" buttons that take the bar's place when a silent install has failed.
class UpdaterPanel : public juce::Component, public juce::Button::Listener
{
public:
    UpdaterPanel(const juce::String& name, std::function<void()> onLaunchInstaller,
                 std::function<void()> onQuit);
    ~UpdaterPanel() override = default;

    void SetMessage(const std::string& text);
    // A fraction from 0 to 1; a negative value shows an empty bar without text.
    void SetProgress(double value);
    // true: the buttons instead of the bar; false: the bar instead of the buttons.
    void ShowButtons(bool show);

    void resized() override;
    void buttonClicked(juce::Button* button) override;

    // What the panel shows, for tests and diagnostics.
    const juce::Label& GetMessageLabel() const { return messageLabel; }
    juce::Label& GetMessageLabel() { return messageLabel; }
    const juce::ProgressBar& GetProgressBar() const { return progressBar; }
    juce::TextButton& GetLaunchInstallerButton() { return launchInstallerButton; }
    juce::TextButton& GetQuitButton() { return quitButton; }
    double GetProgress() const { return progress; }

private:
    double progress = 0.0; // read by the bar on its own timer
    juce::Label messageLabel;
    juce::ProgressBar progressBar;
    juce::TextButton launchInstallerButton;
    juce::TextButton quitButton;
    std::function<void()> onLaunchInstaller;
    std::function<void()> onQuit;
};

} // namespace Velmora::Updater
