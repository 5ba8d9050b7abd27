"""The panel page in the real program: the bubble, the panel, a drag, the countdown."""

import os
import time
import unittest

from desktop import Desktop, wait_for

MAIN = "塔岚桌面端"
TEAL = (0x17, 0x6E, 0x65)


def near(colour, expected, tolerance=12):
    return all(abs(a - b) <= tolerance for a, b in zip(colour, expected))


class PanelPageTest(unittest.TestCase):
    def setUp(self):
        self.d = Desktop(1280, 800).start()
        self.addCleanup(self.d.stop)
        self.d.start_program()
        self.window = self.d.find_window(MAIN)
        # First start: the sign-in panel; "−" in its header returns it to the bubble.
        self.panel = self.d.wait_geometry(self.window, lambda g: g[2] == 342, what="the panel")
        self.d.wait_panel_drawn(self.panel)

    def collapse(self):
        x, y, w, _ = self.panel
        self.d.click(x + w - 27, y + 34)
        return self.d.wait_geometry(self.window, lambda g: g[2] == 74, what="the bubble")

    def test_bubble_is_teal_and_a_click_opens_the_sign_in_panel(self):
        d = self.d
        x, y, w, h = self.collapse()
        time.sleep(0.5)
        d.screenshot("page-bubble.png")
        # The ring of the disc, off the white letter and the orange dot.
        self.assertTrue(near(d.pixel(x + 20, y + 37), TEAL), d.pixel(x + 20, y + 37))
        # Corners of the transparent window show what lies beneath (the black root window).
        self.assertEqual(d.pixel(x + 1, y + 1), (0, 0, 0))
        d.click(x + 37, y + 37)
        px, py, pw, ph = d.wait_geometry(self.window, lambda g: g[2] == 342, what="the panel after a click")
        time.sleep(0.5)
        d.screenshot("page-panel.png")
        # The sign-in view: the teal button "激活悬浮球" below the code field.
        self.assertTrue(any(near(d.pixel(px + 171, yy), TEAL) for yy in range(py + 200, py + 300, 4)))

    def test_a_drag_moves_the_bubble_and_saves_its_place(self):
        d = self.d
        x, y, _, _ = self.collapse()
        time.sleep(0.5)
        d.drag((x + 37, y + 37), (x + 37 - 300, y + 37 - 100), steps=15)
        nx, ny, _, _ = d.wait_geometry(self.window, lambda g: g[0] < x - 250, what="the moved bubble")
        self.assertEqual((nx, ny), (x - 300, y - 100))
        store = wait_for(lambda: (lambda s: s if s.get("position") else None)(d.read_store()), what="a saved position")
        self.assertEqual(store["position"], {"x": float(x - 300), "y": float(y - 100)})
        # The release after a drag is no click: the bubble stays a bubble.
        time.sleep(0.7)
        self.assertEqual(d.geometry(self.window)[2], 74)
        d.screenshot("page-dragged.png")

    def test_right_click_opens_the_panel_while_signed_out(self):
        d = self.d
        x, y, _, _ = self.collapse()
        time.sleep(0.3)
        d.click(x + 37, y + 37, button=3)
        d.wait_geometry(self.window, lambda g: g[2] == 342, what="the panel after a right click")


if __name__ == "__main__":
    unittest.main()
