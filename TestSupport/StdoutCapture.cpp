/*
 * Points descriptor 1 at a fresh temporary file and reads that file back on demand; Finish points
 * descriptor 1 at the saved original again, and the destructor also deletes the file. C++ streams
 * and C stdio are both flushed around each switch and read, so buffered text lands on the correct
 * side.
 */
#include "TestSupport/StdoutCapture.h"

#include <boost/filesystem/operations.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace Velmora::Testing
{
namespace
{
void FlushStdout()
{
    std::cout.flush();
    std::fflush(stdout);
}
} // namespace

StdoutCapture::StdoutCapture()
{
    std::string pattern =
        (boost::filesystem::temp_directory_path() / "updater-stdout-XXXXXX").string();
    const int file = mkstemp(pattern.data());
    if (file < 0)
        throw std::runtime_error("cannot create the capture file");
    filePath = pattern;
    // Flushing before the switch keeps earlier buffered output out of the capture.
    FlushStdout();
    savedDescriptor = dup(STDOUT_FILENO);
    dup2(file, STDOUT_FILENO);
    // Descriptor 1 now holds the file open, so the mkstemp descriptor is no longer needed.
    close(file);
}

StdoutCapture::~StdoutCapture()
{
    Finish();
    unlink(filePath.c_str());
}

std::string StdoutCapture::Text() const
{
    FlushStdout();
    std::ifstream file(filePath, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

bool StdoutCapture::WaitFor(const std::string& needle, std::chrono::milliseconds timeout) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The output is checked before the deadline is, so a zero timeout still finds text already
    // printed; later checks come every 10 ms.
    while (Text().find(needle) == std::string::npos)
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::string StdoutCapture::Finish()
{
    if (savedDescriptor >= 0)
    {
        FlushStdout();
        dup2(savedDescriptor, STDOUT_FILENO);
        close(savedDescriptor);
        // Marking the descriptor spent makes later calls, the destructor's included, only read the
        // file.
        savedDescriptor = -1;
    }
    return Text();
}

} // namespace Velmora::Testing
