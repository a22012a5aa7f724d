// The updater's entry point: runs the framework's application, then starts the product again
// when the update asked for it, or releases the log engine.

#include "Common/Log.h"
#include "Platform/Platform.h"
#include "Updater/JUCEUpdaterApplication.h"

#include <cstring>
#include <iostream>

int main(int argc, char* argv[])
{
    // Before anything is opened: a standard stream that a launcher closed would be taken by the
    // next file or connection, and what is printed would go into it.
    int errorCode = 0;
    if (!Velmora::Platform::OpenMissingStandardStreams(errorCode))
    {
        std::cerr << "Cannot open the null device for a closed standard stream: "
                  << std::strerror(errorCode) << std::endl;
        return 1;
    }

    Velmora::Updater::SetProgramArguments(std::vector<std::string>(argv + 1, argv + argc));
    juce::JUCEApplicationBase::createInstance = &juce_CreateApplication;
    const int result = juce::JUCEApplicationBase::main(argc, const_cast<const char**>(argv));

    if (result == 0 && Velmora::Updater::IsRelaunchRequested())
    {
        const std::vector<std::string> relaunch = Velmora::Updater::GetRelaunchArgs();
        if (!relaunch.empty())
        {
            // The relaunch ends the process at once: what was logged is printed before.
            if (CLog* log = CSingleton<CLog>::ExistingInstance())
                log->Flush();
            Velmora::Platform::Relaunch(relaunch.front(), relaunch);
        }
    }
    CSingleton<CLog>::ReleaseInstance();
    return result;
}
