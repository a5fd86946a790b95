/* Asks an X11 window to close as a window manager does when its close button is clicked:
 * a WM_DELETE_WINDOW client message of the WM_PROTOCOLS kind.
 *   x_close_request WINDOW-ID */
#include <X11/Xlib.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "x_support.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: x_close_request WINDOW-ID\n");
        return 2;
    }
    Display* display = XToolOpen("x_close_request");
    Window window = (Window)strtoul(argv[1], NULL, 0);
    XEvent event;
    memset(&event, 0, sizeof event);
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = (long)XInternAtom(display, "WM_DELETE_WINDOW", False);
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XSync(display, False);
    char error[256];
    if (XToolTakeErrors(error, sizeof error)) XToolFail("the window 0x%lx went away (%s)", window, error);
    XCloseDisplay(display);
    return 0;
}
