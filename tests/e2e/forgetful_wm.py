"""A window manager of the least kind, for the scale change test. It maps windows and grants their
requests to move and resize them, but it may take a window for resized that is not. So mutter does at
times with Xwayland's native scaling: it resizes a frame for a new factor but not the window in it, tells
the window of the new size in a synthetic ConfigureNotify, and then takes the window's request for that
size as done. Told on its standard input
- "tell WINDOW X Y WIDTH HEIGHT", it tells the window of that size alone, before any request;
- "hold", it answers the next request of each window to resize it with word of the size asked for alone.
Either way, it drops the window's requests for that size without a word, until one asks for another
size. It writes "ready" on its standard output once it manages the root window's children, and ends
when its standard input does."""

import ctypes
import ctypes.util
import select
import sys

MAP_REQUEST, CONFIGURE_NOTIFY, CONFIGURE_REQUEST = 20, 22, 23
STRUCTURE_NOTIFY_MASK, SUBSTRUCTURE_NOTIFY_MASK, SUBSTRUCTURE_REDIRECT_MASK = 1 << 17, 1 << 19, 1 << 20
WIDTH_AND_HEIGHT = (1 << 2) | (1 << 3)


class MapRequest(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("parent", ctypes.c_ulong), ("window", ctypes.c_ulong)]


class ConfigureRequest(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("parent", ctypes.c_ulong), ("window", ctypes.c_ulong),
                ("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("above", ctypes.c_ulong), ("detail", ctypes.c_int),
                ("value_mask", ctypes.c_ulong)]


class Configure(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("event", ctypes.c_ulong), ("window", ctypes.c_ulong),
                ("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("above", ctypes.c_ulong), ("override_redirect", ctypes.c_int)]


class Event(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("map_request", MapRequest), ("configure_request", ConfigureRequest),
                ("configure", Configure), ("size", ctypes.c_long * 24)]


class WindowChanges(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("sibling", ctypes.c_ulong), ("stack_mode", ctypes.c_int)]


xlib = ctypes.CDLL(ctypes.util.find_library("X11"))
xlib.XOpenDisplay.restype = ctypes.c_void_p
xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
xlib.XDefaultRootWindow.restype = ctypes.c_ulong
xlib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
xlib.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
xlib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
xlib.XFlush.argtypes = [ctypes.c_void_p]
xlib.XPending.argtypes = [ctypes.c_void_p]
xlib.XConnectionNumber.argtypes = [ctypes.c_void_p]
xlib.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.POINTER(Event)]
xlib.XMapWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
xlib.XConfigureWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_uint, ctypes.POINTER(WindowChanges)]
xlib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(Event)]
ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
xlib.XSetErrorHandler.argtypes = [ERROR_HANDLER]
# A window may be gone by the time its request is granted; Xlib's own handler would end the process.
ignore_errors = ERROR_HANDLER(lambda display, error: 0)
xlib.XSetErrorHandler(ignore_errors)

display = xlib.XOpenDisplay(None)
if not display:
    sys.exit("cannot open the display")
xlib.XSelectInput(display, xlib.XDefaultRootWindow(display), SUBSTRUCTURE_REDIRECT_MASK | SUBSTRUCTURE_NOTIFY_MASK)
xlib.XSync(display, 0)
print("ready", flush=True)



def tell(window, x, y, width, height):
    word = Event()
    word.configure = Configure(type=CONFIGURE_NOTIFY, send_event=1, event=window, window=window, x=x, y=y,
                               width=width, height=height)
    xlib.XSendEvent(display, window, 0, STRUCTURE_NOTIFY_MASK, ctypes.byref(word))


# The size each window is taken to have, where it has not.
believed = {}
# The windows whose next request to resize is to be answered with word alone.
held = None
event = Event()
while True:
    while xlib.XPending(display):
        xlib.XNextEvent(display, ctypes.byref(event))
        if event.type == MAP_REQUEST:
            xlib.XMapWindow(display, event.map_request.window)
        elif event.type == CONFIGURE_REQUEST:
            request = event.configure_request
            # The request's fields not asked for hold the window's geometry as it is.
            size = (request.width, request.height)
            resizes = request.value_mask & WIDTH_AND_HEIGHT
            if resizes and held is not None and request.window not in held:
                held.add(request.window)
                believed[request.window] = size
                tell(request.window, request.x, request.y, *size)
            elif not resizes or believed.get(request.window) != size:
                if resizes:
                    believed.pop(request.window, None)
                changes = WindowChanges(request.x, request.y, request.width, request.height, request.border_width,
                                        request.above, request.detail)
                xlib.XConfigureWindow(display, request.window, request.value_mask, ctypes.byref(changes))
    xlib.XFlush(display)
    readable, _, _ = select.select([xlib.XConnectionNumber(display), sys.stdin], [], [])
    if sys.stdin in readable:
        line = sys.stdin.readline()
        if not line:
            break
        command, *values = line.split()
        if command == "hold":
            held = set()
        elif command == "tell":
            window, x, y, width, height = map(int, values)
            believed[window] = (width, height)
            tell(window, x, y, width, height)
