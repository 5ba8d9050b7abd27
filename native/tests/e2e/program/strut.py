"""A panel of the test's own: a dock window that reserves a strip of the screen through
_NET_WM_STRUT_PARTIAL, as a desktop's task bar does. Runs until it is ended.

Usage: strut.py SIDE:SIZE ... (SIDE is left, right, top or bottom)"""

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


def main():
    display = x11.XOpenDisplay(None)
    if not display:
        sys.exit("no display")
    root = x11.XDefaultRootWindow(display)
    width, height = x11.XDisplayWidth(display, 0), x11.XDisplayHeight(display, 0)
    atom = lambda name: x11.XInternAtom(display, name.encode(), 0)
    for arg in sys.argv[1:]:
        side, size = arg.split(":")
        size = int(size)
        # left, right, top, bottom, then the start and end of each side's strip
        strut = [0] * 12
        if side == "left":
            geometry, strut[0], strut[4], strut[5] = (0, 0, size, height), size, 0, height - 1
        elif side == "right":
            geometry, strut[1], strut[6], strut[7] = (width - size, 0, size, height), size, 0, height - 1
        elif side == "top":
            geometry, strut[2], strut[8], strut[9] = (0, 0, width, size), size, 0, width - 1
        else:
            geometry, strut[3], strut[10], strut[11] = (0, height - size, width, size), size, 0, width - 1
        window = x11.XCreateSimpleWindow(display, root, *geometry, 0, 0, 0x2B3A55)
        # The place is the panel's own, not the window manager's choice.
        hints = (ctypes.c_long * 18)(US_POSITION_SIZE_P_POSITION_SIZE, *geometry)
        x11.XChangeProperty(display, window, atom("WM_NORMAL_HINTS"), XA_WM_SIZE_HINTS, 32, PROP_MODE_REPLACE, hints, 18)
        dock = (ctypes.c_long * 1)(atom("_NET_WM_WINDOW_TYPE_DOCK"))
        x11.XChangeProperty(display, window, atom("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PROP_MODE_REPLACE, dock, 1)
        partial = (ctypes.c_long * 12)(*strut)
        x11.XChangeProperty(display, window, atom("_NET_WM_STRUT_PARTIAL"), XA_CARDINAL, 32, PROP_MODE_REPLACE,
                            partial, 12)
        plain = (ctypes.c_long * 4)(*strut[:4])
        x11.XChangeProperty(display, window, atom("_NET_WM_STRUT"), XA_CARDINAL, 32, PROP_MODE_REPLACE, plain, 4)
        x11.XMapWindow(display, window)
    x11.XFlush(display)
    print("ready", flush=True)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    signal.pause()


if __name__ == "__main__":
    main()
