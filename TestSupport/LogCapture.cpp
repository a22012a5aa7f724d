/*
 * Starts a log engine whose output goes into a standard-output capture, and counts matches in
 * captured text.
 */
#include "TestSupport/LogCapture.h"

#include "Common/Log.h"

namespace Velmora::Testing
{

LogCapture::LogCapture(const std::string& categories)
{
    // Releasing first makes GetInstance build an engine that sees the new UPDATER_LOG and prints
    // into the capture started just before it.
    CSingleton<CLog>::ReleaseInstance();
    environment.Set("UPDATER_LOG", categories);
    capture.emplace();
    CSingleton<CLog>::GetInstance();
}

LogCapture::~LogCapture()
{
    Finish();
}

std::string LogCapture::Finish()
{
    if (capture)
    {
        CSingleton<CLog>::ReleaseInstance();
        output = capture->Finish();
        capture.reset();
    }
    return output;
}

std::size_t CountOf(const std::string& text, const std::string& needle)
{
    std::size_t count = 0;
    // Restarting one past each match counts overlaps: "aa" occurs twice in "aaa".
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + 1))
        ++count;
    return count;
}

} // namespace Velmora::Testing
