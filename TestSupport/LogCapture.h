#pragma once

#include "TestSupport/ScopedEnvironment.h"
#include "TestSupport/StdoutCapture.h"

#include <optional>
#include <string>

namespace Velmora::Testing
{

// A fresh log engine that prints the given categories ("web=0,download=0"), with standard
// output captured. Finish() releases the engine, so every line is printed, and returns the
// output. The engine is released on destruction too.
class LogCapture
{
public:
    explicit LogCapture(const std::string& categories);
    ~LogCapture();

    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string Finish();

private:
    ScopedEnvironment environment;
    std::optional<StdoutCapture> capture;
    std::string output;
};

// How often needle occurs in text, overlapping occurrences included.
std::size_t CountOf(const std::string& text, const std::string& needle);

} // namespace Velmora::Testing
