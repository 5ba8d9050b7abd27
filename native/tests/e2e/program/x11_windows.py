"""Windows of the test's own desktop, placed where the test says and of the kind it says (a
desktop's wallpaper, a task bar), through Xlib: what backdrop.py and strut.py share."""

import ctypes
import ctypes.util
import signal
import sys

x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XDefaultRootWindow.restype = ctypes.c_ulong
x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x11.XDisplayWidth.argtypes = [ctypes.c_void_p, ctypes.c_int]
x11.XDisplayHeight.argtypes = [ctypes.c_void_p, ctypes.c_int]
x11.XCreateSimpleWindow.restype = ctypes.c_ulong
x11.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                    ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_ulong]
x11.XInternAtom.restype = ctypes.c_ulong
x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x11.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int,
                                ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
x11.XMapWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x11.XFlush.argtypes = [ctypes.c_void_p]

XA_ATOM, XA_CARDINAL, XA_WM_SIZE_HINTS, PROP_MODE_REPLACE = 4, 6, 41, 0
US_POSITION_SIZE_P_POSITION_SIZE = 1 | 2 | 4 | 8


class Desktop:
    def __init__(self):
        self.display = x11.XOpenDisplay(None)
        if not self.display:
            sys.exit("no display")
        self.root = x11.XDefaultRootWindow(self.display)
        self.width = x11.XDisplayWidth(self.display, 0)
        self.height = x11.XDisplayHeight(self.display, 0)

    def atom(self, name):
        return x11.XInternAtom(self.display, name.encode(), 0)

    def set_longs(self, window, name, kind, values):
        data = (ctypes.c_long * len(values))(*values)
        x11.XChangeProperty(self.display, window, self.atom(name), kind, 32, PROP_MODE_REPLACE, data, len(values))

    def window(self, geometry, colour, window_type):
        """A window of the type at the geometry (x, y, width, height), unmapped."""
        window = x11.XCreateSimpleWindow(self.display, self.root, *geometry, 0, 0, colour)
        # The place is the window's own, not the window manager's choice.
        self.set_longs(window, "WM_NORMAL_HINTS", XA_WM_SIZE_HINTS,
                       [US_POSITION_SIZE_P_POSITION_SIZE, *geometry] + [0] * 13)
        self.set_longs(window, "_NET_WM_WINDOW_TYPE", XA_ATOM, [self.atom(window_type)])
        return window

    def show_until_ended(self, windows):
        """Maps the windows, says "ready", and waits for SIGTERM."""
        for window in windows:
            x11.XMapWindow(self.display, window)
        x11.XFlush(self.display)
        print("ready", flush=True)
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
        signal.pause()
