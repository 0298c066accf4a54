#!/usr/bin/env python3
"""The daemon's resident memory measured from outside, as an operator would see it:
against a bridge and a service that are plain HTTP/1.0 servers closing every
connection (no kept connection, a name lookup and a connection per request), after
20 cycles of 5000 new lines and 30 s of idle polls at poll_seconds 1. quorvel-limit-io
does the same cycles and as many idle polls beside it, for comparison.

    outside.py --daemon PATH --limit-io PATH --work DIR [--cycles 20] [--idle-seconds 30]
               [--host 127.0.0.1] [--prefix NAME_]

--host names the servers in the URLs (localhost makes every request look the name
up). Prints "name: value" lines:
    outside_rss_kib, outside_rss_anon_kib          the daemon's VmRSS and RssAnon
    outside_limit_io_rss_kib, outside_limit_io_rss_anon_kib
    outside_threads                                 the daemon's threads at the end
"""

import argparse
import http.server
import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from peer import die  # noqa: E402
from shared import start_daemon, start_server, stop, write_daemon_config  # noqa: E402

DEVICE = "bench-outside-1"
SECRET = "bench-outside-secret"
LINES = 5000


class Report:
    """The bridge's report: the last 5000 lines, each new one distinct."""

    def __init__(self):
        self.lock = threading.Lock()
        self.next = 0
        self.lines = []
        self.add(LINES)

    def add(self, count):
        with self.lock:
            for _ in range(count):
                n = self.next
                self.next += 1
                self.lines.append(
                    f"2026-12-18 {n // 3600 % 24:02d}:{n // 60 % 60:02d}:{n % 60:02d} "
                    f"RF  GW-{n % 97:03d} heard N0CALL-{n} on TG {n % 9000 + 1000} "
                    f"for {n % 57}.{n % 10} s, loss {n % 5}%, BER {n % 3}.{n % 7}%")
            self.lines = self.lines[-LINES:]
            self.body = ("\n".join(self.lines) + "\n").encode()


def servers(report):
    class Quiet(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.0"  # one request a connection

        def log_message(self, *args):
            pass

        def answer(self, status, body, kind):
            self.send_response(status)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    class Bridge(Quiet):
        def do_GET(self):
            with report.lock:
                body = report.body
            self.answer(200, body, "text/plain")

    class Service(Quiet):
        def do_POST(self):
            self.rfile.read(int(self.headers.get("Content-Length", "0")))
            self.answer(200, b'{"success":true}', "application/json")

    return start_server(Bridge), start_server(Service)


def status_kib(pid):
    found = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, value = line.partition(":")
            if name in ("VmRSS", "RssAnon", "Threads"):
                found[name] = int(value.split()[0])
    return found


def run_daemon(args, report, bridge_url, service_url):
    work = os.path.join(args.work, "outside-daemon")
    os.makedirs(work, exist_ok=True)
    config = write_daemon_config(work, service_url, bridge_url, DEVICE, SECRET, 1)
    proc, reader = start_daemon([args.daemon, "-config", config])
    try:

        def wait_for(text, seconds):
            deadline = time.monotonic() + seconds
            while True:
                line = reader.next(deadline)
                if line is None:
                    die("daemon: no \"" + text + "\"; last lines:\n" + "\n".join(reader.last))
                if "failed" in line:
                    die("daemon: " + line)
                if text in line:
                    return

        wait_for(f"lastheard sent rows={LINES}", 30)
        for _ in range(args.cycles - 1):
            report.add(LINES)
            wait_for(f"lastheard sent rows={LINES}", 30)
        end = time.monotonic() + args.idle_seconds
        while time.monotonic() < end:
            line = reader.next(end)
            if line is not None and ("failed" in line or "sent rows" in line):
                die("daemon, idle: " + line)
        # Kept for a look at where the memory is.
        with open(f"/proc/{proc.pid}/smaps") as f, open(os.path.join(work, "smaps"), "w") as out:
            out.write(f.read())
        return status_kib(proc.pid)
    finally:
        stop(proc, 30)


def run_limit_io(args, report, bridge_url, service_url):
    work = os.path.join(args.work, "outside-limit-io")
    os.makedirs(work, exist_ok=True)
    # ADD_LINES 0: the lines are added here, before each "cycle".
    proc = subprocess.Popen(
        [args.limit_io, "--serve", bridge_url, service_url, DEVICE, SECRET, work, "0"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=open(os.path.join(work, "limit_io.log"), "w"), text=True)
    try:
        def command(word):
            proc.stdin.write(word + "\n")
            proc.stdin.flush()
            answer = proc.stdout.readline()
            if not answer.startswith(word + "_cpu_ms:"):
                die(f"limit_io answered {answer!r} to {word}")

        command("idle")  # answered once its warm-up cycle, the first, is done
        for _ in range(args.cycles - 1):
            report.add(LINES)
            command("cycle")
        for _ in range(args.idle_seconds - 1):
            time.sleep(1)
            command("idle")
        return status_kib(proc.pid)
    finally:
        proc.stdin.close()
        proc.wait(timeout=30)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--daemon", required=True)
    p.add_argument("--limit-io", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--cycles", type=int, default=20)
    p.add_argument("--idle-seconds", type=int, default=30)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--prefix", default="")
    args = p.parse_args()

    figures = {}
    for name, run in (("", run_daemon), ("limit_io_", run_limit_io)):
        report = Report()
        bridge, service = servers(report)
        bridge_url = f"http://{args.host}:{bridge.server_address[1]}"
        service_url = f"http://{args.host}:{service.server_address[1]}"
        try:
            found = run(args, report, bridge_url, service_url)
        finally:
            bridge.shutdown()
            service.shutdown()
        figures[f"outside_{name}rss_kib"] = found["VmRSS"]
        figures[f"outside_{name}rss_anon_kib"] = found["RssAnon"]
        if not name:
            figures["outside_threads"] = found["Threads"]
    for name, value in figures.items():
        print(f"{args.prefix}{name}: {value}")


if __name__ == "__main__":
    main()
