"""The bubble and the viewer on a desktop with a window manager and a panel, as users have
them: places in the work area, the bubble above the viewer, a second click hiding it, a drag.
The same cases run under openbox and under xfwm4."""

import os
import time
import unittest

from desktop import Desktop, wait_for
from pages import Pages
from service import LOCAL_PROGRAM, Service

MAIN = "塔岚桌面端"
TEAL = (0x17, 0x6E, 0x65)


def near(colour, expected, tolerance=24):  # the ring darkens under the pointer
    return all(abs(a - b) <= tolerance for a, b in zip(colour, expected))
LESSON_PAGE = "<!doctype html><meta charset=utf-8><title>课件</title><body style='background:#f4e9c8'><h1>课件</h1>"


class WindowManagerCases:
    WM = None
    # A task bar at the bottom and a dock on the right: the work area is 1220 x 760 at (0, 0).
    STRUTS = (("bottom", 40), ("right", 60))

    def setUp(self):
        self.d = Desktop(1280, 800, wm=self.WM, struts=self.STRUTS).start()
        self.addCleanup(self.d.stop)
        self.area = self.d.expected_work_area()
        self.assertEqual(self.d.work_area(), self.area)

    def shot(self, name):
        self.d.screenshot(f"wm-{self.WM}-{name}.png")

    def test_panel_and_bubble_lie_in_the_work_area_and_a_drag_is_saved(self):
        d = self.d
        ax, ay, aw, ah = self.area
        d.start_program()
        window = d.find_window(MAIN)
        # First start, signed out: the panel, its right edge 16 points inside the work area.
        x, y, w, h = d.wait_geometry(window, lambda g: g[2] == 342, what="the panel")
        self.assertEqual((x + w, h), (ax + aw - 16, 520))
        self.assertTrue(ay <= y and y + h <= ay + ah, (x, y, w, h))
        # The page is drawn: the teal button of the sign-in view.
        d.wait_panel_drawn((x, y, w, h))
        self.shot("panel")
        # "−" collapses it to the bubble at the panel's corner, inside the work area.
        d.click(x + w - 27, y + 34)
        bx, by, _, _ = d.wait_geometry(window, lambda g: g[2] == 74, what="the bubble")
        self.assertEqual((bx, by), (x, y))
        time.sleep(0.5)
        d.drag((bx + 37, by + 37), (bx + 37 - 400, by + 37 + 150), steps=15)
        nx, ny, _, _ = d.wait_geometry(window, lambda g: g[0] < bx - 350, what="the dragged bubble")
        self.assertEqual((nx, ny), (bx - 400, by + 150))
        store = wait_for(lambda: (lambda s: s if s.get("position") == {"x": float(nx), "y": float(ny)} else None)(
            d.read_store()), what="the dragged place saved")
        self.assertEqual(store["position"], {"x": float(nx), "y": float(ny)})
        time.sleep(0.5)
        self.assertEqual(d.geometry(window)[2], 74)
        self.shot("dragged")

    def test_the_bubble_stays_above_the_viewer_and_hides_it(self):
        d = self.d
        ax, ay, aw, ah = self.area
        pages = Pages({"/lesson": (200, {"Content-Type": "text/html; charset=utf-8"}, LESSON_PAGE)})
        self.addCleanup(pages.stop)
        cookie = "__Host-ts_session=preset-1"
        service = Service(d.root, sessions=[cookie],
                          items=[{"id": "0b9f7a52-4a52-4c1e-9f3e-2f1c7c1f4a10", "title": "课件",
                                  "url": pages.base + "/lesson", "color": "#245cff"}])
        self.addCleanup(service.stop)
        d.store_cookie(cookie)
        d.start_program(extra_env={"SSL_CERT_FILE": service.ca_file}, program=LOCAL_PROGRAM)
        main = d.find_window(MAIN)
        wait_for(lambda: service.requests("/api/desktop/menu"), timeout=20, what="the start-up synchronisation")
        # The bubble's first place: 16 points from the work area's right edge, at 48 % of its height.
        x, y, w, h = d.wait_geometry(main, lambda g: g[2] == 74, what="the bubble")
        self.assertEqual((x, y), (ax + aw - 90, ay + round(0.48 * ah)))
        time.sleep(1.0)

        d.click(x + 37, y + 37)
        viewer = d.find_window("塔岚 · 课件", timeout=20)
        wait_for(lambda: any("/lesson" in r["path"] for r in pages.requests), what="the lesson loaded")
        wait_for(lambda: d.above(main, viewer), timeout=10, what="the bubble above the viewer")
        time.sleep(1.0)
        self.assertTrue(d.above(main, viewer), d.stacking())
        # And on screen: the bubble's teal ring over the viewer's page.
        self.assertTrue(near(d.pixel(x + 20, y + 37), TEAL), d.pixel(x + 20, y + 37))
        self.shot("viewer-opened")

        # The user works in the viewer: it comes forward, and the bubble goes back above it.
        d.click(ax + 300, ay + 300)
        time.sleep(1.0)
        wait_for(lambda: d.above(main, viewer), timeout=10, what="the bubble above the focused viewer")
        self.assertTrue(near(d.pixel(x + 20, y + 37), TEAL), d.pixel(x + 20, y + 37))
        self.shot("viewer-focused")

        # A second click on the bubble's place reaches the bubble and hides the viewer.
        d.click(x + 37, y + 37)
        wait_for(lambda: not d.is_mapped(viewer), timeout=10, what="the viewer hidden")
        self.assertEqual(d.geometry(main)[:2], (x, y))
        time.sleep(0.5)
        self.shot("viewer-hidden")


class Openbox(WindowManagerCases, unittest.TestCase):
    WM = "openbox"


class Xfwm4(WindowManagerCases, unittest.TestCase):
    WM = "xfwm4"


if __name__ == "__main__":
    unittest.main()
