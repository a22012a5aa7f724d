/*
 * Builds the log engine on the ring buffers. The constructor reads the category table, notes the
 * start time and starts the writer task, in that order. FormatLine stamps each enabled message
 * with elapsed milliseconds, thread id, category and level. The line is then stored through Write
 * and handed whole to the listener, if one is set.
 */
#include "Common/Log.h"

#include "Platform/Platform.h"

#include <array>
#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/lexical_cast.hpp>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <vector>

namespace
{
const std::array<const char*, 7> LogLevelNames = {"debug", "info",   "notice", "warning",
                                                  "error", "except", "assert"};

// "category=level" entries separated by commas; a malformed entry is reported and skipped.
std::map<std::string, LogLevel> CategoryLevelsFromEnvironment()
{
    std::map<std::string, LogLevel> levels;
    const char* setting = std::getenv("UPDATER_LOG");
    if (setting == nullptr)
        return levels;
    std::vector<std::string> entries;
    boost::split(entries, setting, boost::is_any_of(","));
    for (const std::string& entry : entries)
    {
        if (entry.empty())
            continue;
        const std::size_t equals = entry.find('=');
        try
        {
            // An empty category ("=3") or an entry with no '=' ends in the same report as a level
            // that is not a whole number, such as "net=warning" or "net=3=4".
            if (equals == 0 || equals == std::string::npos)
                throw boost::bad_lexical_cast();
            // A later entry for the same category replaces an earlier one: "net=1,net=3" leaves
            // net at 3.
            levels[entry.substr(0, equals)] =
                boost::lexical_cast<LogLevel>(entry.substr(equals + 1));
        }
        catch (const boost::bad_lexical_cast&)
        {
            std::cerr << "UPDATER_LOG: ignored \"" << entry << "\", expected category=level"
                      << std::endl;
        }
    }
    return levels;
}
} // namespace

CLog::CLog()
{
    categoryLevels = CategoryLevelsFromEnvironment();
    // Resets any error state left on standard output so that the engine's own messages are
    // written.
    std::cout.clear();
    std::cout << "#### Log engine initialization." << std::endl;
    startTicks = Velmora::Platform::SystemTimeTicks();
    StartThread();
}

CLog::~CLog()
{
    StopThread();
    std::cout << "#### Log engine destruction." << std::endl;
}

bool CLog::IsEnabled(const std::string& category, LogLevel level) const
{
    const auto entry = categoryLevels.find(category);
    // With net at 2, notice (2) and above pass and info (1) does not; an unnamed category never
    // passes.
    return entry != categoryLevels.end() && level >= entry->second;
}

void CLog::LogMessage(const char* category, LogLevel level, const std::ostringstream& parts)
{
    const std::string line = FormatLine(category, level, parts);
    // A line over MaxTextLength is cut only in the stored copy; the listener still gets all of it.
    const int length = static_cast<int>(std::min<std::size_t>(line.size(), MaxTextLength));
    Write(line.c_str(), length);
    if (listener != nullptr)
        listener->OnLogLine(line);
}

std::string CLog::FormatLine(const char* category, LogLevel level,
                             const std::ostringstream& parts) const
{
    // Ticks of 100 ns divided by 10,000 give milliseconds: 25,000,000 ticks since start print as
    // 2500.
    const std::int64_t elapsed = (Velmora::Platform::SystemTimeTicks() - startTicks) / 10'000;
    std::ostringstream line;
    line << std::left << "[LOG] " << std::setw(6) << static_cast<std::int32_t>(elapsed) << " | "
         << std::setw(5) << Velmora::Platform::CurrentThreadId() << " | " << std::setw(15)
         << category << " | " << std::setw(6);
    // Levels 0 to 6 print by name; any other, such as 9 or -1, prints as its number.
    if (level >= 0 && level < static_cast<LogLevel>(LogLevelNames.size()))
        line << LogLevelNames[static_cast<std::size_t>(level)];
    else
        line << level;
    line << " | " << parts.str() << '\n';
    return line.str();
}
