"""Quick drags of the bubble and of the panel's header, as a hand makes them (moves 5 ms apart),
under openbox and xfwm4: the window ends where the button was released, keeping the point that
was grabbed under the pointer, and the place saved is the place it has. A press without a move
is still a click."""

import unittest

from desktop import Desktop, wait_for

MAIN = "塔岚桌面端"


class DragCases:
    WM = None

    def setUp(self):
        self.d = Desktop(1280, 800, wm=self.WM).start()
        self.addCleanup(self.d.stop)
        self.d.start_program()
        self.window = self.d.find_window(MAIN)
        self.panel = self.d.wait_geometry(self.window, lambda g: g[2] == 342, what="the panel")
        self.d.wait_panel_drawn(self.panel)

    def drag_and_check(self, grab, moves, width):
        """Drags the window by the point `grab` (from its corner) by each move in turn."""
        d = self.d
        for dx, dy in moves:
            x, y, _, _ = d.geometry(self.window)
            start = (x + grab[0], y + grab[1])
            end = (start[0] + dx, start[1] + dy)
            d.quick_drag(start, end)
            expected = (end[0] - grab[0], end[1] - grab[1])
            close = lambda g: abs(g[0] - expected[0]) <= 2 and abs(g[1] - expected[1]) <= 2
            try:
                got = d.wait_geometry(self.window, close, timeout=5, what="the window at the release point")
            except AssertionError:
                self.fail(f"{self.WM}: dragged by {(dx, dy)}, the window lies at {d.geometry(self.window)[:2]}, "
                          f"not within 2 of {expected}")
            self.assertEqual(got[2], width)
            saved = {"x": float(got[0]), "y": float(got[1])}
            wait_for(lambda: d.read_store().get("position") == saved, timeout=5,
                     what=f"the place {saved} saved (the store has {d.read_store().get('position')})")

    def test_quick_drags_of_the_bubble_and_the_panel_end_at_the_release(self):
        d = self.d
        # The panel by its header, away from its buttons; every place on the screen.
        self.drag_and_check((90, 30), [(-380, -120), (300, 60), (-500, -200)], 342)
        x, y, w, _ = d.geometry(self.window)
        d.click(x + w - 27, y + 34)
        d.wait_geometry(self.window, lambda g: g[2] == 74, what="the bubble")
        self.drag_and_check((37, 37), [(400, 300), (-350, 250), (500, -400), (-600, 100)], 74)
        # A press without a move is a click: signed out, it opens the panel.
        x, y, _, _ = d.geometry(self.window)
        d.click(x + 37, y + 37)
        d.wait_geometry(self.window, lambda g: g[2] == 342, what="the panel after a click")


class Openbox(DragCases, unittest.TestCase):
    WM = "openbox"


class Xfwm4(DragCases, unittest.TestCase):
    WM = "xfwm4"


if __name__ == "__main__":
    unittest.main()
