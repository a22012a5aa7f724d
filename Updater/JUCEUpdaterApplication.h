#pragma once

#include "Platform/Platform.h"
#include "Updater/UpdaterLookAndFeel.h"
#include "Updater/UpdaterWindow.h"

#include <juce_gui_basics/juce_gui_basics.h>
#include <memory>
#include <string>
#include <vector>

namespace Velmora::Updater
{

// The framework's application object: reads the command line, shows the status window and
// decides the exit code. Start failures end through the framework, so that the window, the
// update manager and its threads shut down in order.
class JUCEUpdaterApplication : public juce::JUCEApplication
{
public:
    JUCEUpdaterApplication() = default;
    ~JUCEUpdaterApplication() override;

    const juce::String getApplicationName() override { return "Updater"; }
    const juce::String getApplicationVersion() override { return "1.0.7.59"; }
    bool moreThanOneInstanceAllowed() override { return true; }
    void initialise(const juce::String& commandLine) override;
    void shutdown() override;
    // Ctrl+C: as the window's close button, so that an install still running decides the end.
    void systemRequestedQuit() override;
    void anotherInstanceStarted(const juce::String&) override {}

private:
    void EndWithFailure();

    // The Downloads folder's, taken before anything is asked or touched there; let go with this
    // object, once the window and its update manager have gone and before the product is
    // started again, which may start an updater of its own.
    Platform::ProcessLock updateLock;
    std::unique_ptr<UpdaterWindow> window;
    std::unique_ptr<UpdaterLookAndFeel> lookAndFeel;
};

// The program's arguments as main received them, without the program name; set before the
// framework starts.
void SetProgramArguments(std::vector<std::string> arguments);

// The arguments that start the product again, and whether the window asked for it; read by
// main after the framework has ended.
std::vector<std::string> GetRelaunchArgs();
bool IsRelaunchRequested();

} // namespace Velmora::Updater

juce::JUCEApplicationBase* juce_CreateApplication();
