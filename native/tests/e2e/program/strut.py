"""A panel of the test's own: a dock window that reserves a strip of the screen through
_NET_WM_STRUT_PARTIAL, as a desktop's task bar does. Runs until it is ended.

Usage: strut.py SIDE:SIZE ... (SIDE is left, right, top or bottom)"""

import sys

from x11_windows import XA_CARDINAL, Desktop


def main():
    desktop = Desktop()
    width, height = desktop.width, desktop.height
    windows = []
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
        window = desktop.window(geometry, 0x2B3A55, "_NET_WM_WINDOW_TYPE_DOCK")
        desktop.set_longs(window, "_NET_WM_STRUT_PARTIAL", XA_CARDINAL, strut)
        desktop.set_longs(window, "_NET_WM_STRUT", XA_CARDINAL, strut[:4])
        windows.append(window)
    desktop.show_until_ended(windows)


if __name__ == "__main__":
    main()
