#pragma once

// A display of its own in front of the test display: every connection made to it is forwarded
// to the test display, and each opening and closing is recorded in the order the clients made
// them. So a test sees how many connections a program holds to the display at each moment.

#include <memory>
#include <string>
#include <vector>

namespace Velmora::Updater::Testing
{

class DisplayProxy
{
public:
    // Forwards to the display that DISPLAY names now; throws std::runtime_error when it cannot
    // listen.
    DisplayProxy();
    ~DisplayProxy();

    DisplayProxy(const DisplayProxy&) = delete;
    DisplayProxy& operator=(const DisplayProxy&) = delete;

    // What DISPLAY is set to for a program to use it: ":N".
    std::string Name() const;
    // How many connections were open after each opening and closing so far, in order.
    std::vector<int> OpenCounts() const;

private:
    struct Relay;
    std::unique_ptr<Relay> relay;
};

} // namespace Velmora::Updater::Testing
