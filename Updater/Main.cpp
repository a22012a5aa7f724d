// The updater's entry point: runs the framework's application, then starts the product again
// when the update asked for it, or releases the log engine.

#include "Common/Log.h"
#include "Platform/Platform.h"
#include "Updater/JUCEUpdaterApplication.h"

int main(int argc, char* argv[])
{
    Velmora::Updater::SetProgramArguments(std::vector<std::string>(argv + 1, argv + argc));
    juce::JUCEApplicationBase::createInstance = &juce_CreateApplication;
    const int result = juce::JUCEApplicationBase::main(argc, const_cast<const char**>(argv));

    if (result == 0 && Velmora::Updater::IsRelaunchRequested())
    {
        const std::vector<std::string> relaunch = Velmora::Updater::GetRelaunchArgs();
        if (!relaunch.empty())
            Velmora::Platform::Relaunch(relaunch.front(), relaunch);
    }
    CSingleton<CLog>::ReleaseInstance();
    return result;
}
