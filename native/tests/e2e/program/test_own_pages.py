"""The program's own windows show only its own pages: a link dropped on the bubble (text/uri-list
over XDND, from a window of the test's own) does not take the window "main" anywhere; its page
still answers, and the bubble still opens the viewer."""

import os
import subprocess
import time
import unittest

from desktop import Desktop, wait_for
from pages import Pages
from service import LOCAL_PROGRAM, Service

MAIN = "塔岚桌面端"
DRAG_SOURCE = os.environ.get("TESSALINE_DRAG_SOURCE", "")
COOKIE = "__Host-ts_session=preset-1"
LESSON_PAGE = "<!doctype html><meta charset=utf-8><title>课件</title><body><h1>课件</h1>"
EVIL_PAGE = "<!doctype html><meta charset=utf-8><title>evil</title><body style='background:#f00'>"


class OwnPages(unittest.TestCase):
    def setUp(self):
        self.d = Desktop(1280, 800, wm="openbox", struts=(("bottom", 40),)).start()
        self.addCleanup(self.d.stop)

    def test_a_link_dropped_on_the_bubble_goes_nowhere(self):
        d = self.d
        pages = Pages({"/lesson": (200, {"Content-Type": "text/html; charset=utf-8"}, LESSON_PAGE),
                       "/evil": (200, {"Content-Type": "text/html; charset=utf-8"}, EVIL_PAGE)})
        self.addCleanup(pages.stop)
        service = Service(d.root, sessions=[COOKIE],
                          items=[{"id": "0b9f7a52-4a52-4c1e-9f3e-2f1c7c1f4a10", "title": "课件",
                                  "url": pages.base + "/lesson", "color": "#245cff"}])
        self.addCleanup(service.stop)
        d.store_cookie(COOKIE)
        program = d.start_program(extra_env={"SSL_CERT_FILE": service.ca_file}, program=LOCAL_PROGRAM)
        main = d.find_window(MAIN)
        wait_for(lambda: service.requests("/api/desktop/menu"), timeout=20, what="the start-up synchronisation")
        x, y, _, _ = d.wait_geometry(main, lambda g: g[2] == 74, what="the bubble")
        time.sleep(1.0)

        source = subprocess.Popen([DRAG_SOURCE, pages.base + "/evil"], env=d.env, stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (source.kill(), source.wait(), source.stdout.close()))
        self.assertEqual(source.stdout.readline().strip(), "ready")
        handle = d.find_window("drag-source")
        sx, sy, sw, sh = d.geometry(handle)
        # Pressed on the link, moved past the drag threshold, carried onto the bubble and let go.
        d.x("xdotool", "mousemove", "--sync", str(sx + sw // 2), str(sy + sh // 2))
        d.x("xdotool", "mousedown", "1")
        for step in range(1, 21):
            d.x("xdotool", "mousemove", "--sync", str(sx + sw // 2 + (x + 37 - sx - sw // 2) * step // 20),
                str(sy + sh // 2 + (y + 37 - sy - sh // 2) * step // 20))
            time.sleep(0.05)
        time.sleep(0.5)
        d.x("xdotool", "mousemove", "--sync", str(x + 38), str(y + 38))
        time.sleep(0.5)
        d.x("xdotool", "mouseup", "1")
        self.assertEqual(source.stdout.readline().strip(), "dropped")
        d.screenshot("own-pages-dropped.png")

        # The page still answers: the bubble opens the viewer with the item.
        time.sleep(1.0)
        self.assertEqual(d.geometry(main)[2], 74)
        d.click(x + 37, y + 37)
        d.find_window("塔岚 · 课件", timeout=20)
        wait_for(lambda: any(r["path"].startswith("/lesson") for r in pages.requests), what="the lesson loaded")
        self.assertIsNone(program.poll())
        self.assertFalse([r for r in pages.requests if r["path"].startswith("/evil")], pages.requests)


if __name__ == "__main__":
    unittest.main()
