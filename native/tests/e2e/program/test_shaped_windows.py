"""The transparent window "main" on desktops with and without a compositor: around the bubble's
circle and the panel's rounded corners the desktop shows, never a black square."""

import time
import unittest

from desktop import Desktop

MAIN = "塔岚桌面端"
DESKTOP = (0x3A, 0x6E, 0xA5)
TEAL = (0x17, 0x6E, 0x65)


def near(colour, expected, tolerance=24):
    return all(abs(a - b) <= tolerance for a, b in zip(colour, expected))


class ShapeCases:
    WM = None

    def setUp(self):
        self.d = Desktop(1280, 800, wm=self.WM, backdrop=DESKTOP).start()
        self.addCleanup(self.d.stop)

    def pixels(self, x, y, points):
        """The screen's colours at (x + dx, y + dy) for each (dx, dy), from one capture."""
        xs = [dx for dx, _ in points]
        ys = [dy for _, dy in points]
        left, top = x + min(xs), y + min(ys)
        w, h = max(xs) - min(xs) + 1, max(ys) - min(ys) + 1
        region = self.d.region(left, top, w, h)
        return {(dx, dy): region[(y + dy - top) * w + (x + dx - left)] for dx, dy in points}

    def assert_desktop_at(self, x, y, points, what):
        seen = self.pixels(x, y, points)
        wrong = {p: c for p, c in seen.items() if not near(c, DESKTOP, 8)}
        self.assertEqual(wrong, {}, f"{what}: not the desktop under the window's corners")

    def test_bubble_and_panel_corners_show_the_desktop(self):
        d = self.d
        d.start_program()
        window = d.find_window(MAIN)
        x, y, w, h = d.wait_geometry(window, lambda g: g[2] == 342, what="the panel")
        d.wait_panel_drawn((x, y, w, h))
        d.screenshot(f"shape-{self.WM}-panel.png")
        # The panel's corners are rounded with a radius of 10: its corner pixels lie outside.
        corners = [(0, 0), (1, 0), (0, 1), (w - 1, 0), (w - 2, 0), (0, h - 1), (w - 1, h - 1)]
        self.assert_desktop_at(x, y, corners, "panel")
        # Its edges between the corners are the panel's own.
        self.assertFalse(near(self.pixels(x, y, [(w // 2, 0)])[(w // 2, 0)], DESKTOP, 8))

        d.click(x + w - 27, y + 34)
        bx, by, _, _ = d.wait_geometry(window, lambda g: g[2] == 74, what="the bubble")
        time.sleep(1.0)
        d.screenshot(f"shape-{self.WM}-bubble.png")
        # The 62-point circle 6 points in from each edge: the window's corners and the middles of
        # its edges lie outside it; its ring is teal.
        outside = [(dx, dy) for dx in range(4) for dy in range(4)] + [(73, 0), (0, 73), (73, 73), (72, 72),
                                                                      (37, 2), (2, 37), (71, 37), (37, 71)]
        self.assert_desktop_at(bx, by, outside, "bubble")
        self.assertTrue(near(d.pixel(bx + 20, by + 37), TEAL), d.pixel(bx + 20, by + 37))


class Openbox(ShapeCases, unittest.TestCase):
    WM = "openbox"


class Xfwm4(ShapeCases, unittest.TestCase):
    WM = "xfwm4"


class Xfwm4Composited(ShapeCases, unittest.TestCase):
    WM = "xfwm4-composited"


if __name__ == "__main__":
    unittest.main()
