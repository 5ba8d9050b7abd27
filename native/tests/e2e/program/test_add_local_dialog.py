"""The file dialog of "添加本地 HTML" on a small classroom screen (1366 × 768 with a task bar):
it has its own title, belongs to the window that asked (WM_TRANSIENT_FOR) and lies in the work
area with its frame, under openbox and xfwm4."""

import time
import unittest

from desktop import Desktop, wait_for
from service import LOCAL_PROGRAM, Service

MAIN = "塔岚桌面端"
TITLE = "添加本地 HTML"
COOKIE = "__Host-ts_session=preset-1"


class DialogCases:
    WM = None

    def setUp(self):
        self.d = Desktop(1366, 768, wm=self.WM, struts=(("bottom", 40),)).start()
        self.addCleanup(self.d.stop)
        self.service = Service(self.d.root, sessions=[COOKIE], items=[])
        self.addCleanup(self.service.stop)

    def frame(self, window):
        """The window with its manager's frame: (x, y, width, height)."""
        info = {}
        for line in self.d.x("xwininfo", "-id", window).splitlines():
            key, _, value = line.strip().partition(":")
            info[key] = value.strip()
        x, y = int(info["Absolute upper-left X"]), int(info["Absolute upper-left Y"])
        w, h = int(info["Width"]), int(info["Height"])
        out = self.d.xprop(window, "_NET_FRAME_EXTENTS")
        left, right, top, bottom = [int(v) for v in out.split("=")[1].split(",")] if "=" in out else (0, 0, 0, 0)
        return x - left, y - top, w + left + right, h + top + bottom

    def test_the_dialog_is_titled_owned_and_fits_the_work_area(self):
        d = self.d
        d.store_cookie(COOKIE)
        d.start_program(extra_env={"SSL_CERT_FILE": self.service.ca_file}, program=LOCAL_PROGRAM)
        main = d.find_window(MAIN)
        wait_for(lambda: self.service.requests("/api/desktop/menu"), timeout=20, what="the start-up synchronisation")
        x, y, _, _ = d.wait_geometry(main, lambda g: g[2] == 74, what="the bubble")
        time.sleep(1.0)
        # Signed in without items: a click opens the panel (again, should a busy page miss it).
        for attempt in range(3):
            d.click(x + 37, y + 37)
            try:
                px, py, pw, ph = d.wait_geometry(main, lambda g: g[2] == 342, what="the panel")
                break
            except AssertionError:
                if attempt == 2:
                    raise
        time.sleep(1.0)
        d.screenshot(f"dialog-{self.WM}-panel.png")
        d.click(px + pw - 26, py + 179)  # "＋" at the right of the bar "本地 HTML"
        dialog = d.find_window(TITLE, timeout=20)
        d.screenshot(f"dialog-{self.WM}-open.png")
        owner = d.xprop(dialog, "WM_TRANSIENT_FOR")
        self.assertIn("window id #", owner)
        self.assertEqual(int(owner.split("#")[1].strip(), 16), int(main), owner)
        ax, ay, aw, ah = d.expected_work_area()
        inside = lambda f: ax <= f[0] and ay <= f[1] and f[0] + f[2] <= ax + aw and f[1] + f[3] <= ay + ah
        try:
            wait_for(lambda: inside(self.frame(dialog)), timeout=5, what="the dialog in the work area")
        except AssertionError:
            self.fail(f"the dialog {self.frame(dialog)} leaves the work area {(ax, ay, aw, ah)}")
        d.key("Escape")
        wait_for(lambda: d.window_absent(TITLE), what="the dialog closed")


class Openbox(DialogCases, unittest.TestCase):
    WM = "openbox"


class Xfwm4(DialogCases, unittest.TestCase):
    WM = "xfwm4"


if __name__ == "__main__":
    unittest.main()
