#pragma once

#include <chrono>
#include <string>

namespace Velmora::Testing
{

// Redirects the process's standard output descriptor into a temporary file, so that tests
// see exactly what the program prints (std::cout and printf alike).
class StdoutCapture
{
public:
    StdoutCapture();
    ~StdoutCapture();

    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    // What has been printed so far.
    std::string Text() const;

    // Waits until the output contains needle; false after the timeout.
    bool WaitFor(const std::string& needle,
                 std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

    // Restores standard output and returns everything printed.
    std::string Finish();

private:
    int savedDescriptor = -1;
    std::string filePath;
};

} // namespace Velmora::Testing
