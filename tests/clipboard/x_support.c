/* Shared helpers for the X11 test tools: opening the display with an error handler, a monotonic
   clock counted from that opening, the wait limit, waiting on the connection and reading a
   window's name. XToolOpen must come first, since it sets the program name used by XToolFail and
   the start time that XToolSeconds subtracts. OnXError and XToolTakeErrors share errorCount and
   lastError: the handler counts errors on vanished windows, and tools read and reset that count
   after their requests. */
#define _POSIX_C_SOURCE 200809L
#include "x_support.h"

#include <X11/Xutil.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <time.h>

static const char* toolName = "x tool";
static int errorCount;
static char lastError[256];

void XToolFail(const char* what, ...)
{
    va_list arguments;
    va_start(arguments, what);
    fprintf(stderr, "%s: ", toolName);
    vfprintf(stderr, what, arguments);
    fputc('\n', stderr);
    va_end(arguments);
    exit(1);
}

/* Errors other than BadWindow, BadMatch and BadDrawable end the tool; those three are counted,
   only the latest text is kept, and returning 0 lets Xlib carry on. */
static int OnXError(Display* display, XErrorEvent* error)
{
    char text[160] = "";
    XGetErrorText(display, error->error_code, text, sizeof text);
    if (error->error_code != BadWindow && error->error_code != BadMatch &&
        error->error_code != BadDrawable)
        XToolFail("X error %s in request %d on resource 0x%lx", text, error->request_code,
                  error->resourceid);
    ++errorCount;
    snprintf(lastError, sizeof lastError, "%s in request %d on window 0x%lx", text,
             error->request_code, error->resourceid);
    return 0;
}

static double StartTime(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}
/* Zero until XToolOpen sets it. */
static double startedAt;

Display* XToolOpen(const char* program)
{
    toolName = program;
    startedAt = StartTime();
    Display* display = XOpenDisplay(NULL);
    if (!display) XToolFail("cannot open the display %s", getenv("DISPLAY") ? getenv("DISPLAY") : "(unset)");
    XSetErrorHandler(OnXError);
    return display;
}

int XToolTakeErrors(char* description, int size)
{
    int count = errorCount;
    if (description && size > 0) snprintf(description, (size_t)size, "%s", lastError);
    errorCount = 0;
    return count;
}

double XToolSeconds(void)
{
    return StartTime() - startedAt;
}

int XToolWaitLimit(void)
{
    const char* setting = getenv("ZELVORA_WAIT_SECONDS");
    int seconds = setting ? atoi(setting) : 0;
    /* A missing, non-numeric, zero or negative setting gives 180; "30" gives 30. */
    return seconds > 0 ? seconds : 180;
}

void XToolWaitForEvent(Display* display, double seconds)
{
    /* Events Xlib has already queued do not make the socket readable, so select could otherwise
       sleep the full time for nothing. */
    if (XPending(display)) return;
    int fd = ConnectionNumber(display);
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(fd, &readable);
    /* Splits the wait into whole seconds and microseconds: 0.05 gives {0, 50000}. The result of
       select is ignored, and callers check XPending again. */
    struct timeval wait = {(time_t)seconds, (suseconds_t)((seconds - (double)(time_t)seconds) * 1e6)};
    select(fd + 1, &readable, NULL, NULL, &wait);
}

void XToolWindowName(Display* display, Window window, char* name, int size)
{
    name[0] = '\0';
    XTextProperty property;
    if (XGetWMName(display, window, &property) && property.value) {
        /* The precision bounds the copy by nitems rather than by a terminating byte, and snprintf
           cuts the text to fit `size`. */
        snprintf(name, (size_t)size, "%.*s", (int)property.nitems, (const char*)property.value);
        XFree(property.value);
    }
}
