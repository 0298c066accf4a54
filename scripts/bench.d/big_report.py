#!/usr/bin/env python3
"""The daemon's peak resident size (VmHWM) over two polls of a 15 MiB report, for
reports of several shapes; target: under 64 MiB whatever the shape.

    big_report.py --daemon PATH --work DIR [--prefix NAME_]

Shapes (each served by a plain HTTP/1.0 bridge, its service accepting everything):
    one_line          one one-byte line over and over: one row to send
    two_million       2 million distinct lines: beyond the 200000-line ceiling, refused
    ceiling           200000 distinct lines of 77 bytes: every one sent
    controls          200000 distinct lines of control characters, each escaped as
                      six bytes in the body
    one_long_line     one line of 15 MiB of control characters: one row of 90 MiB of
                      JSON
Prints big_report_peak_rss_kib_<shape> for each, then big_report_peak_rss_kib, the
largest.
"""

import argparse
import http.server
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from peer import die  # noqa: E402
from shared import start_daemon, start_server, stop, write_daemon_config  # noqa: E402

MIB15 = 15 << 20


def shapes():
    yield "one_line", b"a\n" * (MIB15 // 2)
    yield "two_million", b"".join(b"%06x\n" % i for i in range(2_000_000))
    yield "ceiling", b"".join(b"%-76s\n" % (b"line %d of the report" % i) for i in range(200_000))
    yield "controls", b"".join(b"\x01" * 70 + b"%06x\n" % i for i in range(200_000))
    yield "one_long_line", b"\x01" * (MIB15 - 1) + b"\n"


def serve(body):
    class Quiet(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.0"

        def log_message(self, *args):
            pass

        def answer(self, data):
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            self.answer(body)

        def do_POST(self):
            self.rfile.read(int(self.headers.get("Content-Length", "0")))
            self.answer(b'{"success":true}')

    return start_server(Quiet)


def peak_kib(args, url, work):
    config = write_daemon_config(work, url, url, "bench-big-1", "bench-big", 2)
    proc, reader = start_daemon([args.daemon, "-config", config])
    try:
        polls = 0
        deadline = time.monotonic() + 300
        # The first poll takes the report; the second finds it again. A refusal is
        # logged once, so the second poll of a refused report shows in no line.
        while polls < 2:
            line = reader.next(min(deadline, time.monotonic() + 10))
            if line is None:
                if time.monotonic() > deadline or polls == 0:
                    die("daemon: no poll; last lines:\n" + "\n".join(reader.last))
                break
            if "lastheard " in line:
                polls += 1
        with open(f"/proc/{proc.pid}/status") as f:
            for row in f:
                if row.startswith("VmHWM:"):
                    return int(row.split()[1])
        die("no VmHWM")
    finally:
        stop(proc, 60)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--daemon", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--prefix", default="")
    args = p.parse_args()
    work = os.path.join(args.work, "big-report")
    os.makedirs(work, exist_ok=True)
    largest = 0
    for name, body in shapes():
        server = serve(body)
        try:
            kib = peak_kib(args, f"http://127.0.0.1:{server.server_address[1]}", work)
        finally:
            server.shutdown()
        largest = max(largest, kib)
        print(f"{args.prefix}big_report_peak_rss_kib_{name}: {kib}", flush=True)
    print(f"{args.prefix}big_report_peak_rss_kib: {largest}")


if __name__ == "__main__":
    main()
