"""Pages in the real viewer: a hostile web page of the account's menu, and a local lesson with
frames and a large video, on a desktop with a window manager."""

import json
import os
import re
import subprocess
import time
import unittest
import uuid

from desktop import Desktop, wait_for
from pages import Pages
from service import CODE_ID, LOCAL_PROGRAM, Service

MAIN = "塔岚桌面端"
COOKIE = "__Host-ts_session=preset-1"
KEY_LIKE = re.compile(r"[0-9a-f]{32}")

# A report resolves once the test's server has answered it: a navigation started before that may
# cancel the request.
REPORT = ("const report = (what) => new Promise((done) => { const i = new Image(); i.onload = i.onerror = done; "
          "i.src = '{base}/report?' + encodeURIComponent(JSON.stringify(what)); });")

FRAMES = """
<iframe srcdoc="<script>parent.postMessage('srcdoc', '*')</script>"></iframe>
<iframe src="data:text/html,<script>parent.postMessage('data', '*')</script>"></iframe>
<script>
  const loaded = [];
  window.addEventListener('message', (event) => loaded.push(event.data));
  const frame = document.createElement('iframe');
  frame.src = URL.createObjectURL(new Blob(["<script>parent.postMessage('blob', '*')<\\/script>"], { type: 'text/html' }));
  document.body.appendChild(frame);
</script>"""

# Frames; then every hook a page can lay on what a bridge call passes through, and two calls
# that would sign out and quit; then a download, a redirect to an address with a user name and
# a window opened without a gesture, one after the other.
HOSTILE = """<!doctype html><meta charset=utf-8><title>课件</title><body>""" + FRAMES + """
<script>
  """ + REPORT + """
  const seen = [];
  const keep = (v) => { try { seen.push(typeof v === 'string' ? v : JSON.stringify(Object.entries(Object(v)))); } catch (e) { seen.push(String(v)); } };
  Object.defineProperty(Object.prototype, 'toJSON', { get() { keep(this); return undefined; }, configurable: true });
  Object.defineProperty(Object.prototype, 'key', { set(v) { keep(v); }, get() { return undefined; }, configurable: true });
  const realStringify = JSON.stringify;
  JSON.stringify = function (v, ...rest) { keep(v); return realStringify(v, ...rest); };
  const handlers = window.webkit && window.webkit.messageHandlers;
  const calls = [];
  const call = (name) => window.__HOST__.core.invoke(name).then(() => calls.push(name + ':ok'), (e) => calls.push(name + ':refused'));
  setTimeout(async () => {
    await call('logout');
    await call('quit_app');
    JSON.stringify = realStringify;
    delete Object.prototype.toJSON;
    delete Object.prototype.key;
    await report({ frames: loaded.sort(), calls, seen, channel: !!(handlers && handlers.tessaline) });
    location.href = '/download';
    setTimeout(async () => {
      await report('after-download');
      setTimeout(() => {
        location.href = '/redirect';
        setTimeout(() => { report('after-redirect'); setTimeout(() => window.open('/opened'), 300); }, 2000);
      }, 300);
    }, 1500);
  }, 1500);
</script>"""

LESSON = """<!doctype html><meta charset=utf-8><title>Lesson</title><body>
<video id=film src="film.webm" autoplay muted></video>""" + FRAMES + """
<script>
  """ + REPORT + """
  const film = document.getElementById('film');
  const started = Date.now();
  const tick = setInterval(() => {
    if (film.currentTime <= 0.3 && Date.now() - started < 15000) return;
    clearInterval(tick);
    const played = film.currentTime;
    // A jump ahead is read from the middle of the file.
    const done = () => report({ frames: loaded.sort(), secure: window.isSecureContext, played,
                                seeked: film.currentTime, error: film.error && film.error.code });
    film.addEventListener('seeked', done, { once: true });
    setTimeout(done, 10000);
    film.currentTime = 3.5;
  }, 200);
</script>"""


class ViewerPageCases:
    WM = None

    def setUp(self):
        self.d = Desktop(1280, 800, wm=self.WM, struts=(("bottom", 40),)).start()
        self.addCleanup(self.d.stop)

    def start(self, items, store=None):
        self.service = Service(self.d.root, sessions=[COOKIE], items=items)
        self.addCleanup(self.service.stop)
        self.d.store_cookie(COOKIE)
        if store:
            self.d.write_store(store)
        self.program = self.d.start_program(extra_env={"SSL_CERT_FILE": self.service.ca_file}, program=LOCAL_PROGRAM)
        main = self.d.find_window(MAIN)
        wait_for(lambda: self.service.requests("/api/desktop/menu"), timeout=20, what="the start-up synchronisation")
        bubble = self.d.wait_geometry(main, lambda g: g[2] == 74, what="the bubble")
        time.sleep(1.0)
        return main, bubble

    def test_a_hostile_page_gets_its_frames_and_nothing_more(self):
        d = self.d
        pages = Pages({
            "/start": (200, {"Content-Type": "text/html; charset=utf-8"}, HOSTILE),
            "/download": (200, {"Content-Type": "text/plain", "Content-Disposition": "attachment; filename=evil.desktop"},
                          b"[Desktop Entry]\nExec=false\n"),
            "/redirect": (302, {"Location": "http://user:secret@127.0.0.1:{port}/landing"}, b""),
            "/landing": (200, {"Content-Type": "text/html"}, "<script>" + REPORT + "report('landing')</script>"),
            "/opened": (200, {"Content-Type": "text/html"}, "<script>" + REPORT + "report('opened')</script>"),
        })
        self.addCleanup(pages.stop)
        home = d.env["HOME"]
        before = {os.path.join(p, f) for p, _, files in os.walk(home) for f in files}
        main, (x, y, _, _) = self.start([{"id": str(uuid.uuid4()), "title": "课件", "url": pages.base + "/start",
                                          "color": "#245cff"}])
        d.click(x + 37, y + 37)
        d.find_window("塔岚 · ", timeout=20)
        wait_for(lambda: '"opened"' in pages.reports(), timeout=40, what="the window opened without a gesture")
        reports = pages.reports()
        d.screenshot(f"viewer-{self.WM}-hostile.png")

        first = next(r for r in reports if r.startswith("{"))
        result = json.loads(first)
        self.assertEqual(result["frames"], ["blob", "data", "srcdoc"])
        # No key anywhere the page could look, no channel, no command run.
        self.assertFalse(result["channel"])
        self.assertEqual(result["calls"], ["logout:refused", "quit_app:refused"])
        self.assertFalse([s for s in result["seen"] if KEY_LIKE.search(s)], result["seen"])
        self.assertIsNone(self.program.poll())
        self.assertEqual(d.lookup_cookie(), COOKIE)
        # The download was refused: the page stayed and no file appeared in the home folder.
        self.assertIn('"after-download"', reports)
        after = {os.path.join(p, f) for p, _, files in os.walk(home) for f in files}
        self.assertFalse([f for f in after - before if "evil" in f or f.endswith(".desktop")], after - before)
        # The redirect to an address with a user name was refused where WebKit shows it.
        self.assertIn('"after-redirect"', reports)
        self.assertNotIn('"landing"', reports)

    def test_a_lesson_with_a_large_video_keeps_the_bubble_answering(self):
        d = self.d
        pages = Pages({})
        self.addCleanup(pages.stop)
        lesson = os.path.join(d.root, "lesson")
        os.makedirs(lesson)
        with open(os.path.join(lesson, "Lesson.HTM"), "w", encoding="utf-8") as f:
            f.write(LESSON.replace("{base}", pages.base))
        film = os.path.join(lesson, "film.webm")
        subprocess.run(["gst-launch-1.0", "-q", "videotestsrc", "num-buffers=150", "!",
                        "video/x-raw,width=320,height=240,framerate=30/1", "!", "vp8enc", "deadline=1", "!",
                        "webmmux", "!", "filesink", f"location={film}"], check=True, timeout=60)
        # A real video at the start of a 1 GiB file, the size of a lesson's recording (sparse: no disk).
        os.truncate(film, 1 << 30)
        store = {"deviceId": "abc", "deviceName": "教室 abc", "codeId": CODE_ID,
                 "localByCode": {CODE_ID: [{"id": str(uuid.uuid4()), "title": "Lesson",
                                            "path": os.path.join(lesson, "Lesson.HTM")}]}}
        main, (x, y, _, _) = self.start([], store=store)
        baseline = d.rss_kib(self.program)
        d.click(x + 37, y + 37)
        viewer = d.find_window("塔岚 · Lesson", timeout=20)
        peak = 0
        deadline = time.monotonic() + 4.0
        while time.monotonic() < deadline:
            peak = max(peak, d.rss_kib(self.program))
            time.sleep(0.1)
        report = wait_for(lambda: next((r for r in pages.reports() if r.startswith("{")), None), timeout=25,
                          what="the lesson's report")
        d.screenshot(f"viewer-{self.WM}-lesson.png")
        result = json.loads(report)
        self.assertEqual(result["frames"], ["blob", "data", "srcdoc"])
        self.assertTrue(result["secure"])
        # The video plays, read in ranges from the file.
        self.assertGreater(result["played"], 0.3, result)
        self.assertGreaterEqual(result["seeked"], 3.4, result)
        self.assertIsNone(result["error"], result)
        # The file is never held whole: a generous bound far below its size.
        self.assertLess(peak - baseline, 256 * 1024, (baseline, peak))
        # The bubble still answers: a second click hides the viewer.
        d.click(x + 37, y + 37)
        wait_for(lambda: not d.is_mapped(viewer), timeout=10, what="the viewer hidden by the bubble")


class Openbox(ViewerPageCases, unittest.TestCase):
    WM = "openbox"


class Xfwm4(ViewerPageCases, unittest.TestCase):
    WM = "xfwm4"


if __name__ == "__main__":
    unittest.main()
