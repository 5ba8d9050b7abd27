"""The media relay under a flood from another user of the machine, who knows no secret: threads
that connect and close, and hundreds of requests at once. The relay answers none of them, and
the host stays up and still serves its own window's address."""

import json
import os
import pwd
import shutil
import socket
import subprocess
import sys
import unittest
import urllib.parse

HOST = sys.argv.pop(1) if len(sys.argv) > 1 else os.environ.get("TESSALINE_RELAY_HOST", "")
FLOOD_USER = "tessaline-flood"

# Run as the other user, from standard input (its files need not be readable by that user).
FLOOD = r'''
import json, socket, sys, threading, time
port, secret_path = int(sys.argv[1]), sys.argv[2]
answered = []
lock = threading.Lock()

def connect():
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    return s

def connect_and_close(rounds):
    for _ in range(rounds):
        try:
            connect().close()
        except OSError:
            pass

def ask(path, pause=0.0):
    try:
        s = connect()
        s.sendall(("GET %s HTTP/1.1\r\n" % path).encode())
        # Held open a moment before the head ends: all of them are being served at once.
        time.sleep(pause)
        s.sendall(("Host: 127.0.0.1:%d\r\n\r\n" % port).encode())
        got = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            got += chunk
        s.close()
    except OSError:
        got = b""
    if got:
        with lock:
            answered.append(got[:40].decode("latin-1"))

for wave in range(3):
    threads = [threading.Thread(target=connect_and_close, args=(40,)) for _ in range(80)]
    threads += [threading.Thread(target=ask, args=("/x", 0.5)) for _ in range(300)]
    # Even with the window's secret, another user is answered nothing.
    threads += [threading.Thread(target=ask, args=(secret_path + "clip.webm",)) for _ in range(20)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
print(json.dumps({"answered": answered}))
'''


def second_user():
    """The uid of a user other than this one, made when it is missing and this is root."""
    try:
        return pwd.getpwnam(FLOOD_USER).pw_uid
    except KeyError:
        pass
    if os.geteuid() != 0:
        return None
    subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", FLOOD_USER],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return pwd.getpwnam(FLOOD_USER).pw_uid


def fetch(port, path):
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
        got = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return got
            got += chunk


class RelayFlood(unittest.TestCase):
    def test_another_users_flood_costs_only_that_user(self):
        uid = second_user()
        if uid is None:
            self.skipTest(f"no second user: not root, and no user {FLOOD_USER!r} exists")
        self.assertNotEqual(uid, os.geteuid())
        host = subprocess.Popen([HOST], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (host.stdin.close(), host.wait(timeout=30), host.stdout.close()))
        address = host.stdout.readline().strip()
        parts = urllib.parse.urlsplit(address)
        port, secret_path = parts.port, parts.path
        self.assertTrue(secret_path.endswith("/"), address)

        # The system's interpreter: one in this user's home may be closed to the other user.
        python = shutil.which("python3", path="/usr/bin:/bin") or sys.executable
        flood = subprocess.run(["runuser", "-u", FLOOD_USER, "--", python, "-", str(port), secret_path],
                               input=FLOOD, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=300)
        self.assertEqual(flood.returncode, 0, flood.stderr)
        self.assertIsNone(host.poll(), "the relay's host died under the flood")
        answered = json.loads(flood.stdout)["answered"]
        self.assertEqual(answered, [], "another user was answered")

        # Its own window is still served.
        reply = fetch(port, secret_path + "clip.webm")
        self.assertTrue(reply.startswith(b"HTTP/1.1 200 OK\r\n"), reply[:200])
        self.assertTrue(reply.endswith(b"\r\n\r\nclip-bytes"), reply[-200:])
        self.assertIsNone(host.poll())


if __name__ == "__main__":
    unittest.main()
