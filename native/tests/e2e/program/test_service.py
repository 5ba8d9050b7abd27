"""The real program against the classroom-service simulator: sign-in, restart, refusal, broadcast."""

import os
import time
import unittest
import uuid

from desktop import Desktop, wait_for
from service import CODE, CODE_ID, LOCAL_PROGRAM, Service

MAIN = "塔岚桌面端"


def header(request, name):
    for key, value in request["headers"]:
        if key.lower() == name.lower():
            return value
    return None


class ServiceTest(unittest.TestCase):
    def setUp(self):
        self.d = Desktop(1280, 800).start()
        self.addCleanup(self.d.stop)
        self.service = Service(self.d.root)
        self.addCleanup(self.service.stop)

    def start(self):
        self.d.start_program(extra_env={"SSL_CERT_FILE": self.service.ca_file}, program=LOCAL_PROGRAM)
        return self.d.find_window(MAIN)

    def stop_program(self):
        for p in self.d.programs:
            if p.poll() is None:
                p.terminate()
                p.wait(timeout=10)

    def sign_in(self, window):
        x, y, _, _ = self.d.wait_geometry(window, lambda g: g[2] == 342, what="the sign-in panel")
        self.d.wait_panel_drawn((x, y, 342, 0))
        # On a busy machine the page may not take the first typing yet: the code goes in again
        # until the service sees the activation.
        for _ in range(3):
            time.sleep(1.0)
            self.d.click(x + 171, y + 195)  # the code field
            self.d.key("ctrl+a")
            self.d.type_text("  " + CODE + " ")
            time.sleep(0.5)
            self.d.click(x + 171, y + 246)  # "激活悬浮球"
            try:
                wait_for(lambda: self.service.requests("/api/activate"), timeout=10, what="the activation")
                break
            except AssertionError:
                continue
        wait_for(lambda: self.d.lookup_cookie(), timeout=20, what="the cookie in the keyring")
        return wait_for(lambda: (lambda s: s if s.get("codeId") == CODE_ID else None)(self.d.read_store()),
                        timeout=20, what="the synchronised menu in desktop.json")

    def test_sign_in_restart_and_refusal(self):
        d, service = self.d, self.service
        window = self.start()
        store = self.sign_in(window)
        self.assertEqual([item["title"] for item in store["menu"]], ["课表", "作业平台"])
        self.assertGreater(store["lastValidated"], 0)
        cookie = d.lookup_cookie()
        self.assertTrue(cookie.startswith("__Host-ts_session="), cookie)

        activate = service.requests("/api/activate")
        self.assertEqual(len(activate), 1)
        self.assertEqual(activate[0]["body"], '{"code":"%s"}' % CODE)  # trimmed
        self.assertIsNone(header(activate[0], "Cookie"))
        self.assertIsNone(header(activate[0], "User-Agent"))
        self.assertEqual(header(activate[0], "Origin"), service.ready["baseUrl"])
        menu = service.requests("/api/desktop/menu")
        self.assertEqual(header(menu[0], "Cookie"), cookie)
        time.sleep(0.5)
        d.screenshot("service-signed-in.png")

        # The classroom registers for the broadcast channel under its identity.
        registrations = wait_for(lambda: service.control("GET", "/registrations"), timeout=10,
                                 what="a broadcast registration")
        self.assertEqual(registrations[0]["deviceId"], store["deviceId"])
        self.assertEqual(registrations[0]["name"], store["deviceName"])

        # A restart stays signed in from the keyring: the bubble, and the menu fetched with the cookie.
        self.stop_program()
        service.control("DELETE", "/requests")
        window = self.start()
        d.wait_geometry(window, lambda g: g[2] == 74, what="the bubble after a restart")
        wait_for(lambda: service.requests("/api/desktop/menu"), timeout=20, what="the start-up synchronisation")
        self.assertEqual(header(service.requests("/api/desktop/menu")[0], "Cookie"), cookie)
        time.sleep(1.0)
        self.assertEqual(d.geometry(window)[2], 74)

        # The service refuses the cookie: the next start signs out and shows the sign-in panel.
        self.stop_program()
        service.control("PUT", "/refuse-menu", {"refuse": True})
        window = self.start()
        d.wait_geometry(window, lambda g: g[2] == 342, what="the sign-in panel after a refusal")
        wait_for(lambda: d.lookup_cookie() is None, what="the keyring entry deleted")
        store = wait_for(lambda: (lambda s: s if s["codeId"] == "" else None)(d.read_store()), what="the reset store")
        self.assertEqual(store["menu"], [])
        d.screenshot("service-refused.png")

    def test_a_notice_shows_the_broadcast_window_and_is_acknowledged(self):
        d, service = self.d, self.service
        self.sign_in(self.start())
        wait_for(lambda: service.control("GET", "/channel")["open"], timeout=15, what="the open broadcast channel")
        notice = str(uuid.uuid4())
        service.control("POST", "/channel/send",
                        {"json": {"type": "text", "id": notice, "text": "请同学们回到座位", "display": True,
                                  "ttlMs": 30000}})
        broadcast = d.find_window("课堂广播", timeout=15)
        state = d.xprop(broadcast, "_NET_WM_STATE")
        self.assertIn("_NET_WM_STATE_ABOVE", state)
        self.assertIn("_NET_WM_STATE_SKIP_TASKBAR", state)

        def acks():
            frames = service.control("GET", "/channel")["frames"]
            return [f["payload"] for f in frames if f["kind"] == "text" and notice in f.get("payload", "")]

        got = wait_for(lambda: (lambda a: a if len(a) >= 2 else None)(acks()), timeout=15, what="two acknowledgements")
        self.assertEqual(got[0], '{"id":"%s","status":"received","type":"ack"}' % notice)
        self.assertEqual(got[1], '{"id":"%s","status":"displayed","type":"ack"}' % notice)
        time.sleep(0.5)
        d.screenshot("service-notice.png")

        # Its close button only hides it; the next notice shows the same window again.
        d.request_close(broadcast)
        wait_for(lambda: not d.is_mapped(broadcast), what="the broadcast window hidden")
        service.control("POST", "/channel/send", {"json": {"type": "text", "id": str(uuid.uuid4()), "text": "第二条"}})
        self.assertEqual(d.find_window("课堂广播", timeout=15), broadcast)

    def test_the_countdown_opens_from_the_panel(self):
        d = self.d
        window = self.start()
        self.sign_in(window)
        x, y, w, _ = d.wait_geometry(window, lambda g: g[2] == 342, what="the signed-in panel")
        time.sleep(1.0)
        d.screenshot("service-panel.png")
        # "◷" sits at the right of the menu's heading.
        d.click(x + w - 31, y + 101)
        timer = d.find_window("课堂倒计时", timeout=15)
        d.wait_geometry(window, lambda g: g[2] == 74, what="the bubble after opening the countdown")
        tx, ty, tw, th = d.geometry(timer)
        self.assertEqual((tw, th), (380, 340))

        # A second "◷" builds no second window: back to the panel through the radial menu's "全部"
        # (two items, then "全部" from six to nine o'clock), then "◷" again.
        bx, by, _, _ = d.geometry(window)
        time.sleep(0.5)
        d.click(bx + 37, by + 37, button=3)
        rx, ry, _, _ = d.wait_geometry(window, lambda g: g[2] == 330, what="the radial menu")
        time.sleep(0.5)
        d.click(rx + 95, ry + 235)
        x, y, w, _ = d.wait_geometry(window, lambda g: g[2] == 342, what="the panel from the radial menu")
        time.sleep(1.0)
        d.click(x + w - 31, y + 101)
        d.wait_geometry(window, lambda g: g[2] == 74, what="the bubble after the second countdown press")
        time.sleep(1.0)
        self.assertEqual(d.x("xdotool", "search", "--name", "课堂倒计时").split(), [timer])
        self.assertTrue(d.is_mapped(timer))
        time.sleep(0.5)
        d.screenshot("service-countdown.png")
        # The page is drawn: its time reads in dark text on the light page.
        dark = d.region(tx + 60, ty + 100, 260, 100)
        self.assertTrue(any(sum(c) < 200 for c in dark), "the countdown page shows nothing")


if __name__ == "__main__":
    unittest.main()
