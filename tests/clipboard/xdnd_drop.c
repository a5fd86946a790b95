/* Drops files on an X11 window with the XDND protocol, as a file manager does.
 *   xdnd_drop WINDOW-ID FILE...
 * The files are offered as text/uri-list (file:// URIs of their absolute paths) and dropped
 * at the middle of the window. Exits 0 when the target has accepted and finished the drop. */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <time.h>

static Display* display;
static Atom XdndAware, XdndSelection, XdndEnter, XdndPosition, XdndStatus, XdndDrop,
    XdndFinished, XdndLeave, XdndActionCopy, UriList, Targets;
static Window source, target;
static char* uris;

static void Fail(const char* what)
{
    fprintf(stderr, "xdnd_drop: %s\n", what);
    exit(1);
}

/* Appends `path` as a file:// URI, every byte outside the unreserved set percent-encoded. */
static void AppendUri(char** list, size_t* length, const char* path)
{
    size_t needed = *length + strlen("file://") + 3 * strlen(path) + 3;
    *list = realloc(*list, needed);
    if (!*list) Fail("out of memory");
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

/* Serves selection requests until a client message of `type` arrives; false on timeout. */
static int WaitFor(Atom type, XClientMessageEvent* result, int seconds)
{
    time_t end = time(NULL) + seconds;
    int fd = ConnectionNumber(display);
    while (time(NULL) < end) {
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
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(fd, &readable);
        struct timeval wait = {0, 100000};
        select(fd + 1, &readable, NULL, NULL, &wait);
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

int main(int argc, char** argv)
{
    if (argc < 3) Fail("usage: xdnd_drop WINDOW-ID FILE...");
    display = XOpenDisplay(NULL);
    if (!display) Fail("cannot open the display");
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
        if (!path) Fail("a file to drop does not exist");
        AppendUri(&uris, &length, path);
        free(path);
    }

    long version = 0;
    target = FindAwareWindow((Window)strtoul(argv[1], NULL, 0), &version);
    if (!target) Fail("the window does not accept XDND drops");
    if (version > 5) version = 5;

    Window root = DefaultRootWindow(display);
    source = XCreateSimpleWindow(display, root, 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(display, XdndSelection, source, CurrentTime);
    if (XGetSelectionOwner(display, XdndSelection) != source) Fail("cannot own XdndSelection");

    XWindowAttributes attributes;
    XGetWindowAttributes(display, target, &attributes);
    int x, y;
    Window child;
    XTranslateCoordinates(display, target, root, attributes.width / 2, attributes.height / 2, &x,
                          &y, &child);

    XClientMessageEvent reply;
    SendMessageToTarget(XdndEnter, version << 24, (long)UriList, None, None);
    SendMessageToTarget(XdndPosition, 0, (long)x << 16 | y, CurrentTime, (long)XdndActionCopy);
    if (!WaitFor(XdndStatus, &reply, 20)) Fail("no XdndStatus from the target");
    if (!(reply.data.l[1] & 1)) {
        SendMessageToTarget(XdndLeave, 0, 0, 0, 0);
        Fail("the target refused the drop");
    }
    SendMessageToTarget(XdndDrop, 0, CurrentTime, 0, 0);
    if (!WaitFor(XdndFinished, &reply, 20)) Fail("no XdndFinished from the target");
    XCloseDisplay(display);
    free(uris);
    return 0;
}
