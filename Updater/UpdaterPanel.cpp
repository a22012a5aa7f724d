/*
 * Builds and lays out the status panel: a centred message label over a progress bar that reads the
 * panel's progress field, and two buttons that start hidden until ShowButtons swaps them in for
 * the bar. Button clicks go to the two callbacks given at construction.
 */
#include "Updater/UpdaterPanel.h"

#include <algorithm>

namespace Velmora::Updater
{

UpdaterPanel::UpdaterPanel(const juce::String& name, std::function<void()> launchInstaller,
                           std::function<void()> quit)
    : juce::Component(name), messageLabel("message"), progressBar(progress),
      launchInstallerButton("Launch Installer"), quitButton("Quit"),
      onLaunchInstaller(std::move(launchInstaller)), onQuit(std::move(quit))
{
    messageLabel.setJustificationType(juce::Justification::centred);
    launchInstallerButton.addListener(this);
    quitButton.addListener(this);
    addAndMakeVisible(messageLabel);
    addAndMakeVisible(progressBar);
    // addChildComponent adds the buttons hidden, so they appear only through ShowButtons(true).
    addChildComponent(launchInstallerButton);
    addChildComponent(quitButton);
}

void UpdaterPanel::SetMessage(const std::string& text)
{
    messageLabel.setText(juce::String(text), juce::sendNotificationAsync);
}

void UpdaterPanel::SetProgress(double value)
{
    progress = value;
}

void UpdaterPanel::ShowButtons(bool show)
{
    progressBar.setVisible(!show);
    launchInstallerButton.setVisible(show);
    quitButton.setVisible(show);
}

void UpdaterPanel::resized()
{
    const int w = getWidth();
    const int h = getHeight();
    // For a 300 by 100 panel: the label is 300 by 50 at the top, band is 75, the bar is 280 by 30
    // at y 45, and the 110 by 24 buttons sit at y 51, centred on x 75 and 225.
    const int half = h / 2;
    const int barHeight = std::min(half, 30);
    const int band = (3 * h) / 4; // the bottom of the bar and the buttons
    messageLabel.setBounds(0, 0, w, half);
    progressBar.setBounds(10, band - barHeight, w - 20, barHeight);
    launchInstallerButton.setBounds(w / 4 - 55, band - 24, 110, 24);
    quitButton.setBounds((3 * w) / 4 - 55, band - 24, 110, 24);
}

void UpdaterPanel::buttonClicked(juce::Button* button)
{
    // A button whose callback is empty does nothing.
    if (button == &launchInstallerButton && onLaunchInstaller)
        onLaunchInstaller();
    else if (button == &quitButton && onQuit)
        onQuit();
}

} // namespace Velmora::Updater
