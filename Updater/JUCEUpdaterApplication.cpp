#include "Updater/JUCEUpdaterApplication.h"

#include "Platform/Platform.h"
#include "Updater/CommandLine.h"
#include "Updater/ResourcesServer.h"
#include "Updater/UpdateLock.h"

#include <iostream>

namespace Velmora::Updater
{
namespace
{
// Touched on the main thread only: written before and during the framework's run, read after.
std::vector<std::string> programArguments;
std::vector<std::string> relaunchArgs;
bool relaunchOnExit = false;
} // namespace

void SetProgramArguments(std::vector<std::string> arguments)
{
    programArguments = std::move(arguments);
}

std::vector<std::string> GetRelaunchArgs()
{
    return relaunchArgs;
}

bool IsRelaunchRequested()
{
    return relaunchOnExit;
}

JUCEUpdaterApplication::~JUCEUpdaterApplication()
{
    lookAndFeel.reset();
    window.reset();
}

void JUCEUpdaterApplication::initialise(const juce::String&)
{
    const std::optional<CommandLine> commandLine = ParseCommandLine(programArguments);
    if (!commandLine)
    {
        std::cout << UsageText << std::flush;
        EndWithFailure();
        return;
    }
    // Before anything is asked or downloaded: without a display the window cannot be shown.
    // The check's connection stays until the framework has its own (for its desktop, at the
    // latest for the window), so that the display never loses its last client in between.
    std::string problem;
    Platform::DisplayConnection display;
    if (!Platform::OpenDisplay(display, problem))
    {
        std::cerr << problem << std::endl;
        EndWithFailure();
        return;
    }
    std::string server;
    if (!GetResourcesServer(server, problem))
    {
        std::cerr << problem << std::endl;
        EndWithFailure();
        return;
    }
    // The last check: from here on, this updater alone may touch the files in Downloads.
    if (!TakeUpdateLock(commandLine->sku, updateLock, problem))
    {
        std::cerr << problem << std::endl;
        EndWithFailure();
        return;
    }
    relaunchArgs = commandLine->relaunchArgs;

    lookAndFeel = std::make_unique<UpdaterLookAndFeel>();
    juce::LookAndFeel::setDefaultLookAndFeel(lookAndFeel.get());
    window = std::make_unique<UpdaterWindow>(commandLine->sku, server);
    display = {};
    if (!window->Start(problem))
    {
        // Whatever UPDATER_LOG says: the manager's own lines are log lines.
        std::cerr << problem << std::endl;
        EndWithFailure();
    }
}

void JUCEUpdaterApplication::shutdown()
{
    if (window)
    {
        relaunchOnExit = window->IsRelaunchRequested();
        // A quit after a failure ends with 1 as well: the product was not updated.
        if (window->HasUpdateFailed() || window->HasInstallFailed())
            setApplicationReturnValue(1);
    }
    window.reset();
    juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
}

void JUCEUpdaterApplication::systemRequestedQuit()
{
    if (window)
        window->closeButtonPressed();
    else
        quit();
}

void JUCEUpdaterApplication::EndWithFailure()
{
    setApplicationReturnValue(1);
    quit();
}

} // namespace Velmora::Updater

juce::JUCEApplicationBase* juce_CreateApplication()
{
    return new Velmora::Updater::JUCEUpdaterApplication();
}
