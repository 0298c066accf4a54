"""What the bench helpers share: a loopback HTTP server on a thread, the daemon's
configuration for a run against such servers, the daemon started with its log read
line by line, and stopping a process."""

import http.server
import os
import select
import signal
import subprocess
import threading
import time


def start_server(handler_class):
    """Serves handler_class on 127.0.0.1 at an ephemeral port until the process ends."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler_class)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def write_daemon_config(work, service_url, bridge_url, device, secret, poll_seconds):
    """Writes WORK/daemon.ini for an enrolled daemon that only polls, its files in WORK,
    and removes the progress file a run before may have left there."""
    config = os.path.join(work, "daemon.ini")
    with open(config, "w") as f:
        f.write(
            "[quorvel]\n"
            f"webhook_base_url = {service_url}\n"
            f"device_id = {device}\nshared_secret = {secret}\n"
            f"credential_file = {work}/credential.json\n"
            "[cbridge]\nsend_config = false\n"
            f"base_url = {bridge_url}\npoll_seconds = {poll_seconds}\n"
            f"[state]\nprogress_file = {work}/state.json\n"
            f"raw_config_payload_file = {work}/raw.json\n"
        )
    if os.path.exists(f"{work}/state.json"):
        os.unlink(f"{work}/state.json")
    return config


class LineReader:
    """The daemon's standard error, line by line, with a deadline."""

    def __init__(self, proc):
        self.fd = proc.stderr.fileno()
        os.set_blocking(self.fd, False)
        self.buffer = b""
        self.last = []

    def next(self, deadline):
        while True:
            nl = self.buffer.find(b"\n")
            if nl >= 0:
                line = self.buffer[:nl].decode(errors="replace")
                self.buffer = self.buffer[nl + 1:]
                self.last = (self.last + [line])[-10:]
                return line
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.fd], [], [], left)
            if not ready:
                continue
            chunk = os.read(self.fd, 65536)
            if not chunk:
                return None
            self.buffer += chunk


def start_daemon(cmd):
    """Starts the daemon's command line; returns the process and a reader of its log."""
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return proc, LineReader(proc)


def stop(proc, timeout):
    """SIGTERM, then SIGKILL when the process has not ended within timeout seconds."""
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
