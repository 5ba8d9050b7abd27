"""Notices in bursts, with quiet spells between them in which the broadcast page's bridge answers
its 250 ms drains in the page: every notice is displayed once, in the order sent."""

import json
import random
import time
import unittest
import uuid

from desktop import Desktop, wait_for
from service import LOCAL_PROGRAM, Service

MAIN = "塔岚桌面端"


class BroadcastFloodTest(unittest.TestCase):
    def setUp(self):
        self.d = Desktop(1280, 800).start()
        self.addCleanup(self.d.stop)
        cookie = "__Host-ts_session=preset-1"
        self.service = Service(self.d.root, sessions=[cookie])
        self.addCleanup(self.service.stop)
        self.d.store_cookie(cookie)

    def acks(self, status):
        """Ids acknowledged with `status`, in the order the service received them."""
        found = []
        for frame in self.service.control("GET", "/channel")["frames"]:
            if frame["kind"] != "text":
                continue
            try:
                payload = json.loads(frame.get("payload", ""))
            except ValueError:
                continue
            if isinstance(payload, dict) and payload.get("type") == "ack" and payload.get("status") == status:
                found.append(payload["id"])
        return found

    def test_bursts_of_notices_are_displayed_once_each_in_order(self):
        d, service = self.d, self.service
        d.start_program(extra_env={"SSL_CERT_FILE": service.ca_file}, program=LOCAL_PROGRAM)
        d.find_window(MAIN)
        wait_for(lambda: service.control("GET", "/channel")["open"], timeout=30, what="the open broadcast channel")
        # Quiet first: the bridge has been told the queue is empty, and answers the drains itself.
        time.sleep(3.0)
        rng = random.Random(24)
        sent = []
        for burst in range(12):
            for _ in range(rng.randint(1, 5)):
                notice = str(uuid.uuid4())
                service.control("POST", "/channel/send",
                                {"json": {"type": "text", "id": notice, "text": f"第 {len(sent) + 1} 条",
                                          "display": True, "ttlMs": 30000}})
                sent.append(notice)
            # Longer than the page's cycle, at times longer than the bridge's 2 s safety net.
            time.sleep(rng.choice((0.3, 0.6, 1.2, 2.5)))
        displayed = wait_for(lambda: (lambda a: a if len(a) >= len(sent) else None)(self.acks("displayed")),
                             timeout=60, what=f"{len(sent)} displayed acknowledgements")
        time.sleep(2.0)  # anything displayed twice would come by now
        displayed = self.acks("displayed")
        self.assertEqual(displayed, sent)
        self.assertEqual(self.acks("received"), sent)


if __name__ == "__main__":
    unittest.main()
