// Top-level windows of the X display, as the tests look at them: counted by
// title, and closed as the window manager does when the user clicks the close
// button.  Needs an X display (run under xvfb-run).
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace xwindows {

using Clock = std::chrono::steady_clock;

// Generous limit for a window to come up on a loaded machine; the tests
// never measure how long anything takes with it.
const auto kPatience = std::chrono::seconds(60);

// Top-level windows on the display that carry `title`.
inline int countWindows(const std::string& title)
{
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen("xwininfo -root -tree 2>/dev/null", "r"),
                                               pclose);
    if (!pipe)
        return -1;
    const std::string quoted = "\"" + title + "\"";
    int count = 0;
    char line[4096];
    while (std::fgets(line, sizeof line, pipe.get()) != nullptr) {
        if (std::string(line).find(quoted) != std::string::npos)
            ++count;
    }
    return count;
}

inline bool waitForWindowCount(const std::string& title, int expected)
{
    const auto end = Clock::now() + kPatience;
    while (Clock::now() < end) {
        if (countWindows(title) == expected)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

inline Window findWindow(Display* display, Window window, const std::string& title)
{
    char* name = nullptr;
    if (XFetchName(display, window, &name) != 0 && name != nullptr) {
        const bool match = title == name;
        XFree(name);
        if (match)
            return window;
    }
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, window, &root, &parent, &children, &count) == 0)
        return 0;
    Window found = 0;
    for (unsigned int i = 0; i < count && found == 0; ++i)
        found = findWindow(display, children[i], title);
    if (children != nullptr)
        XFree(children);
    return found;
}

// Asks the window to close, as the window manager does when the user clicks
// its close button.
inline bool closeWindowLikeTheUser(const std::string& title)
{
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return false;
    const Window window = findWindow(display, DefaultRootWindow(display), title);
    if (window != 0) {
        XEvent event;
        std::memset(&event, 0, sizeof event);
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display, window, False, NoEventMask, &event);
        XFlush(display);
    }
    XCloseDisplay(display);
    return window != 0;
}

}  // namespace xwindows
