"""Start-up of the real program on an X11 desktop."""

import fcntl
import json
import os
import re
import socket
import threading
import unittest

from desktop import Desktop, wait_for
from service import LOCAL_PROGRAM, Service

MAIN = "塔岚桌面端"
UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


def _read(path, mode="r"):
    with open(path, mode) as f:
        return f.read()


class StartupTest(unittest.TestCase):
    def setUp(self):
        self.desktop = Desktop(1280, 800).start()
        self.addCleanup(self.desktop.stop)

    def start_signed_in(self):
        """The local build with a cookie the simulator accepts: the bubble stays a bubble."""
        d = self.desktop
        cookie = "__Host-ts_session=preset-1"
        service = Service(d.root, sessions=[cookie])
        self.addCleanup(service.stop)
        d.store_cookie(cookie)
        d.start_program(extra_env={"SSL_CERT_FILE": service.ca_file}, program=LOCAL_PROGRAM)
        window = d.find_window(MAIN)
        # The start-up synchronisation succeeds and leaves the bubble collapsed.
        wait_for(lambda: service.requests("/api/desktop/menu"), timeout=20, what="the start-up synchronisation")
        wait_for(lambda: self._readable(d) and self._readable(d).get("codeId"), what="the synchronised store")
        return window

    def test_first_start_writes_an_identity_and_opens_the_sign_in_panel(self):
        d = self.desktop
        d.start_program()
        window = d.find_window(MAIN)
        store = wait_for(lambda: d.read_store() if __import__("os").path.exists(d.store_path) else None,
                         what="desktop.json")
        self.assertRegex(store["deviceId"], UUID)
        self.assertEqual(store["deviceName"], "教室 " + store["deviceId"][:6])
        self.assertIsNone(store["position"])
        # Signed out: the panel, its right edge 16 points from the work area's right edge.
        x, y, w, h = d.wait_geometry(window, lambda g: g[2] == 342, what="the panel")
        self.assertEqual((x + w, h), (1280 - 16, 520))
        state = d.xprop(window, "_NET_WM_STATE")
        self.assertIn("_NET_WM_STATE_ABOVE", state)
        self.assertIn("_NET_WM_STATE_SKIP_TASKBAR", state)
        # Frameless: Motif hints with no decorations.
        self.assertIn("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0, 0x0", d.xprop(window, "_MOTIF_WM_HINTS"))
        # The broadcast window exists from the start, hidden.
        broadcast = d.x("xdotool", "search", "--name", "课堂广播").split()
        self.assertEqual(len(broadcast), 1)
        self.assertFalse(d.is_mapped(broadcast[0]))
        d.screenshot("startup-panel.png")

    def test_stored_cookie_shows_the_bubble_at_the_default_place(self):
        d = self.desktop
        window = self.start_signed_in()
        x, y, w, h = d.wait_geometry(window, lambda g: g[2] == 74, what="the bubble")
        self.assertEqual((x, y, w, h), (1280 - 90, int(0.48 * 800), 74, 74))
        d.screenshot("startup-bubble.png")

    def test_a_store_that_is_not_json_is_replaced(self):
        d = self.desktop
        d.write_store("this is not JSON {")
        d.start_program()
        d.find_window(MAIN)
        store = wait_for(lambda: self._readable(d), what="a rewritten desktop.json")
        self.assertRegex(store["deviceId"], UUID)
        self.assertEqual(store["menu"], [])

    def test_a_kept_store_keeps_its_identity_and_position(self):
        d = self.desktop
        d.write_store({"deviceId": "abc", "deviceName": "", "position": {"x": 5000, "y": -40}})
        window = self.start_signed_in()
        # The saved position is brought inside the work area.
        self.assertEqual(d.wait_geometry(window, lambda g: g[2] == 74), (1280 - 74, 0, 74, 74))
        store = d.read_store()
        self.assertEqual((store["deviceId"], store["deviceName"]), ("abc", "教室 abc"))

    def test_second_start_exits_and_opens_the_panel_of_the_first(self):
        d = self.desktop
        window = self.start_signed_in()
        d.wait_geometry(window, lambda g: g[2] == 74, what="the bubble")
        second = d.run_program(program=LOCAL_PROGRAM)
        self.assertEqual(second.returncode, 0, second.stdout)
        d.wait_geometry(window, lambda g: g[2] == 342, what="the panel after the second start")
        self.assertEqual(len(d.x("xdotool", "search", "--onlyvisible", "--name", MAIN).split()), 1)

    def test_later_start_hands_its_arguments_and_folder_to_the_running_one(self):
        d = self.desktop
        lock_path, socket_path = d.guard_paths
        # The test stands in for the running instance: it holds the lock and listens.
        with open(lock_path, "w") as lock, socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as listener:
            fcntl.flock(lock, fcntl.LOCK_EX)
            listener.bind(socket_path)
            listener.listen(1)
            listener.settimeout(20)
            received = {}

            def answer():
                connection, _ = listener.accept()
                with connection:
                    connection.settimeout(10)
                    chunks = []
                    while chunk := connection.recv(4096):
                        chunks.append(chunk)
                    received["message"] = json.loads(b"".join(chunks))
                    connection.sendall(b"\n")

            server = threading.Thread(target=answer)
            server.start()
            folder = os.path.join(d.root, "课件夹")
            os.makedirs(folder)
            later = d.run_program(args=["--open", "课件.html"], cwd=folder)
            server.join()
        self.assertEqual(later.returncode, 0, later.stdout)
        message = received["message"]
        self.assertEqual(message["args"][1:], ["--open", "课件.html"])
        self.assertTrue(message["args"][0].endswith("tessaline-desktop-lite"), message["args"])
        self.assertEqual(message["cwd"], folder)
        self.assertTrue(d.window_absent(MAIN))

    def test_hand_over_that_nobody_answers_ends_with_an_error(self):
        d = self.desktop
        lock_path, _ = d.guard_paths
        # An instance that holds the lock but never answers.
        with open(lock_path, "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            later = d.run_program()
        self.assertEqual(later.returncode, 101, later.stdout)
        self.assertIn("did not answer", later.stdout)
        self.assertTrue(d.window_absent(MAIN))

    def test_the_own_process_has_the_system_allocator_and_no_gl_stack(self):
        d = self.desktop
        program = d.start_program(program=LOCAL_PROGRAM)
        d.find_window(MAIN)
        # The same process, started once more with the variable that WebKit's allocator reads
        # before main; no second start while it is set.
        environ = _read(f"/proc/{program.pid}/environ", "rb").split(b"\0")
        self.assertIn(b"Malloc=1", environ)
        self.assertEqual(_read(f"/proc/{program.pid}/comm").strip(), "tessaline-deskt")
        # Nothing is accelerated: GTK probes no GLX (Mesa's GLX driver), and nothing makes a GL
        # context (Mesa's software rasteriser, llvmpipe, and its threads). WebKit opens an EGL
        # display all the same, so Mesa's EGL driver stays mapped, idle.
        self.assertNotIn("libGLX_mesa", _read(f"/proc/{program.pid}/maps"))
        threads = [_read(f"/proc/{program.pid}/task/{t}/comm").strip()
                   for t in os.listdir(f"/proc/{program.pid}/task")]
        self.assertFalse([t for t in threads if t.startswith("llvmpipe")], threads)
        # The own pages' web process: one garbage-collector marker.
        web = [p for p in os.listdir("/proc") if p.isdigit() and self._parent(p) == program.pid
               and _read(f"/proc/{p}/comm").startswith("WebKitWebProces")]
        self.assertEqual(len(web), 1)
        self.assertIn(b"JSC_numberOfGCMarkers=1", _read(f"/proc/{web[0]}/environ", "rb").split(b"\0"))

    @staticmethod
    def _parent(pid):
        try:
            stat = _read(f"/proc/{pid}/stat")
        except OSError:
            return None
        return int(stat[stat.rfind(")") + 2:].split()[1])

    @staticmethod
    def _readable(d):
        try:
            return d.read_store()
        except (OSError, json.JSONDecodeError):
            return None


if __name__ == "__main__":
    unittest.main()
