/*
 * Draws a progress bar with UpdaterLookAndFeel into a 280 by 30 RGB image and reads the pixels
 * back. The top row shows how much is filled, because the text never reaches it. Pixels that are
 * neither the background nor the foreground count as text, including anti-aliased edges. Colours
 * are compared on red, green and blue only.
 */
#include "Updater/UpdaterLookAndFeel.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace Velmora::Updater
{
namespace
{

constexpr int Width = 280;
constexpr int Height = 30;

struct Drawing
{
    juce::Image image{juce::Image::RGB, Width, Height, true};
    juce::Colour background;
    juce::Colour foreground;
};

Drawing Draw(double value, const juce::String& text)
{
    // The initialiser is needed for the bar's colours and fonts during the draw.
    juce::ScopedJuceInitialiser_GUI framework;
    UpdaterLookAndFeel lookAndFeel;
    double progress = value;
    // The bar keeps a reference to progress, so progress must outlive the bar, as it does here.
    juce::ProgressBar bar(progress);
    bar.setLookAndFeel(&lookAndFeel);
    Drawing drawing;
    drawing.background = bar.findColour(juce::ProgressBar::backgroundColourId);
    drawing.foreground = bar.findColour(juce::ProgressBar::foregroundColourId);
    {
        // The Graphics context is released at the end of this block, before the image is returned.
        juce::Graphics g(drawing.image);
        lookAndFeel.drawProgressBar(g, bar, Width, Height, value, text);
    }
    bar.setLookAndFeel(nullptr);
    return drawing;
}

bool Same(juce::Colour a, juce::Colour b)
{
    return a.getRed() == b.getRed() && a.getGreen() == b.getGreen() && a.getBlue() == b.getBlue();
}

// Columns filled with the foreground along the top row, which the text never reaches.
int FilledColumns(const Drawing& drawing)
{
    int filled = 0;
    while (filled < Width && Same(drawing.image.getPixelAt(filled, 0), drawing.foreground))
        ++filled;
    for (int x = filled; x < Width; ++x)
    {
        if (!Same(drawing.image.getPixelAt(x, 0), drawing.background))
            return -1; // neither filled nor empty: not a plain fill from the left
    }
    return filled;
}

int TextPixels(const Drawing& drawing)
{
    int count = 0;
    for (int y = 0; y < Height; ++y)
        for (int x = 0; x < Width; ++x)
        {
            const juce::Colour pixel = drawing.image.getPixelAt(x, y);
            if (!Same(pixel, drawing.background) && !Same(pixel, drawing.foreground))
                ++count;
        }
    return count;
}

TEST(UpdaterLookAndFeel, ProgressBarIsLightBlueOnTheV3Background)
{
    const Drawing drawing = Draw(0.5, "50%");
    EXPECT_TRUE(Same(drawing.foreground, juce::Colours::lightblue));
    EXPECT_TRUE(Same(drawing.background,
                     juce::LookAndFeel_V3().findColour(juce::ProgressBar::backgroundColourId)));
}

TEST(UpdaterLookAndFeel, FillsTheFractionAndShowsTheText)
{
    struct Case
    {
        double value;
        const char* text; // what the framework's bar passes for the value
        int filled;
    };
    // The fill is clamped and truncated. At 1.5 the bar is full; at -1 and NaN it is empty. 0.0025
    // of 280 is 0.7, which fills 0 columns, and 0.999 gives 279.72, which fills 279. Empty text
    // must draw nothing, and any other text must draw more than 20 pixels.
    const Case cases[] = {
        {0.5, "50%", 140}, {1.0, "100%", Width}, {1.5, "", Width},
        {0.0, "0%", 0},    {-1.0, "", 0},        {std::numeric_limits<double>::quiet_NaN(), "", 0},
        {0.0025, "0%", 0}, {0.999, "100%", 279},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.value << " \"" << c.text << "\"");
        const Drawing drawing = Draw(c.value, c.text);
        EXPECT_EQ(FilledColumns(drawing), c.filled);
        if (*c.text == '\0')
            EXPECT_EQ(TextPixels(drawing), 0);
        else
            EXPECT_GT(TextPixels(drawing), 20);
    }
}

TEST(UpdaterLookAndFeel, TextIsCentredInTheContrastingColour)
{
    const Drawing drawing = Draw(0.5, "50%");
    const juce::Colour textColour =
        juce::Colour::contrasting(drawing.background, drawing.foreground);
    // The bounding box of the text pixels, and how many of them are exactly the contrasting
    // colour.
    int left = Width, right = -1, top = Height, bottom = -1, inTextColour = 0;
    for (int y = 0; y < Height; ++y)
        for (int x = 0; x < Width; ++x)
        {
            const juce::Colour pixel = drawing.image.getPixelAt(x, y);
            if (Same(pixel, drawing.background) || Same(pixel, drawing.foreground))
                continue;
            left = std::min(left, x);
            right = std::max(right, x);
            top = std::min(top, y);
            bottom = std::max(bottom, y);
            inTextColour += Same(pixel, textColour) ? 1 : 0;
        }
    ASSERT_GE(right, 0);
    EXPECT_GT(inTextColour, 0);
    // The box's centre must lie within 4 pixels of the bar's horizontal centre and within 3 of its
    // vertical centre.
    EXPECT_NEAR((left + right) / 2.0, Width / 2.0, 4.0);
    EXPECT_NEAR((top + bottom) / 2.0, Height / 2.0, 3.0);
    // A font of 0.6 of the height: 18 pixels, of which the digits take most.
    EXPECT_GE(bottom - top + 1, 10);
    EXPECT_LE(bottom - top + 1, 18);
}

} // namespace
} // namespace Velmora::Updater
