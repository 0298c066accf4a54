#!/usr/bin/env python3
"""quorvel-limit-io does the daemon's work: for one report, its request body (after
gunzip) and its progress file are byte for byte the daemon's. Without that its
figures would not be a yardstick for the daemon's.

    equivalence.py --daemon PATH --limit-io PATH --work DIR

The report mixes 5000 plain lines with lines that test the escaping and trimming
(quotes, backslashes, "<>&", control characters, invalid UTF-8, U+2028, CR LF,
Unicode spaces, repeats, blank lines). Prints "limit_io_equivalent_rows: N" when
both agree; exits 1 naming the first difference otherwise.
"""

import argparse
import gzip
import http.server
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from peer import die  # noqa: E402
from shared import start_daemon, start_server, stop, write_daemon_config  # noqa: E402

DEVICE = "bench-equal-1"
SECRET = "bench-equal-secret"
LASTHEARD = "/webhook/cbridge/lastheard/delta"


def report():
    tricky = [
        b'quote " and backslash \\ and <tag> & amp',
        b"tab\tinside\x01control\x1fand\x7fdel",
        "accents \u00e9\u00e8 and an emoji \U0001F600".encode(),
        b"invalid \xff byte and a cut \xe2\x82 sequence",
        "line\u2028separator and\u2029paragraph".encode(),
        b"  blanks around  ",
        "\u00a0\u3000unicode spaces around\u2003\u00a0".encode(),
        b"crlf ending",
        b"quote \" and backslash \\ and <tag> & amp",  # a repeat
        b"   ",
        b"",
    ]
    lines = [f"2026-12-18 line {i} GW-{i % 97:03d} N0CALL-{i} TG {i % 9000}".encode()
             for i in range(5000)]
    body = b""
    for i, line in enumerate(lines):
        body += line + b"\n"
        if i % 500 == 0:
            for t in tricky:
                body += t + (b"\r\n" if t == b"crlf ending" else b"\n")
    return body


def serve(body, posts):
    class Quiet(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.0"

        def log_message(self, *args):
            pass

        def answer(self, status, data):
            self.send_response(status)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            self.answer(200, body)

        def do_POST(self):
            data = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            posts.append((self.path, data))
            self.answer(200, b'{"success":true}')

    return start_server(Quiet)


def daemon_run(args, url, work):
    config = write_daemon_config(work, url, url, DEVICE, SECRET, 3600)
    proc, reader = start_daemon([args.daemon, "-config", config])
    try:
        deadline = time.monotonic() + 30
        while True:
            line = reader.next(deadline)
            if line is None or "failed" in line:
                die("daemon: " + str(line))
            if "lastheard sent rows=" in line:
                return
    finally:
        stop(proc, 30)


def limit_io_run(args, url, work):
    proc = subprocess.Popen(
        [args.limit_io, "--serve", url, url, DEVICE, SECRET, work, "0"],
        stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    proc.communicate(b"quit\n", timeout=60)  # after its one cycle
    if proc.returncode != 0:
        die("limit_io failed")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--daemon", required=True)
    p.add_argument("--limit-io", required=True)
    p.add_argument("--work", required=True)
    args = p.parse_args()

    body = report()
    results = {}
    for name, run in (("daemon", daemon_run), ("limit_io", limit_io_run)):
        work = os.path.join(args.work, "equal-" + name)
        os.makedirs(work, exist_ok=True)
        state = os.path.join(work, "state.json")
        if os.path.exists(state):
            os.unlink(state)
        posts = []
        server = serve(body, posts)
        try:
            run(args, f"http://127.0.0.1:{server.server_address[1]}", work)
        finally:
            server.shutdown()
        sent = [gzip.decompress(data) for path, data in posts if path == LASTHEARD]
        if len(sent) != 1:
            die(f"{name}: {len(sent)} last-heard deliveries, not 1")
        with open(state, "rb") as f:
            results[name] = (sent[0], f.read())

    for i, what in enumerate(("request body", "progress file")):
        a, b = results["daemon"][i], results["limit_io"][i]
        if a != b:
            at = next((k for k in range(min(len(a), len(b))) if a[k] != b[k]), min(len(a), len(b)))
            die(f"the {what}s differ at byte {at}: daemon {a[at:at + 60]!r}, "
                f"limit_io {b[at:at + 60]!r}")
    rows = results["daemon"][0].count(b'{"raw":')
    print(f"limit_io_equivalent_rows: {rows}")


if __name__ == "__main__":
    main()
