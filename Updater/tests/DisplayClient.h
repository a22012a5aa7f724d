#pragma once

// A second client of the test display, with a connection of its own: it sees the top-level
// windows that are mapped, and it acts on a window as a user and a window manager would, so
// that the window receives what it would receive on a desktop. Safe to use from a thread other
// than the window's.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Velmora::Updater::Testing
{

class DisplayClient
{
public:
    // Opens DISPLAY, makes the atoms of a desktop's window manager exist (before the framework
    // opens the display, so that it uses them) and starts watching the root window's children;
    // throws std::runtime_error when it cannot.
    DisplayClient();
    ~DisplayClient();

    DisplayClient(const DisplayClient&) = delete;
    DisplayClient& operator=(const DisplayClient&) = delete;

    // The top-level windows mapped by the client that made window (other test programs may
    // share the display), in order, since the watch began or was last restarted; a window
    // mapped twice is listed twice. A client that has left gives its ids to a later one: restart
    // the watch once the client has connected.
    std::vector<std::uint64_t> MappedWindowsOfClient(std::uint64_t window);
    // Forgets the windows mapped so far.
    void RestartWatch();
    // The last top-level window mapped since the watch began by the process pid, as its
    // _NET_WM_PID tells; 0 when there is none. Not while this process shows windows of its own.
    std::uint64_t MappedWindowOfProcess(long pid);
    // The atoms of the window's _NET_WM_STATE, by name.
    std::vector<std::string> WindowState(std::uint64_t window);
    // A press and release of the first pointer button at x, y in the window. The pointer moves
    // to each place first, here and in PressAndSlide.
    void Click(std::uint64_t window, int x, int y);
    // A press of the first pointer button at x, y, a drag to toX, toY and the release there.
    void PressAndSlide(std::uint64_t window, int x, int y, int toX, int toY);
    // A press and release of the key named as X names its symbols ("Return").
    void PressKey(std::uint64_t window, const char* keyName);
    // Whether the window has been unmapped or destroyed since the watch began.
    bool HasGone(std::uint64_t window);
    // What a window manager sends when the title bar's close button is pressed.
    void RequestClose(std::uint64_t window);

private:
    struct Connection;
    std::unique_ptr<Connection> connection;
};

} // namespace Velmora::Updater::Testing
