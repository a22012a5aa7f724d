#include "Updater/tests/DisplayClient.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <algorithm>
#include <stdexcept>
#include <xcb/xcb.h>

namespace Velmora::Updater::Testing
{

struct DisplayClient::Connection
{
    Display* display = nullptr;
    std::vector<std::uint64_t> mapped;
    std::vector<std::uint64_t> gone; // unmapped or destroyed

    // The bits of a resource's id that its client chooses, the same for every client of the
    // server; Xlib keeps them to itself, the protocol's setup tells them.
    std::uint64_t ResourceMask() const
    {
        xcb_connection_t* setupConnection = xcb_connect(DisplayString(display), nullptr);
        const xcb_setup_t* setup =
            xcb_connection_has_error(setupConnection) ? nullptr : xcb_get_setup(setupConnection);
        const std::uint64_t mask = setup != nullptr ? setup->resource_id_mask : 0;
        xcb_disconnect(setupConnection);
        return mask;
    }

    // The items of the window's 32-bit property name of the given type; empty when it has none.
    std::vector<unsigned long> Property(std::uint64_t window, const char* name, Atom type) const
    {
        Atom actualType = None;
        int format = 0;
        unsigned long count = 0;
        unsigned long remaining = 0;
        unsigned char* data = nullptr;
        std::vector<unsigned long> items;
        if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 64, False,
                               type, &actualType, &format, &count, &remaining, &data) != Success ||
            data == nullptr)
            return items;
        // Xlib hands 32-bit items over as longs.
        const auto* values = reinterpret_cast<const unsigned long*>(data);
        if (format == 32)
            items.assign(values, values + count);
        XFree(data);
        return items;
    }

    // Reads what the server has sent so far.
    void Collect()
    {
        XSync(display, False);
        while (XPending(display) > 0)
        {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == MapNotify && event.xmap.event == DefaultRootWindow(display))
                mapped.push_back(event.xmap.window);
            else if (event.type == UnmapNotify && event.xunmap.event == DefaultRootWindow(display))
                gone.push_back(event.xunmap.window);
            else if (event.type == DestroyNotify &&
                     event.xdestroywindow.event == DefaultRootWindow(display))
                gone.push_back(event.xdestroywindow.window);
        }
    }

    // A pointer event of the first button at x, y in the window, sent to the window itself:
    // test programs on the same display may show their windows at the same place, above this.
    // The pointer itself goes there first, as the user's hand takes it: the framework asks the
    // server where the pointer is when the focus moves (another program's window may take it
    // at any time), and a press whose pointer is elsewhere then stops being a press.
    void SendPointerEvent(std::uint64_t window, int type, int x, int y)
    {
        XWarpPointer(display, None, window, 0, 0, 0, 0, x, y);
        int rootX = 0;
        int rootY = 0;
        Window child = None;
        XTranslateCoordinates(display, window, DefaultRootWindow(display), x, y, &rootX, &rootY,
                              &child);
        // Button and motion events share these fields.
        const auto place = [&](auto& pointer)
        {
            pointer.type = type;
            pointer.window = window;
            pointer.root = DefaultRootWindow(display);
            pointer.time = CurrentTime;
            pointer.x = x;
            pointer.y = y;
            pointer.x_root = rootX;
            pointer.y_root = rootY;
            pointer.same_screen = True;
        };
        XEvent event{};
        long mask = PointerMotionMask;
        if (type == MotionNotify)
        {
            place(event.xmotion);
            event.xmotion.state = Button1Mask;
        }
        else
        {
            place(event.xbutton);
            event.xbutton.state = type == ButtonPress ? 0 : Button1Mask;
            event.xbutton.button = Button1;
            mask = type == ButtonPress ? ButtonPressMask : ButtonReleaseMask;
        }
        XSendEvent(display, window, True, mask, &event);
    }
};

DisplayClient::DisplayClient() : connection(std::make_unique<Connection>())
{
    connection->display = XOpenDisplay(nullptr);
    if (connection->display == nullptr)
        throw std::runtime_error("cannot open the display");
    // A desktop's window manager makes these exist; the framework looks for them when it
    // opens the display, and without them its windows take no close request and no state.
    for (const char* name :
         {"WM_PROTOCOLS", "WM_DELETE_WINDOW", "_NET_WM_STATE", "_NET_WM_STATE_ABOVE"})
        XInternAtom(connection->display, name, False);
    XSelectInput(connection->display, DefaultRootWindow(connection->display),
                 SubstructureNotifyMask);
    XSync(connection->display, False);
}

DisplayClient::~DisplayClient()
{
    XCloseDisplay(connection->display);
}

void DisplayClient::RestartWatch()
{
    connection->Collect();
    connection->mapped.clear();
    connection->gone.clear();
}

std::vector<std::uint64_t> DisplayClient::MappedWindowsOfClient(std::uint64_t window)
{
    connection->Collect();
    // A client's resources share the bits above the server's resource mask.
    const std::uint64_t mask = connection->ResourceMask();
    std::vector<std::uint64_t> windows;
    for (const std::uint64_t mapped : connection->mapped)
        if ((mapped & ~mask) == (window & ~mask))
            windows.push_back(mapped);
    return windows;
}

std::uint64_t DisplayClient::MappedWindowOfProcess(long pid)
{
    connection->Collect();
    // A window mapped earlier may be gone: the error of asking it is no failure. The handler is
    // the process's, so only while nothing else in it talks to the display.
    const auto previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    std::uint64_t found = 0;
    for (auto mapped = connection->mapped.rbegin(); mapped != connection->mapped.rend(); ++mapped)
    {
        const std::vector<unsigned long> owner =
            connection->Property(*mapped, "_NET_WM_PID", XA_CARDINAL);
        if (owner.size() == 1 && owner.front() == static_cast<unsigned long>(pid))
        {
            found = *mapped;
            break;
        }
    }
    XSetErrorHandler(previous);
    return found;
}

std::vector<std::string> DisplayClient::WindowState(std::uint64_t window)
{
    std::vector<std::string> names;
    for (const unsigned long atom : connection->Property(window, "_NET_WM_STATE", XA_ATOM))
    {
        if (char* name = XGetAtomName(connection->display, atom))
        {
            names.emplace_back(name);
            XFree(name);
        }
    }
    return names;
}

void DisplayClient::Click(std::uint64_t window, int x, int y)
{
    connection->SendPointerEvent(window, ButtonPress, x, y);
    connection->SendPointerEvent(window, ButtonRelease, x, y);
    XSync(connection->display, False);
}

void DisplayClient::PressAndSlide(std::uint64_t window, int x, int y, int toX, int toY)
{
    connection->SendPointerEvent(window, ButtonPress, x, y);
    connection->SendPointerEvent(window, MotionNotify, toX, toY);
    connection->SendPointerEvent(window, ButtonRelease, toX, toY);
    XSync(connection->display, False);
}

void DisplayClient::PressKey(std::uint64_t window, const char* keyName)
{
    Display* display = connection->display;
    const KeyCode code = XKeysymToKeycode(display, XStringToKeysym(keyName));
    for (const bool press : {true, false})
    {
        XEvent event{};
        event.xkey.type = press ? KeyPress : KeyRelease;
        event.xkey.window = window;
        event.xkey.root = DefaultRootWindow(display);
        event.xkey.time = CurrentTime;
        event.xkey.keycode = code;
        event.xkey.same_screen = True;
        XSendEvent(display, window, True, press ? KeyPressMask : KeyReleaseMask, &event);
    }
    XSync(display, False);
}

bool DisplayClient::HasGone(std::uint64_t window)
{
    connection->Collect();
    const std::vector<std::uint64_t>& gone = connection->gone;
    return std::find(gone.begin(), gone.end(), window) != gone.end();
}

void DisplayClient::RequestClose(std::uint64_t window)
{
    Display* display = connection->display;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XSync(display, False);
}

} // namespace Velmora::Updater::Testing
