#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace Velmora::Updater
{

// The program's look: the framework's V3 look with a flat light-blue progress bar.
class UpdaterLookAndFeel : public juce::LookAndFeel_V3
{
public:
    UpdaterLookAndFeel();
    ~UpdaterLookAndFeel() override = default;

    // A plain background with the filled fraction from the left and the text centred on top;
    // no border, no animation. A value outside 0 to 1 counts as the nearer end, an undefined
    // one as 0.
    void drawProgressBar(juce::Graphics& g, juce::ProgressBar& bar, int width, int height,
                         double progress, const juce::String& textToShow) override;
};

} // namespace Velmora::Updater
