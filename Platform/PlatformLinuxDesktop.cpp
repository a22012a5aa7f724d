// Linux implementation of the desktop part of the platform interface.
//
// The display is the X display named by DISPLAY, opened through the X library loaded at run
// time, as the window framework itself loads it.

#include "Platform/Platform.h"

#include <cstdlib>
#include <dlfcn.h>

namespace Velmora::Platform
{

bool DisplayAvailable(std::string& problem)
{
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0')
    {
        problem = "No display: DISPLAY is not set";
        return false;
    }
    void* library = dlopen("libX11.so.6", RTLD_LAZY | RTLD_LOCAL);
    if (library == nullptr)
    {
        problem = std::string("No display: the X library cannot be loaded (") + dlerror() + ")";
        return false;
    }
    using OpenDisplay = void* (*)(const char*);
    using CloseDisplay = int (*)(void*);
    const auto open = reinterpret_cast<OpenDisplay>(dlsym(library, "XOpenDisplay"));
    const auto close = reinterpret_cast<CloseDisplay>(dlsym(library, "XCloseDisplay"));
    void* display = (open != nullptr && close != nullptr) ? open(name) : nullptr;
    if (display != nullptr)
        close(display);
    dlclose(library);
    if (display == nullptr)
    {
        problem = std::string("No display: cannot open the X display \"") + name + "\"";
        return false;
    }
    return true;
}

} // namespace Velmora::Platform
