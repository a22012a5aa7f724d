#pragma once

#include "Common/LogBuffers.h"
#include "Common/Singleton.h"

#include <cstdint>
#include <map>
#include <sstream>
#include <string>

using LogLevel = int;

// Receives every finished line, whole, on the logging thread.
class ILogListener
{
public:
    virtual ~ILogListener() = default;
    virtual void OnLogLine(const std::string& line) = 0;
};

// Streams message parts one after another, with nothing between them.
inline void AppendLogParts(std::ostream&) {}

template <typename First, typename... Rest>
void AppendLogParts(std::ostream& stream, const First& first, const Rest&... rest)
{
    stream << first;
    AppendLogParts(stream, rest...);
}

// The process-wide log engine. A category is logged only when the category table names
// it, and then only at or above its minimum level. The table is read once, when the engine
// is created, from UPDATER_LOG ("category=level,category=level"); it is empty otherwise.
class CLog : public CLogBuffers, public CSingleton<CLog>
{
public:
    static constexpr LogLevel DebugLevel = 0;
    static constexpr LogLevel InfoLevel = 1;
    static constexpr LogLevel NoticeLevel = 2;
    static constexpr LogLevel WarningLevel = 3;
    static constexpr LogLevel ErrorLevel = 4;

    ~CLog() override;

    template <typename... Parts>
    void Log(const char* category, LogLevel level, const Parts&... parts)
    {
        // No table entry matches a missing category; a log call never throws for its own sake.
        if (category == nullptr || !IsEnabled(category, level))
            return;
        std::ostringstream stream;
        AppendLogParts(stream, parts...);
        LogMessage(category, level, stream);
    }

    template <typename... Parts> void Debug(const char* category, const Parts&... parts)
    {
        Log(category, DebugLevel, parts...);
    }
    template <typename... Parts> void Info(const char* category, const Parts&... parts)
    {
        Log(category, InfoLevel, parts...);
    }
    template <typename... Parts> void Notice(const char* category, const Parts&... parts)
    {
        Log(category, NoticeLevel, parts...);
    }
    template <typename... Parts> void Warning(const char* category, const Parts&... parts)
    {
        Log(category, WarningLevel, parts...);
    }
    template <typename... Parts> void Error(const char* category, const Parts&... parts)
    {
        Log(category, ErrorLevel, parts...);
    }

    bool IsEnabled(const std::string& category, LogLevel level) const;

    // Set it before other threads log; it is read without a lock.
    void SetListener(ILogListener* newListener) { listener = newListener; }

private:
    friend class CSingleton<CLog>;
    CLog();

    void LogMessage(const char* category, LogLevel level, const std::ostringstream& parts);
    std::string FormatLine(const char* category, LogLevel level,
                           const std::ostringstream& parts) const;

    ILogListener* listener = nullptr;
    std::map<std::string, LogLevel> categoryLevels;
    std::int64_t startTicks = 0;
};
