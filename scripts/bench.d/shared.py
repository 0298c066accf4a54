"""What the bench helpers share: a loopback HTTP server on a thread, the daemon's
configuration for a run against such servers, and stopping a process."""

import http.server
import os
import signal
import subprocess
import threading


def start_server(handler_class):
    """Serves handler_class on 127.0.0.1 at an ephemeral port until the process ends."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler_class)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def write_daemon_config(work, service_url, bridge_url, device, secret, poll_seconds):
    """Writes WORK/daemon.ini for an enrolled daemon that only polls, its files in WORK."""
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
    return config


def stop(proc, timeout):
    """SIGTERM, then SIGKILL when the process has not ended within timeout seconds."""
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
