"""A desktop of the test's own: a window of the desktop type in one colour over the whole screen,
which window managers keep below every other window, as a desktop's wallpaper is. Runs until it
is ended.

Usage: backdrop.py RRGGBB"""

import sys

from x11_windows import Desktop


def main():
    desktop = Desktop()
    geometry = (0, 0, desktop.width, desktop.height)
    window = desktop.window(geometry, int(sys.argv[1], 16), "_NET_WM_WINDOW_TYPE_DESKTOP")
    desktop.show_until_ended([window])


if __name__ == "__main__":
    main()
