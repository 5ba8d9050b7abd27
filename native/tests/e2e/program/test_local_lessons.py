"""A local lesson in the real program, as a teacher saves one in the home folder: its MP4
(H.264 and AAC), WebM and MP3 play, a srcdoc frame's video too; its folder's hidden files are
never served; the media relay answers no other Host than its own address."""

import json
import os
import socket
import subprocess
import time
import unittest
import urllib.parse
import uuid

from desktop import Desktop, wait_for
from pages import Pages
from service import CODE_ID, LOCAL_PROGRAM, Service

MAIN = "塔岚桌面端"
COOKIE = "__Host-ts_session=preset-1"

LESSON = """<!doctype html><meta charset=utf-8><title>Lesson</title><body>
<video id=mp4 src="media/film.mp4" autoplay muted></video>
<video id=webm src="media/film.webm" autoplay muted></video>
<audio id=mp3 src="media/tone.mp3" autoplay muted></audio>
<iframe srcdoc="<video src='media/film.mp4' autoplay muted></video><script>setInterval(() => parent.postMessage({ srcdoc: document.querySelector('video').currentTime }, '*'), 200)</script>"></iframe>
<script>
  const report = (what) => new Promise((done) => { const i = new Image(); i.onload = i.onerror = done;
    i.src = '{base}/report?' + encodeURIComponent(JSON.stringify(what)); });
  const frames = {};
  window.addEventListener('message', (event) => Object.assign(frames, event.data));
  const media = ['mp4', 'webm', 'mp3'].map((id) => document.getElementById(id));
  const status = (path) => fetch(path).then((r) => r.status, () => 'refused');
  const started = Date.now();
  const tick = setInterval(async () => {
    const playing = media.every((m) => m.currentTime > 0.2) && frames.srcdoc > 0.2;
    if (!playing && Date.now() - started < 20000) return;
    clearInterval(tick);
    const result = { frames };
    for (const m of media) result[m.id] = { time: m.currentTime, error: m.error && m.error.code };
    // What the lesson's own scripts may read of its folder, hidden files among them.
    result.files = {};
    for (const path of ['notes.txt', '.ssh/id_ed25519', '.config/app/store.json', 'media/.cache.mp4']) {
      result.files[path] = await status(path);
    }
    result.relay = document.getElementById('mp4').getAttribute('src');
    await report(result);
  }, 200);
</script>"""


def gst(*pipeline):
    subprocess.run(["gst-launch-1.0", "-q", "-e", *pipeline], check=True, timeout=120, stdout=subprocess.DEVNULL)


def make_media(folder):
    os.makedirs(folder)
    video = ["videotestsrc", "num-buffers=120", "!", "video/x-raw,width=320,height=240,framerate=30/1"]
    tone = ["audiotestsrc", "num-buffers=180"]
    gst(*video, "!", "x264enc", "key-int-max=30", "!", "mp4mux", "name=mux", "faststart=true", "!", "filesink",
        f"location={folder}/film.mp4", *tone, "!", "avenc_aac", "!", "aacparse", "!", "mux.")
    gst(*video, "!", "vp8enc", "deadline=1", "!", "webmmux", "!", "filesink", f"location={folder}/film.webm")
    gst(*tone, "!", "audioconvert", "!", "lamemp3enc", "!", "filesink", f"location={folder}/tone.mp3")


def ask_relay(address, host):
    """The relay's status line for its address, asked with the given Host."""
    parts = urllib.parse.urlsplit(address)
    with socket.create_connection((parts.hostname, parts.port), timeout=30) as s:
        s.sendall(f"GET {parts.path} HTTP/1.1\r\nHost: {host}\r\nRange: bytes=0-99\r\n\r\n".encode())
        got = b""
        while b"\r\n" not in got:
            chunk = s.recv(4096)
            if not chunk:
                break
            got += chunk
    return got.split(b"\r\n")[0].decode()


class LocalLessons(unittest.TestCase):
    def setUp(self):
        self.d = Desktop(1280, 800, wm="openbox", struts=(("bottom", 40),)).start()
        self.addCleanup(self.d.stop)

    def test_a_lesson_in_the_home_folder_plays_and_keeps_its_hidden_files(self):
        d = self.d
        pages = Pages({})
        self.addCleanup(pages.stop)
        # Saved straight in the home folder: the item's folder holds the user's hidden files.
        home = d.env["HOME"]
        with open(os.path.join(home, "Lesson.html"), "w", encoding="utf-8") as f:
            f.write(LESSON.replace("{base}", pages.base))
        with open(os.path.join(home, "notes.txt"), "w") as f:
            f.write("notes")
        os.makedirs(os.path.join(home, ".ssh"))
        with open(os.path.join(home, ".ssh", "id_ed25519"), "w") as f:
            f.write("-----BEGIN OPENSSH PRIVATE KEY-----")
        os.makedirs(os.path.join(home, ".config", "app"))
        with open(os.path.join(home, ".config", "app", "store.json"), "w") as f:
            f.write("{}")
        make_media(os.path.join(home, "media"))
        with open(os.path.join(home, "media", ".cache.mp4"), "wb") as f:
            f.write(b"\0" * 16)

        service = Service(d.root, sessions=[COOKIE], items=[])
        self.addCleanup(service.stop)
        d.store_cookie(COOKIE)
        d.write_store({"deviceId": "abc", "deviceName": "教室 abc", "codeId": CODE_ID,
                       "localByCode": {CODE_ID: [{"id": str(uuid.uuid4()), "title": "Lesson",
                                                  "path": os.path.join(home, "Lesson.html")}]}})
        program = d.start_program(extra_env={"SSL_CERT_FILE": service.ca_file}, program=LOCAL_PROGRAM)
        main = d.find_window(MAIN)
        wait_for(lambda: service.requests("/api/desktop/menu"), timeout=20, what="the start-up synchronisation")
        x, y, _, _ = d.wait_geometry(main, lambda g: g[2] == 74, what="the bubble")
        time.sleep(1.0)
        d.click(x + 37, y + 37)
        d.find_window("塔岚 · Lesson", timeout=20)
        report = wait_for(lambda: next((r for r in pages.reports() if r.startswith("{")), None), timeout=40,
                          what="the lesson's report")
        d.screenshot("local-lesson.png")
        result = json.loads(report)

        for name in ("mp4", "webm", "mp3"):
            self.assertIsNone(result[name]["error"], result)
            self.assertGreater(result[name]["time"], 0.2, result)
        self.assertGreater(result["frames"].get("srcdoc", 0), 0.2, result)
        self.assertEqual(result["files"], {"notes.txt": 200, ".ssh/id_ed25519": 404, ".config/app/store.json": 404,
                                           "media/.cache.mp4": 404}, result)
        # The relay answers its own address only.
        relay = result["relay"]
        self.assertTrue(relay.startswith("http://127.0.0.1:"), relay)
        own = urllib.parse.urlsplit(relay).netloc
        self.assertEqual(ask_relay(relay, own), "HTTP/1.1 206 Partial Content")
        port = urllib.parse.urlsplit(relay).port
        self.assertEqual(ask_relay(relay, f"attacker.example:{port}"), "HTTP/1.1 404 Not Found")
        self.assertIsNone(program.poll())


if __name__ == "__main__":
    unittest.main()
