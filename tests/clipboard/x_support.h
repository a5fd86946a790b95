/* What the X11 test tools share: the display, the wait limit, and X errors on windows that
 * went away, which are expected while other clients create and destroy their windows. */
#pragma once

#include <X11/Xlib.h>

/* Prints "PROGRAM: what" on standard error and exits 1. */
void XToolFail(const char* what, ...);
/* Opens the display; a display that cannot be opened ends the tool. Errors on windows that
 * went away (BadWindow, BadMatch, BadDrawable) are counted instead of ending it. */
Display* XToolOpen(const char* program);
/* The number of such errors since the last call, and the last one's description. */
int XToolTakeErrors(char* description, int size);
/* Seconds since the tool started, and how long it may wait for a condition in all:
 * ZELVORA_WAIT_SECONDS, 180 seconds by default. */
double XToolSeconds(void);
int XToolWaitLimit(void);
/* Waits up to `seconds` for an event on the display's connection. */
void XToolWaitForEvent(Display* display, double seconds);
/* The text of a window's WM_NAME, or "" (also for a window that went away); `size` > 0. */
void XToolWindowName(Display* display, Window window, char* name, int size);
