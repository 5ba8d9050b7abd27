"""The real program where the service's name resolves first to an address that drops every
connection without a word (a broken IPv6 route), then to one that works. The program runs with
an /etc/hosts of its own, in a mount namespace of its own."""

import os
import shutil
import socket
import subprocess
import unittest

from desktop import Desktop, wait_for
from service import LOCAL_PROGRAM, PORT, Service

COOKIE = "__Host-ts_session=preset-1"
STARTS = 6


def private_hosts(hosts_file):
    """A command prefix that runs a program with `hosts_file` as its /etc/hosts."""
    return ["unshare", "--mount", "sh", "-c", 'mount --bind "$0" /etc/hosts && exec "$@"', hosts_file]


class BlackHole:
    """[::1]:port with a full accept queue: connection requests are dropped, never answered."""

    def __init__(self, port):
        self.listener = socket.socket(socket.AF_INET6)
        self.listener.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        self.listener.bind(("::1", port))
        self.listener.listen(0)
        self.queued = []
        for _ in range(4):
            s = socket.socket(socket.AF_INET6)
            s.setblocking(False)
            try:
                s.connect(("::1", port))
            except BlockingIOError:
                pass
            self.queued.append(s)

    def close(self):
        for s in self.queued:
            s.close()
        self.listener.close()


class BlackHoledAddressTest(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0 or not shutil.which("unshare"):
            self.skipTest("an /etc/hosts of the program's own needs root for unshare --mount")
        self.d = Desktop(1280, 800).start()
        self.addCleanup(self.d.stop)
        hosts = os.path.join(self.d.root, "hosts")
        with open(hosts, "w") as f:
            f.write("::1 localhost\n127.0.0.1 localhost\n")
        self.wrapper = private_hosts(hosts)
        probe = subprocess.run([*self.wrapper, "true"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if probe.returncode != 0:
            self.skipTest(f"no mount namespace of the program's own here: {probe.stderr.strip()}")
        # The hole first: the simulator then finds ::1 taken and listens on 127.0.0.1 alone.
        try:
            self.hole = BlackHole(PORT)
        except OSError as e:
            self.skipTest(f"no IPv6 loopback: {e}")
        self.addCleanup(self.hole.close)
        self.service = Service(self.d.root, sessions=[COOKIE])
        self.addCleanup(self.service.stop)
        self.d.store_cookie(COOKIE)

    def test_every_start_reaches_the_service(self):
        d, service = self.d, self.service
        # The program's resolver meets the dropping address first.
        order = subprocess.run([*self.wrapper, "getent", "ahosts", "localhost"], stdout=subprocess.PIPE, text=True,
                               check=True).stdout.split()
        self.assertEqual(order[0], "::1")
        for start in range(STARTS):
            with self.subTest(start=start):
                service.control("DELETE", "/requests")
                opened = service.control("GET", "/channel")["opened"]
                program = d.start_program(extra_env={"SSL_CERT_FILE": service.ca_file}, program=LOCAL_PROGRAM,
                                          wrapper=self.wrapper)
                try:
                    # Each request has 12 seconds; the dropped address costs it two.
                    wait_for(lambda: service.requests("/api/desktop/menu"), timeout=20,
                             what="the start-up synchronisation")
                    wait_for(lambda: service.requests("/api/connect"), timeout=20, what="the broadcast registration")
                    wait_for(lambda: service.control("GET", "/channel")["opened"] > opened, timeout=20,
                             what="the broadcast channel")
                finally:
                    program.terminate()
                    program.wait(timeout=10)
