/* Waits until a window with this WM_NAME is mapped and viewable and announces XDND (itself or
 * an ancestor), then prints its ID: the state in which a window takes drops, focus and keys.
 *   x_find_window NAME [PID]
 * With PID, a process that ends first (the program that should show the window) ends the wait
 * at once. Windows that other clients destroy while they are looked at are passed over. */
#define _POSIX_C_SOURCE 200809L
#include <X11/Xatom.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

#include "x_support.h"

static Atom XdndAware;

static int AnnouncesXdnd(Display* display, Window window)
{
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = NULL;
    int aware = XGetWindowProperty(display, window, XdndAware, 0, 1, False, AnyPropertyType, &type,
                                   &format, &count, &after, &data) == Success &&
                data && count == 1;
    if (data) XFree(data);
    return aware;
}

/* Below `window`, the first viewable window named `name` under an XDND-aware one (or aware
 * itself); `aware` tells whether an ancestor already announces it. */
static Window Search(Display* display, Window window, const char* name, int aware)
{
    aware = aware || AnnouncesXdnd(display, window);
    char found[256];
    XToolWindowName(display, window, found, sizeof found);
    XWindowAttributes attributes;
    if (strcmp(found, name) == 0 && XGetWindowAttributes(display, window, &attributes) &&
        attributes.map_state == IsViewable && aware)
        return window;
    Window root, parent, *children = NULL;
    unsigned int childCount = 0;
    if (!XQueryTree(display, window, &root, &parent, &children, &childCount)) return 0;
    Window result = 0;
    for (unsigned int i = 0; i < childCount && !result; ++i)
        result = Search(display, children[i], name, aware);
    if (children) XFree(children);
    return result;
}

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 3) {
        fprintf(stderr, "usage: x_find_window NAME [PID]\n");
        return 2;
    }
    Display* display = XToolOpen("x_find_window");
    XdndAware = XInternAtom(display, "XdndAware", False);
    const pid_t watched = argc == 3 ? (pid_t)atol(argv[2]) : 0;
    /* Told of every window made, mapped, renamed or destroyed, so that it looks again then. */
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask | PropertyChangeMask);
    while (XToolSeconds() < XToolWaitLimit()) {
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
        }
        Window window = Search(display, DefaultRootWindow(display), argv[1], 0);
        XToolTakeErrors(NULL, 0);
        if (window) {
            printf("0x%lx\n", window);
            XCloseDisplay(display);
            return 0;
        }
        if (watched && kill(watched, 0) != 0)
            XToolFail("process %ld ended before a window named %s was shown", (long)watched, argv[1]);
        XToolWaitForEvent(display, 0.1);
    }
    XToolFail("no viewable window named %s that takes XDND drops within %d s", argv[1], XToolWaitLimit());
    return 1;
}
