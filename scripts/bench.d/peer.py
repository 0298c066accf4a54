"""The development peer for the bench helpers: started on ephemeral ports with a
5000-line report of fixed lines and one approved device, stopped on leaving."""

import http.client
import json
import os
import subprocess
import sys
import time


def die(message):
    print("bench: " + message, file=sys.stderr)
    sys.exit(1)


class Peer:
    def __init__(self, devpeer, work, device, secret, report_lines=5000):
        self.cmd = [
            devpeer, "--report-lines", str(report_lines), "--initial-lines", str(report_lines),
            "--lines-per-second", "0", "--preapprove", "--device-id", device, "--secret", secret,
            "--quiet", "--exit-after", "3600",
        ]
        self.work = work
        self.proc = None

    def __enter__(self):
        ports = os.path.join(self.work, "devpeer.ports")
        if os.path.exists(ports):
            os.unlink(ports)
        log = open(os.path.join(self.work, "devpeer.log"), "ab")
        self.proc = subprocess.Popen(self.cmd + ["--port-file", ports], stdout=log, stderr=log)
        log.close()
        deadline = time.monotonic() + 10
        text = ""
        while "service=" not in text:
            if time.monotonic() > deadline or self.proc.poll() is not None:
                die("the development peer did not start (see devpeer.log)")
            time.sleep(0.05)
            text = open(ports).read() if os.path.exists(ports) else ""
        found = dict(line.split("=", 1) for line in text.split())
        self.bridge_port, self.service_port = int(found["bridge"]), int(found["service"])
        self.bridge_url = f"http://127.0.0.1:{self.bridge_port}"
        self.service_url = f"http://127.0.0.1:{self.service_port}"
        return self

    def __exit__(self, *exc):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()

    def add_lines(self, count):
        conn = http.client.HTTPConnection("127.0.0.1", self.service_port, timeout=10)
        conn.request("POST", "/devpeer/control", json.dumps({"bridge_add_lines": count}),
                     {"Content-Type": "application/json"})
        answer = conn.getresponse()
        answer.read()
        conn.close()
        if answer.status != 200:
            die(f"the peer refused to add lines: {answer.status}")
