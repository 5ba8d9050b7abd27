#!/usr/bin/env python3
"""latency.py - broadcast latency: from the simulator's notice frame to the broadcast page's "displayed".

Run by run-bench.sh inside its private desktop (DISPLAY, D-Bus session and keyring in the environment).
Starts the signed-in local program against the simulator, shows the broadcast window with a few
notices that are not counted, then sends NOTICES notices one at a time, each after the previous one
was acknowledged and a random pause (50-300 ms, so that notices meet every phase of the page's and
the connection task's own timers). A notice's latency runs from just before the control request
that makes the simulator send its frame until the program's own process reads the page's
"displayed" acknowledgement (stamped by ackstamp.so, preloaded into that process alone).

Usage: latency.py --program LOCAL_PROGRAM --control-port N --ca-file FILE --ackstamp SO --before CMD
                  --env KEY=VALUE ... [--notices 200] [--out FILE.json]
Prints one line per figure and writes the raw latencies to --out.
"""
import argparse
import json
import os
import random
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request
import uuid


def control(port, method, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=data, method=method,
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=10) as answer:
        return json.load(answer)


def nearest_rank(sorted_values, p):
    if not sorted_values:
        return None
    k = max(1, -(-len(sorted_values) * p // 100))
    return sorted_values[int(k) - 1]


class AckLog:
    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.seen = {}

    def poll(self):
        try:
            with open(self.path) as f:
                f.seek(self.offset)
                chunk = f.read()
        except FileNotFoundError:
            return
        # only whole lines
        end = chunk.rfind("\n") + 1
        self.offset += len(chunk[:end].encode())
        for line in chunk[:end].splitlines():
            parts = line.split()
            if len(parts) == 3 and parts[0] == "ACK":
                self.seen.setdefault(parts[2], float(parts[1]))

    def wait(self, notice_id, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.poll()
            if notice_id in self.seen:
                return self.seen[notice_id]
            time.sleep(0.002)
        return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--control-port", type=int, required=True)
    parser.add_argument("--ca-file", required=True)
    parser.add_argument("--ackstamp", required=True)
    parser.add_argument("--before", required=True)
    parser.add_argument("--env", action="append", default=[])
    parser.add_argument("--notices", type=int, default=200)
    parser.add_argument("--warmup", type=int, default=5)
    parser.add_argument("--out")
    args = parser.parse_args()

    subprocess.run(args.before.split(), check=True)
    log_path = os.path.join(tempfile.mkdtemp(prefix="tessaline-acks-"), "acks.log")
    env = dict(os.environ)
    for kv in args.env:
        key, value = kv.split("=", 1)
        env[key] = value
    # Malloc as the program would set it itself: it starts once more when the variable is unset,
    # and that second start would no longer have ackstamp, which takes itself out of LD_PRELOAD.
    env.update({"SSL_CERT_FILE": args.ca_file, "LD_PRELOAD": args.ackstamp, "ACKSTAMP_LOG": log_path, "Malloc": "1"})
    port = args.control_port
    opened_before = control(port, "GET", "/channel")["opened"]
    with open(os.devnull, "wb") as null:
        program = subprocess.Popen([args.program], env=env, stdout=null, stderr=null, start_new_session=True)
    acks = AckLog(log_path)
    # sent: each counted notice with its CLOCK_MONOTONIC send and acknowledgement times.
    result = {"notices": args.notices, "latencies_ms": [], "lost": 0, "sent": []}
    try:
        deadline = time.monotonic() + 30
        while control(port, "GET", "/channel")["opened"] <= opened_before:
            if time.monotonic() > deadline or program.poll() is not None:
                sys.exit("latency: the program did not open the broadcast channel")
            time.sleep(0.1)

        def one(index, counted):
            notice_id = str(uuid.uuid4())
            frame = {"type": "text", "id": notice_id, "text": f"基准通知 {index}", "ttlMs": 30000}
            start = time.monotonic_ns() / 1e6
            control(port, "POST", "/channel/send", {"json": frame})
            acked = acks.wait(notice_id, 10 if not counted else 5)
            if counted:
                result["sent"].append({"id": notice_id, "sent_ms": round(start, 3),
                                       "acked_ms": None if acked is None else round(acked, 3)})
                if acked is None:
                    result["lost"] += 1
                else:
                    result["latencies_ms"].append(round(acked - start, 3))
            time.sleep(random.uniform(0.05, 0.3))

        for i in range(args.warmup):
            one(i, False)
        for i in range(args.notices):
            one(i, True)
    finally:
        try:
            os.killpg(program.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            program.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(program.pid, signal.SIGKILL)
            program.wait()

    values = sorted(result["latencies_ms"])
    for p in (50, 90, 99):
        result[f"p{p}_ms"] = nearest_rank(values, p)
    result["max_ms"] = values[-1] if values else None
    if args.out:
        with open(args.out, "w") as f:
            json.dump(result, f, indent=1)

    def ms(v):
        return "-" if v is None else f"{v:.1f}"
    print(f"broadcast latency, notice frame -> \"displayed\" ({len(values)} of {args.notices} notices, "
          f"{result['lost']} without an acknowledgement within 5 s): "
          f"p50 {ms(result['p50_ms'])} ms, p90 {ms(result['p90_ms'])} ms, p99 {ms(result['p99_ms'])} ms, "
          f"max {ms(result['max_ms'])} ms")


if __name__ == "__main__":
    main()
