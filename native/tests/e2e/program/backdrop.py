"""A desktop of the test's own: a window of the desktop type in one colour over the whole screen,
which window managers keep below every other window, as a desktop's wallpaper is. Runs until it
is ended.

Usage: backdrop.py RRGGBB"""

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

XA_ATOM, XA_WM_SIZE_HINTS, PROP_MODE_REPLACE = 4, 41, 0
US_POSITION_SIZE_P_POSITION_SIZE = 1 | 2 | 4 | 8


def main():
    display = x11.XOpenDisplay(None)
    if not display:
        sys.exit("no display")
    root = x11.XDefaultRootWindow(display)
    geometry = (0, 0, x11.XDisplayWidth(display, 0), x11.XDisplayHeight(display, 0))
    atom = lambda name: x11.XInternAtom(display, name.encode(), 0)
    window = x11.XCreateSimpleWindow(display, root, *geometry, 0, 0, int(sys.argv[1], 16))
    hints = (ctypes.c_long * 18)(US_POSITION_SIZE_P_POSITION_SIZE, *geometry)
    x11.XChangeProperty(display, window, atom("WM_NORMAL_HINTS"), XA_WM_SIZE_HINTS, 32, PROP_MODE_REPLACE, hints, 18)
    kind = (ctypes.c_long * 1)(atom("_NET_WM_WINDOW_TYPE_DESKTOP"))
    x11.XChangeProperty(display, window, atom("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PROP_MODE_REPLACE, kind, 1)
    x11.XMapWindow(display, window)
    x11.XFlush(display)
    print("ready", flush=True)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    signal.pause()


if __name__ == "__main__":
    main()
