/* Drops files on an X11 window with the XDND protocol, as a file manager does.
 *   xdnd_drop WINDOW-ID FILE...
 * The files are offered as text/uri-list (file:// URIs of their absolute paths) and dropped
 * at the middle of the window. Exits 0 when the target has accepted and finished the drop.
 * A target that does not answer yet (busy, or not yet watching for XDND) is offered the drop
 * again, enter and position anew as a pointer moving in would, until the wait limit; a window
 * that went away or refuses the drop fails at once. */
#define _DEFAULT_SOURCE
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "x_support.h"

static Display* display;
static Atom XdndAware, XdndSelection, XdndEnter, XdndPosition, XdndStatus, XdndDrop,
    XdndFinished, XdndLeave, XdndActionCopy, UriList, Targets;
static Window source, target;
static char* uris;

/* Appends `path` as a file:// URI, every byte outside the unreserved set percent-encoded. */
static void AppendUri(char** list, size_t* length, const char* path)
{
    size_t needed = *length + strlen("file://") + 3 * strlen(path) + 3;
    *list = realloc(*list, needed);
    if (!*list) XToolFail("out of memory");
    *length += (size_t)sprintf(*list + *length, "file://");
    for (const unsigned char* p = (const unsigned char*)path; *p; ++p) {
        if (isalnum(*p) || strchr("/-._~", *p))
            (*list)[(*length)++] = (char)*p;
        else
            *length += (size_t)sprintf(*list + *length, "%%%02X", *p);
    }
    *length += (size_t)sprintf(*list + *length, "\r\n");
}

static void SendMessageToTarget(Atom type, long l1, long l2, long l3, long l4)
{
    XEvent event;
    memset(&event, 0, sizeof event);
    event.xclient.type = ClientMessage;
    event.xclient.display = display;
    event.xclient.window = target;
    event.xclient.message_type = type;
    event.xclient.format = 32;
    event.xclient.data.l[0] = (long)source;
    event.xclient.data.l[1] = l1;
    event.xclient.data.l[2] = l2;
    event.xclient.data.l[3] = l3;
    event.xclient.data.l[4] = l4;
    XSendEvent(display, target, False, NoEventMask, &event);
    XFlush(display);
}

/* Hands the URI list (or the list of targets) to whoever asks for the selection. */
static void AnswerSelectionRequest(const XSelectionRequestEvent* request)
{
    XEvent reply;
    memset(&reply, 0, sizeof reply);
    reply.xselection.type = SelectionNotify;
    reply.xselection.requestor = request->requestor;
    reply.xselection.selection = request->selection;
    reply.xselection.target = request->target;
    reply.xselection.time = request->time;
    reply.xselection.property = request->property ? request->property : request->target;
    if (request->target == UriList) {
        XChangeProperty(display, request->requestor, reply.xselection.property, UriList, 8,
                        PropModeReplace, (const unsigned char*)uris, (int)strlen(uris));
    } else if (request->target == Targets) {
        Atom offered[2] = {Targets, UriList};
        XChangeProperty(display, request->requestor, reply.xselection.property, XA_ATOM, 32,
                        PropModeReplace, (const unsigned char*)offered, 2);
    } else {
        reply.xselection.property = None;
    }
    XSendEvent(display, request->requestor, False, NoEventMask, &reply);
    XFlush(display);
}

static void FailOnLostWindow(Window window);

/* Serves selection requests until a client message of `type` arrives or `seconds` pass. A
 * target whose window has gone meanwhile (its program ended) fails at once. */
static int WaitFor(Atom type, XClientMessageEvent* result, double seconds)
{
    const double end = XToolSeconds() + seconds;
    while (XToolSeconds() < end) {
        XWindowAttributes attributes;
        XGetWindowAttributes(display, target, &attributes);
        FailOnLostWindow(target);
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == SelectionRequest)
                AnswerSelectionRequest(&event.xselectionrequest);
            else if (event.type == ClientMessage && event.xclient.message_type == type) {
                *result = event.xclient;
                return 1;
            }
        }
        XToolWaitForEvent(display, 0.05);
    }
    return 0;
}

/* The window itself or its nearest ancestor that announces XDND; its protocol version. */
static Window FindAwareWindow(Window window, long* version)
{
    while (window) {
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = NULL;
        if (XGetWindowProperty(display, window, XdndAware, 0, 1, False, AnyPropertyType, &type,
                               &format, &count, &after, &data) == Success && data && count == 1) {
            *version = (long)*(Atom*)data;
            XFree(data);
            return window;
        }
        if (data) XFree(data);
        Window root, parent, *children = NULL;
        unsigned int childCount;
        if (!XQueryTree(display, window, &root, &parent, &children, &childCount)) return 0;
        if (children) XFree(children);
        window = parent == root ? 0 : parent;
    }
    return 0;
}

/* A window of ours went away while it was looked at: that outcome is final. */
static void FailOnLostWindow(Window window)
{
    char error[256];
    if (XToolTakeErrors(error, sizeof error))
        XToolFail("the window 0x%lx went away (%s)", window, error);
}

int main(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: xdnd_drop WINDOW-ID FILE...\n");
        return 2;
    }
    display = XToolOpen("xdnd_drop");
    XdndAware = XInternAtom(display, "XdndAware", False);
    XdndSelection = XInternAtom(display, "XdndSelection", False);
    XdndEnter = XInternAtom(display, "XdndEnter", False);
    XdndPosition = XInternAtom(display, "XdndPosition", False);
    XdndStatus = XInternAtom(display, "XdndStatus", False);
    XdndDrop = XInternAtom(display, "XdndDrop", False);
    XdndFinished = XInternAtom(display, "XdndFinished", False);
    XdndLeave = XInternAtom(display, "XdndLeave", False);
    XdndActionCopy = XInternAtom(display, "XdndActionCopy", False);
    UriList = XInternAtom(display, "text/uri-list", False);
    Targets = XInternAtom(display, "TARGETS", False);

    size_t length = 0;
    for (int i = 2; i < argc; ++i) {
        char* path = realpath(argv[i], NULL);
        if (!path) XToolFail("%s does not exist", argv[i]);
        AppendUri(&uris, &length, path);
        free(path);
    }

    const Window given = (Window)strtoul(argv[1], NULL, 0);
    Window root = DefaultRootWindow(display);
    source = XCreateSimpleWindow(display, root, 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(display, XdndSelection, source, CurrentTime);
    if (XGetSelectionOwner(display, XdndSelection) != source) XToolFail("cannot own XdndSelection");

    /* Each offer waits longer for an answer than the one before: a busy target answers late. */
    const char* lastProblem = "no offer made";
    double answerWait = 1;
    XClientMessageEvent reply;
    long version = 0;
    for (;;) {
        if (XToolSeconds() > XToolWaitLimit())
            XToolFail("the window 0x%lx took no drop within %d s: %s", given, XToolWaitLimit(), lastProblem);
        target = FindAwareWindow(given, &version);
        FailOnLostWindow(given);
        XWindowAttributes attributes;
        if (!target) {
            lastProblem = "the window does not announce XDND";
        } else if (!XGetWindowAttributes(display, target, &attributes) ||
                   attributes.map_state != IsViewable) {
            FailOnLostWindow(target);
            lastProblem = "the window is not viewable";
        } else {
            if (version > 5) version = 5;
            int x, y;
            Window child;
            XTranslateCoordinates(display, target, root, attributes.width / 2, attributes.height / 2,
                                  &x, &y, &child);
            SendMessageToTarget(XdndEnter, version << 24, (long)UriList, None, None);
            SendMessageToTarget(XdndPosition, 0, (long)x << 16 | y, CurrentTime, (long)XdndActionCopy);
            FailOnLostWindow(target);
            if (!WaitFor(XdndStatus, &reply, answerWait)) {
                lastProblem = "no XdndStatus answered the offer";
                SendMessageToTarget(XdndLeave, 0, 0, 0, 0);
            } else if (!(reply.data.l[1] & 1)) {
                /* An answer from a window that is shown: it will not change its mind. */
                SendMessageToTarget(XdndLeave, 0, 0, 0, 0);
                XToolFail("the target refused the drop");
            } else {
                break;
            }
            if (answerWait < 8) answerWait *= 2;
            continue;
        }
        XToolWaitForEvent(display, 0.1);
    }
    SendMessageToTarget(XdndDrop, 0, CurrentTime, 0, 0);
    if (!WaitFor(XdndFinished, &reply, XToolWaitLimit() - XToolSeconds()))
        XToolFail("the target accepted the drop but sent no XdndFinished within %d s", XToolWaitLimit());
    /* From version 5 on, the target says whether it took the drop. */
    if (version >= 5 && !(reply.data.l[1] & 1)) XToolFail("the target did not take the drop");
    XCloseDisplay(display);
    free(uris);
    return 0;
}
