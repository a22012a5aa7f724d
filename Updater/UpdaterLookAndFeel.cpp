/*
 * Draws the updater's progress bar flat. The constructor sets a light-blue foreground, and
 * drawProgressBar paints the background, then the clamped filled width from the left, then any
 * text centred over both.
 */
#include "Updater/UpdaterLookAndFeel.h"

namespace Velmora::Updater
{

UpdaterLookAndFeel::UpdaterLookAndFeel()
{
    setColour(juce::ProgressBar::foregroundColourId, juce::Colours::lightblue);
}

void UpdaterLookAndFeel::drawProgressBar(juce::Graphics& g, juce::ProgressBar& bar, int width,
                                         int height, double progress,
                                         const juce::String& textToShow)
{
    const juce::Colour background = bar.findColour(juce::ProgressBar::backgroundColourId);
    const juce::Colour foreground = bar.findColour(juce::ProgressBar::foregroundColourId);
    g.fillAll(background);

    // Written so that NaN, which fails every comparison, counts as 0.
    const double filled = progress > 1.0 ? 1.0 : (progress >= 0.0 ? progress : 0.0);
    g.setColour(foreground);
    // The int cast truncates the width: with width 200, progress 0.37 fills 74 pixels and 0.999
    // fills 199.
    g.fillRect(0, 0, static_cast<int>(width * filled), height);

    if (textToShow.isNotEmpty())
    {
        // The text can lie across both the filled and the empty part, so it takes a colour that
        // contrasts with both.
        g.setColour(juce::Colour::contrasting(background, foreground));
        g.setFont(static_cast<float>(height) * 0.6f);
        g.drawText(textToShow, 0, 0, width, height, juce::Justification::centred, false);
    }
}

} // namespace Velmora::Updater
