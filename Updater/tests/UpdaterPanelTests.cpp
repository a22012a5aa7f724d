/*
 * Tests UpdaterPanel: how it lays out its four children for each size, its starting state, and the
 * buttons taking the bar's place. They also check that each button runs only its own action and
 * that a new bar is drawn empty with "0%". The fixture's GUI initialiser lives for the whole of
 * each test, so every panel is built inside it.
 */
#include "Updater/UpdaterLookAndFeel.h"
#include "Updater/UpdaterPanel.h"

#include <gtest/gtest.h>

namespace Velmora::Updater
{
namespace
{

class UpdaterPanelTest : public testing::Test
{
protected:
    juce::ScopedJuceInitialiser_GUI framework;
};

TEST_F(UpdaterPanelTest, LaysOutItsChildrenForEachSize)
{
    struct Case
    {
        int width, height;
        juce::Rectangle<int> label, bar, launch, quit;
    };
    // The label takes the top half, rounded down: 50 at both 100 and 101. The bar is as wide as
    // the panel less 20. The buttons are always 110 by 24; at 401 by 7 they start above the
    // panel's top edge, at -19.
    const Case cases[] = {
        {300, 100, {0, 0, 300, 50}, {10, 45, 280, 30}, {20, 51, 110, 24}, {170, 51, 110, 24}},
        {300, 40, {0, 0, 300, 20}, {10, 10, 280, 20}, {20, 6, 110, 24}, {170, 6, 110, 24}},
        {300, 101, {0, 0, 300, 50}, {10, 45, 280, 30}, {20, 51, 110, 24}, {170, 51, 110, 24}},
        {401, 7, {0, 0, 401, 3}, {10, 2, 381, 3}, {45, -19, 110, 24}, {245, -19, 110, 24}},
    };
    // One panel is resized through every case, so each layout must follow from setBounds alone,
    // whatever size came before.
    UpdaterPanel panel("main", nullptr, nullptr);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.width << " by " << c.height);
        panel.setBounds(0, 0, c.width, c.height);
        EXPECT_EQ(panel.GetMessageLabel().getBounds(), c.label);
        EXPECT_EQ(panel.GetProgressBar().getBounds(), c.bar);
        EXPECT_EQ(panel.GetLaunchInstallerButton().getBounds(), c.launch);
        EXPECT_EQ(panel.GetQuitButton().getBounds(), c.quit);
    }
}

TEST_F(UpdaterPanelTest, StartsWithTheBarAndHiddenButtons)
{
    UpdaterPanel panel("main", nullptr, nullptr);
    EXPECT_EQ(panel.getName(), "main");
    EXPECT_EQ(panel.GetMessageLabel().getName(), "message");
    EXPECT_TRUE(panel.GetMessageLabel().getText().isEmpty());
    EXPECT_EQ(panel.GetMessageLabel().getJustificationType(), juce::Justification::centred);
    EXPECT_EQ(panel.GetProgress(), 0.0);
    EXPECT_TRUE(panel.GetProgressBar().isVisible());
    EXPECT_FALSE(panel.GetLaunchInstallerButton().isVisible());
    EXPECT_FALSE(panel.GetQuitButton().isVisible());
    EXPECT_EQ(panel.GetLaunchInstallerButton().getButtonText(), "Launch Installer");
    EXPECT_EQ(panel.GetQuitButton().getButtonText(), "Quit");
    // Later children lie in front: the buttons over the bar over the label.
    ASSERT_EQ(panel.getNumChildComponents(), 4);
    EXPECT_EQ(panel.getChildComponent(0), &panel.GetMessageLabel());
    EXPECT_EQ(panel.getChildComponent(3), &panel.GetQuitButton());
}

TEST_F(UpdaterPanelTest, ButtonsTakeTheBarsPlace)
{
    UpdaterPanel panel("main", nullptr, nullptr);
    // Showing the buttons hides the bar even when progress is set, and hiding them shows the bar
    // again.
    panel.SetProgress(0.7);
    panel.ShowButtons(true);
    EXPECT_FALSE(panel.GetProgressBar().isVisible());
    EXPECT_TRUE(panel.GetLaunchInstallerButton().isVisible());
    EXPECT_TRUE(panel.GetQuitButton().isVisible());
    panel.ShowButtons(false);
    EXPECT_TRUE(panel.GetProgressBar().isVisible());
    EXPECT_FALSE(panel.GetLaunchInstallerButton().isVisible());
    EXPECT_FALSE(panel.GetQuitButton().isVisible());
}

TEST_F(UpdaterPanelTest, EachButtonRunsItsOwnAction)
{
    int launches = 0;
    int quits = 0;
    UpdaterPanel panel(
        "main", [&] { ++launches; }, [&] { ++quits; });
    panel.buttonClicked(&panel.GetLaunchInstallerButton());
    EXPECT_EQ(launches, 1);
    EXPECT_EQ(quits, 0);
    panel.buttonClicked(&panel.GetQuitButton());
    EXPECT_EQ(launches, 1);
    EXPECT_EQ(quits, 1);
    juce::TextButton stranger("other");
    // A button that is not the panel's own runs no action.
    panel.buttonClicked(&stranger);
    EXPECT_EQ(launches + quits, 2);

    // With null actions, clicks must be ignored rather than call anything.
    UpdaterPanel empty("main", nullptr, nullptr);
    empty.buttonClicked(&empty.GetLaunchInstallerButton()); // nothing to run, nothing happens
    empty.buttonClicked(&empty.GetQuitButton());
}

TEST_F(UpdaterPanelTest, MessageAndProgressAreShown)
{
    UpdaterPanel panel("main", nullptr, nullptr);
    panel.SetMessage("Downloading latest version...");
    EXPECT_EQ(panel.GetMessageLabel().getText(), "Downloading latest version...");
    // SetProgress keeps -1 as given, with no clamping.
    panel.SetProgress(-1.0);
    EXPECT_EQ(panel.GetProgress(), -1.0);
}

// The bar of a new panel, drawn by the framework with the program's look: empty, showing "0%".
TEST_F(UpdaterPanelTest, NewBarIsEmptyAndShowsZeroPercent)
{
    UpdaterLookAndFeel lookAndFeel;
    UpdaterPanel panel("main", nullptr, nullptr);
    panel.setLookAndFeel(&lookAndFeel);
    panel.setBounds(0, 0, 300, 100);
    const juce::Component& bar = panel.GetProgressBar();
    const juce::Image image =
        const_cast<juce::Component&>(bar).createComponentSnapshot(bar.getLocalBounds());
    const juce::Colour background = bar.findColour(juce::ProgressBar::backgroundColourId);
    const juce::Colour foreground = bar.findColour(juce::ProgressBar::foregroundColourId);
    int text = 0;
    int filled = 0;
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
        {
            const juce::Colour pixel = image.getPixelAt(x, y);
            // Exact colour equality, alpha included: with progress 0, no pixel may be the fill
            // colour, and "0%" must draw more than 20 other pixels.
            filled += pixel == foreground ? 1 : 0;
            text += (pixel != foreground && pixel != background) ? 1 : 0;
        }
    EXPECT_EQ(filled, 0);
    EXPECT_GT(text, 20);
    panel.setLookAndFeel(nullptr);
}

} // namespace
} // namespace Velmora::Updater
