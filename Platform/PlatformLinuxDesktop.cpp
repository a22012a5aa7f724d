// Linux implementation of the desktop part of the platform interface.
//
// The display is the X display named by DISPLAY, opened through the X library loaded at run
// time, as the window framework itself loads it.
// The relaunched product gets its argument vector as given: nothing is joined into a command
// line and split again.

#include "Platform/Platform.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <iostream>
#include <unistd.h>
#include <utility>

namespace Velmora::Platform
{

DisplayConnection::~DisplayConnection()
{
    if (display != nullptr)
        close(display);
}

DisplayConnection::DisplayConnection(DisplayConnection&& other) noexcept
    : display(std::exchange(other.display, nullptr)), close(std::exchange(other.close, nullptr))
{
}

DisplayConnection& DisplayConnection::operator=(DisplayConnection&& other) noexcept
{
    // What this held until now closes with the other side of the swap.
    DisplayConnection taken(std::move(other));
    std::swap(display, taken.display);
    std::swap(close, taken.close);
    return *this;
}

bool OpenDisplay(DisplayConnection& connection, std::string& problem)
{
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0')
    {
        problem = "No display: DISPLAY is not set";
        return false;
    }
    // Kept loaded: the X library's process-wide state must stay reachable once it exists, and
    // the connection's close function with it.
    void* library = dlopen("libX11.so.6", RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE);
    if (library == nullptr)
    {
        problem = std::string("No display: the X library cannot be loaded (") + dlerror() + ")";
        return false;
    }
    using OpenFunction = void* (*)(const char*);
    const auto open = reinterpret_cast<OpenFunction>(dlsym(library, "XOpenDisplay"));
    const auto close =
        reinterpret_cast<DisplayConnection::CloseFunction>(dlsym(library, "XCloseDisplay"));
    void* display = (open != nullptr && close != nullptr) ? open(name) : nullptr;
    dlclose(library);
    if (display == nullptr)
    {
        problem = std::string("No display: cannot open the X display \"") + name + "\"";
        return false;
    }
    DisplayConnection opened;
    opened.display = display;
    opened.close = close;
    connection = std::move(opened);
    return true;
}

void Relaunch(const std::string& program, const std::vector<std::string>& arguments)
{
    std::cout.flush();
    std::fflush(stdout);
    int errorCode = 0;
    if (StartProcess(program, arguments, errorCode) != -1)
        _exit(0);
    std::cerr << "Cannot start \"" << program << "\": " << std::strerror(errorCode) << std::endl;
    std::exit(1);
}

} // namespace Velmora::Platform
