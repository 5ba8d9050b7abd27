"""The classroom-service simulator as the end-to-end tests run it, with its control port."""

import json
import os
import subprocess
import urllib.request

SIMULATOR = os.environ.get("TESSALINE_SIMULATOR", "")
LOCAL_PROGRAM = os.environ.get("TESSALINE_LOCAL_PROGRAM", "")
# The port the local build of the program is pointed at.
PORT = int(os.environ.get("TESSALINE_LOCAL_PORT", "47443"))

CODE = "TS-AAAAAA-BBBBBB-CCCCCC-DDDDDD"
CODE_ID = "class-7a"
ITEMS = [
    {"id": "0b9f7a52-4a52-4c1e-9f3e-2f1c7c1f4a10", "title": "课表", "url": "https://example.com/", "color": "#245cff"},
    {"id": "7c0e3a4b-1f2d-4e5f-8a9b-0c1d2e3f4a5b", "title": "作业平台", "url": "https://homework.example/",
     "color": "#0f9d78"},
]


class Service:
    def __init__(self, folder, sessions=(), items=None):
        items = ITEMS if items is None else items
        script = {"accounts": [{"code": CODE, "codeId": CODE_ID, "menu": {"items": items, "revision": 3},
                                "sessions": list(sessions)}]}
        script_path = os.path.join(folder, "script.json")
        with open(script_path, "w", encoding="utf-8") as f:
            json.dump(script, f)
        self.process = subprocess.Popen([SIMULATOR, "--port", str(PORT), "--ca-dir", folder, "--script", script_path],
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.process.stdout.readline()
        if not line:
            raise RuntimeError("the simulator did not start (is port %d free?)" % PORT)
        self.ready = json.loads(line)

    @property
    def ca_file(self):
        return self.ready["caFile"]

    def control(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(f"http://127.0.0.1:{self.ready['controlPort']}{path}", data=data,
                                         method=method, headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=10) as answer:
            return json.load(answer)

    def requests(self, path=None):
        return [r for r in self.control("GET", "/requests") if path is None or r["path"] == path]

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()
