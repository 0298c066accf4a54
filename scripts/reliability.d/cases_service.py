"""Cases 1 and 2: the service failing, stalling and answering with hostile bodies."""

import gzip
import http.server
import json
import re
import signal
import socket
import socketserver
import struct
import subprocess
import threading
import time

from harness import (DEVICE, LOOPBACK, SECRET, check, free_port, mib, read_json, report_lines,
                     short)
from hostile import HostileServer

REQUEST_LIMIT = 30.0  # the service's time limit for enrollment and last-heard deliveries
SLACK = 3.0  # scheduling noise allowed on top of a time limit
PREAPPROVED = ["--device-id", DEVICE, "--secret", SECRET, "--preapprove", "--approve-after", "0"]


def _enrollment_failed(text):
    return text.startswith("bridge enrollment failed (")


def _phase_counts(log, since, until, lastheard_pattern, enroll_pattern):
    lh = log.count(lambda m: m.startswith("lastheard webhook failed: ")
                   and re.search(lastheard_pattern, m), since, until)
    en = log.count(lambda m: _enrollment_failed(m) and re.search(enroll_pattern, m), since, until)
    return lh, en


def service_outage(case):
    """Unreachable, 500, 503, stalled, healthy again; one failure line per failed
    cycle, no block longer than a request's limit, delivery and enrollment resume."""
    bridge = case.devpeer("bridge", ["--lines-per-second", "2", "--initial-lines", "3",
                                     "--approve-after", "-1"])
    port = free_port()
    service_args = ["--service-port", port, "--lines-per-second", "0", "--initial-lines", "0",
                    *PREAPPROVED]
    service = case.devpeer("service", service_args)
    d = case.daemon("daemon", service_port=port, bridge_port=bridge.bridge_port)
    d.log.wait_for("bridge approved (startup)", 20)
    d.log.wait_for("lastheard sent rows=", 10)
    phase = 16.0  # one enrollment tick (15 s) falls inside every phase
    figures = []

    # Unreachable: nothing listens on the service port.
    first_rows = service.rows()
    service.stop()
    t0, m0 = time.monotonic(), d.log.mark()
    case.sleep(phase)
    m1 = d.log.mark()
    lh, en = _phase_counts(d.log, m0, m1, r"connect", r"connect")
    check(lh >= 1 and en >= 1, f"unreachable: {lh} last-heard and {en} enrollment failure lines")
    check(lh <= (time.monotonic() - t0) + 2, f"unreachable: {lh} failure lines in {phase:.0f} s")
    figures.append(f"unreachable {lh}+{en}")

    # 500, then 503: every refused request is logged exactly once.
    service = case.devpeer("service2", [*service_args, "--fail-status", "500"])
    case.sleep(phase)
    service.control(fail_status=503)
    case.sleep(phase)
    service.control(fail_status=0, stall=True)
    case.sleep(1.0)  # answers already on their way are logged by now
    m3 = d.log.mark()
    injected = service.stats()["injected_failures"]
    lh5, en5 = _phase_counts(d.log, m1, m3, r"returned 500: ", r"enrollment returned 500: ")
    lh3, en3 = _phase_counts(d.log, m1, m3, r"returned 503: ", r"enrollment returned 503: ")
    other = d.log.count(lambda m: ("failed" in m) and "returned 50" not in m, m1 + 1, m3)
    check(lh5 >= 1 and en5 >= 1, f"500: {lh5} last-heard and {en5} enrollment failure lines")
    check(lh3 >= 1 and en3 >= 1, f"503: {lh3} last-heard and {en3} enrollment failure lines")
    logged = lh5 + en5 + lh3 + en3
    check(logged == injected,
          f"the service refused {injected} requests but the daemon logged {logged} failures")
    check(other <= 1, f"{other} unexpected failure lines while the service answered 500/503")
    figures.append(f"500 {lh5}+{en5}, 503 {lh3}+{en3} (= {injected} refused)")

    # Stalled: connections are accepted and never answered.
    stalled = d.log.wait_for(lambda m: (m.startswith("lastheard webhook failed: ") or
                                        _enrollment_failed(m)) and "timeout" in m.lower(),
                             REQUEST_LIMIT + SLACK + 5, m3)
    m4 = d.log.mark()
    figures.append("stall: \"" + short(stalled[2], 60) + "\"")

    # Healthy again.
    enrollments = service.stats()["enrollments"]
    service.control(stall=False)
    t_back = time.monotonic()
    sent = d.log.wait_for("lastheard sent rows=", REQUEST_LIMIT + SLACK, m4)
    case.wait_until(lambda: service.stats()["enrollments"] > enrollments, REQUEST_LIMIT + 17,
                    "an enrollment after the recovery")
    t_enrolled = time.monotonic()
    d.require_alive()

    entries = d.log.snapshot()
    gaps = [b[0] - a[0] for a, b in zip(entries, entries[1:])]
    longest = max(gaps)
    # A silence is at most one poll period of idle time and one request's limit.
    check(longest <= REQUEST_LIMIT + 1 + SLACK,
          f"the daemon was silent for {longest:.1f} s (a request's limit is {REQUEST_LIMIT:.0f} s)")
    figures.append(f"longest silence {longest:.1f} s (limit 30 s + 1 s poll period)")
    figures.append(f"delivery back {sent[1] - t_back:.1f} s, enrollment {t_enrolled - t_back:.1f} s")

    # At most once: the lines taken by the failed cycles are never offered again.
    bridge.control(lines_per_second=0)
    case.sleep(2.5)
    later_rows = service.rows()
    served = bridge.stats()["bridge_lines_served_distinct"]
    check(service.stats()["duplicate_rows"] == 0, "rows reached the service twice")
    check(not set(first_rows) & set(later_rows), "rows delivered before the outage came again")
    dropped = served - len(first_rows) - len(later_rows)
    check(dropped > 0, f"{dropped} lines dropped by the failed cycles")
    figures.append(f"{dropped} lines taken by failed cycles, none offered again")
    return "; ".join(figures)


class _AnswerLost:
    """A service that takes each request and hangs up without answering: to the
    daemon the delivery failed, though its rows arrived."""

    def __init__(self, port):
        self.rows = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                if self.path.startswith("/webhook/cbridge/lastheard"):
                    rows = json.loads(gzip.decompress(body))["rows"]
                    outer.rows.extend(row["raw"] for row in rows)
                self.close_connection = True

        class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True
            allow_reuse_address = True

            def shutdown_request(self, request):
                # A reset, not a close: no TIME_WAIT may keep the port from the
                # service that follows, which binds it without SO_REUSEADDR.
                request.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                request.close()

        self.server = Server((LOOPBACK, port), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def outage_with_retry(case):
    """retry_failed_rows on: 503, unreachable, answers lost, then back. The progress
    file keeps its content through the outage, every line still in the bridge's
    report when the service returns is delivered, and the rows whose answer was
    lost come again."""
    bridge = case.devpeer("bridge", ["--lines-per-second", "2", "--initial-lines", "3",
                                     "--report-lines", "1000", "--approve-after", "-1"])
    port = free_port()
    service_args = ["--service-port", port, "--lines-per-second", "0", "--initial-lines", "0",
                    *PREAPPROVED]
    service = case.devpeer("service", service_args)
    d = case.daemon("daemon", service_port=port, bridge_port=bridge.bridge_port, secret=True,
                    overrides={"cbridge": {"retry_failed_rows": "on"}})
    d.log.wait_for("lastheard sent rows=", 20)
    phase = 5.0

    service.control(fail_status=503, fail_path="/webhook/cbridge/lastheard")
    m0 = d.log.mark()
    d.log.wait_for("lastheard webhook failed: ", 10, m0)
    with open(d.progress, "rb") as f:
        progress_at_outage = f.read()
    case.sleep(phase)
    first = service.stats()
    first_rows = service.rows()
    service.stop()
    case.sleep(phase)  # unreachable
    lost = _AnswerLost(port)
    case.on_close(lost.close)
    case.sleep(phase)
    lost.close()
    with open(d.progress, "rb") as f:
        check(f.read() == progress_at_outage, "a failed delivery changed the progress file")
    m1 = d.log.mark()
    failed = d.log.count(lambda m: m.startswith("lastheard webhook failed: "), m0, m1)
    check(failed >= 3 * phase - 3, f"only {failed} failed deliveries in {3 * phase:.0f} s")
    check(lost.rows, "no delivery reached the service whose answers were lost")

    # Back: every line the report holds now must arrive.
    bridge.control(lines_per_second=0)
    pending = set(report_lines(bridge.report()))
    t_back = time.monotonic()
    service = case.devpeer("service2", service_args)
    d.log.wait_for("lastheard sent rows=", REQUEST_LIMIT + SLACK, m1)
    case.wait_until(lambda: pending <= set(first_rows) | set(service.rows()), 10,
                    "delivery of every line of the report")
    took = time.monotonic() - t_back
    later_rows = service.rows()
    check(set(lost.rows) <= set(later_rows), "rows whose answer was lost were not sent again")
    check(not set(first_rows) & set(later_rows), "rows accepted before the outage came again")
    distinct = set(first_rows) | set(later_rows)
    served = bridge.stats()["bridge_lines_served_distinct"]
    check(len(distinct) == served, f"{len(distinct)} distinct rows delivered of {served} served")
    received = first["rows_received"] + len(lost.rows) + service.stats()["rows_received"]
    d.require_alive()
    return (f"{failed} failed deliveries; all {len(pending)} lines of the report delivered "
            f"{took:.1f} s after the service came back; {received - len(distinct)} repeated "
            f"rows, all in deliveries whose answer was lost")


def sigterm_during_stall(case):
    """SIGTERM while a delivery is stalled: exit 0 once that request's limit ends."""
    peer = case.devpeer("peer", ["--lines-per-second", "0", "--initial-lines", "2", *PREAPPROVED])
    d = case.daemon("daemon", peer, secret=True,
                    overrides={"cbridge": {"enrollment_poll_seconds": 3600}})
    d.log.wait_for("lastheard sent rows=", 20)
    peer.control(stall=True)
    mark = d.log.mark()
    peer.control(bridge_add_lines=3)
    case.wait_until(lambda: "lastheard request stalled" in peer.output(), 10,
                    "a stalled last-heard delivery")
    t_request = time.monotonic()
    case.sleep(1.0)
    rc, took = d.terminate(timeout=REQUEST_LIMIT + 15)
    since_request = time.monotonic() - t_request
    check(rc == 0, f"exit status {rc} after SIGTERM")
    check(since_request <= REQUEST_LIMIT + SLACK,
          f"exit {since_request:.1f} s after the stalled request began (limit {REQUEST_LIMIT:.0f} s)")
    msgs = d.log.messages(mark)
    check(any(m.startswith("lastheard webhook failed: ") for m in msgs),
          "the stalled delivery was not logged as failed")
    check(msgs and msgs[-1] == "stopping quorvel-cbridge", f"last line {msgs[-1:]!r}")
    return f"exit 0, {took:.1f} s after SIGTERM, {since_request:.1f} s after the request began"


def sigterm_with_tick_due(case):
    """The same with the enrollment timer running (15 s): a tick falls due during the
    stalled request, and the stop must still come once that request ends. Six runs
    side by side, since the loop picks among ready events at random."""
    trials = 6
    results = {}

    def trial(i):
        try:
            peer = case.devpeer(f"peer{i}", ["--lines-per-second", "0", "--initial-lines", "2",
                                             *PREAPPROVED])
            d = case.daemon(f"daemon{i}", peer, secret=True)
            d.log.wait_for("lastheard sent rows=", 20)
            peer.control(stall=True)
            peer.control(bridge_add_lines=3)
            case.wait_until(lambda: "lastheard request stalled" in peer.output(), 10,
                            "a stalled last-heard delivery")
            t_request = time.monotonic()
            case.sleep(1.0)
            d.proc.send_signal(signal.SIGTERM)
            try:
                rc = d.proc.wait(REQUEST_LIMIT + SLACK + 5)
            except subprocess.TimeoutExpired:  # the stop waited behind a tick
                d.kill()
                rc = None
            results[i] = (rc, time.monotonic() - t_request)
        except Exception as e:  # noqa: BLE001
            results[i] = (None, str(e))

    threads = [threading.Thread(target=trial, args=(i,)) for i in range(trials)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    errors = [r[1] for r in results.values() if isinstance(r[1], str)]
    check(not errors, f"a run failed: {errors[0] if errors else ''}")
    late = [r for r in results.values() if r[0] != 0 or r[1] > REQUEST_LIMIT + SLACK]
    times = ", ".join("still running" if rc is None else f"{took:.0f} s"
                      for rc, took in sorted(results.values(), key=lambda r: r[1]))
    check(not late, f"{len(late)} of {trials} runs did not exit within {REQUEST_LIMIT:.0f} s of "
                    f"the stalled request's start ({times}): the stop waited behind an "
                    f"enrollment tick that fell due meanwhile")
    return f"{trials} runs: exit 0 after {times} from the stalled request's start"


def _hostile_peer(case, extra=()):
    return case.devpeer("peer", ["--lines-per-second", "0", "--initial-lines", "3",
                                 *PREAPPROVED, *extra])


TEN_MB = 10 * 1000 * 1000


def webhook_huge_error_body(case):
    """A 10 MB error body on the last-heard webhook: 4096 bytes read and logged, and
    the line says the rest was cut."""
    peer = _hostile_peer(case)
    d = case.daemon("daemon", peer, secret=True)
    d.log.wait_for("lastheard sent rows=", 20)
    case.sleep(1.5)
    before = d.peak_kib()
    body = "E" * TEN_MB
    peer.control(fail_status=500, fail_path="/webhook/cbridge/lastheard", fail_body=body)
    mark = d.log.mark()
    peer.control(bridge_add_lines=2)
    _, _, line = d.log.wait_for("lastheard webhook failed: ", 25, mark)
    prefix = "lastheard webhook failed: webhook lastheard returned 500: "
    check(line.startswith(prefix), f"line {short(line)!r}")
    quoted = line[len(prefix):]
    check(quoted == "E" * 4096 + "... [the rest cut]",
          f"the line quotes {short(quoted[4000:])!r} at its end, not 4096 bytes and the cut")
    grew = d.peak_kib() - before
    check(grew < 2048, f"peak memory grew by {mib(grew)} for a 10 MB answer")
    d.require_alive()
    return f"logged 4096 of {TEN_MB} bytes; peak memory +{mib(grew)}"


def _tick_fault(case, body, status, expect_prefix, expect_quoted=None):
    peer = _hostile_peer(case)
    d = case.daemon("daemon", peer, secret=True)
    d.log.wait_for("lastheard sent rows=", 20)
    case.sleep(1.5)
    before = d.peak_kib()
    peer.control(fail_status=status, fail_path="/webhook/cbridge/enroll", fail_body=body)
    mark = d.log.mark()
    _, _, line = d.log.wait_for(_enrollment_failed, 15 + 10, mark)
    check(line.startswith(expect_prefix), f"line {short(line)!r}")
    grew = d.peak_kib() - before
    check(grew < 2048, f"peak memory grew by {mib(grew)} for a 10 MB answer")
    if expect_quoted is not None:
        quoted = line[len(expect_prefix):]
        check(quoted == expect_quoted,
              f"the line quotes {len(quoted)} bytes ending {short(quoted[-60:])!r}")
    peer.control(fail_status=0)
    mark = d.log.mark()
    peer.control(bridge_add_lines=1)
    d.log.wait_for("lastheard sent rows=1", 10, mark)
    return line, grew


def enroll_huge_error_body(case):
    """A 10 MB error body on enrollment: 65536 bytes read, 4096 of them logged."""
    prefix = "bridge enrollment failed (scheduled): enrollment returned 500: "
    _, grew = _tick_fault(case, "F" * TEN_MB, 500, prefix,
                          "F" * 4096 + "... [61440 bytes and the rest cut]")
    return f"read 65536 of {TEN_MB} bytes, logged 4096; peak memory +{mib(grew)}"


def enroll_huge_ok_body(case):
    """A 10 MB JSON object as a 200 enrollment answer: cut at 65536, not decodable."""
    body = '{"status":"approved","message":"' + "x" * TEN_MB + '"}'
    prefix = "bridge enrollment failed (scheduled): decode enrollment response: "
    line, grew = _tick_fault(case, body, 200, prefix)
    return f"{short(line[len('bridge enrollment failed (scheduled): '):], 60)}; peak memory +{mib(grew)}"


def trickled_answers(case):
    """Answers that trickle in a byte at a time: a short one completes, an endless
    one is cut by the request's time limit with the bytes read so far."""
    bridge = case.devpeer("bridge", ["--lines-per-second", "0", "--initial-lines", "3"])
    server = HostileServer()
    case.on_close(server.close)
    pending = b'{"success":true,"status":"pending","message":"trickled in"}'
    server.route("POST", "/webhook/cbridge/enroll", server.trickle(200, pending, 0.1))
    error = b"slow error " + b"." * 200
    server.route("POST", "/webhook/cbridge/lastheard", server.trickle(500, error, 1.0))
    d = case.daemon("daemon", service_port=server.port, bridge_port=bridge.bridge_port,
                    secret=True)
    _, t_enrolled, _ = d.log.wait_for("bridge enrollment pending (startup): trickled in", 20)
    enroll_took = t_enrolled - d.started
    check(enroll_took >= 0.1 * len(pending) * 0.8,
          f"the trickled enrollment answer took only {enroll_took:.1f} s")
    prefix = "lastheard webhook failed: webhook lastheard returned 500: "
    _, t_failed, line = d.log.wait_for("lastheard webhook failed: ", REQUEST_LIMIT + SLACK + 5)
    check(line.startswith(prefix), f"line {short(line)!r}")
    cut_after = t_failed - t_enrolled
    check(REQUEST_LIMIT - 2 <= cut_after <= REQUEST_LIMIT + SLACK,
          f"the endless answer was cut after {cut_after:.1f} s (limit {REQUEST_LIMIT:.0f} s)")
    got = line[len(prefix):]
    check(error.decode().startswith(got) and len(got) >= 10,
          f"the line quotes {short(got)!r}, not the bytes read so far")
    d.require_alive()
    return (f"{len(pending)}-byte answer over {enroll_took:.1f} s accepted; endless body cut "
            f"at {cut_after:.1f} s with {len(got)} bytes")


def _startup_enrollment_answer(case, name, body):
    peer = case.devpeer(f"{name}-peer", ["--lines-per-second", "0", "--initial-lines", "3",
                                         *PREAPPROVED, "--fail-status", "200", "--fail-path",
                                         "/webhook/cbridge/enroll", "--fail-body", body])
    d = case.daemon(name, peer, secret=True)
    _, _, line = d.log.wait_for(_enrollment_failed, 20)
    prefix = "bridge enrollment failed (startup): decode enrollment response: "
    check(line.startswith(prefix), f"answer {body!r}: line {short(line)!r}")
    d.log.wait_for("lastheard sent rows=3", 10)  # the start-up goes on
    d.require_alive()
    return short(line[len("bridge enrollment failed (startup): "):], 90)


def enroll_invalid_json(case):
    """Invalid JSON in a 200 enrollment answer."""
    first = _startup_enrollment_answer(case, "truncated", '{"status": "approved", "shared_secret": ')
    _startup_enrollment_answer(case, "not-json", "<html>approved</html>")
    return first


def enroll_wrong_types(case):
    """Members of the wrong JSON type in a 200 enrollment answer."""
    first = _startup_enrollment_answer(case, "string-bool", '{"success":"yes","status":"approved"}')
    _startup_enrollment_answer(case, "number-status", '{"status":5,"shared_secret":"abc"}')
    _startup_enrollment_answer(case, "array-secret", '{"status":"approved","shared_secret":["a"]}')
    _startup_enrollment_answer(case, "top-level-array", '["approved"]')
    return first


def unauthorized_without_words(case):
    """A 401 whose body lacks the approval words keeps the cached approval; one
    with them clears it."""
    peer = case.devpeer("peer", ["--lines-per-second", "0", "--initial-lines", "3",
                                 "--approve-after", "0"])
    d = case.daemon("daemon", peer)
    d.log.wait_for("bridge approved (startup)", 20)
    d.log.wait_for("lastheard sent rows=3", 10)
    secret = read_json(d.credential).get("shared_secret", "")
    check(len(secret) == 64, "no issued secret in the credential file after approval")
    case.env.secrets.add(secret, "issued shared secret")
    peer.control(fail_status=401, fail_path="/webhook/cbridge/lastheard",
                 fail_body='{"error":"signature mismatch"}')
    mark = d.log.mark()
    peer.control(bridge_add_lines=1)
    _, _, line = d.log.wait_for("lastheard webhook failed: ", 10, mark)
    check(line == 'lastheard webhook failed: webhook lastheard returned 401: '
                  '{"error":"signature mismatch"}', f"line {short(line)!r}")
    case.sleep(1.5)
    check(d.log.count("cleared cached approval state", mark) == 0,
          "a 401 without the approval words cleared the approval")
    check(read_json(d.credential).get("shared_secret") == secret,
          "the credential lost its secret")
    peer.control(fail_status=0)
    mark = d.log.mark()
    peer.control(bridge_add_lines=1)
    # Only the new line: the one of the refused delivery is not offered again.
    d.log.wait_for("lastheard sent rows=1", 10, mark)
    # The words, in other letter case, do clear it.
    peer.control(fail_status=401, fail_body='{"error":"Bridge Is Not Approved"}')
    mark = d.log.mark()
    peer.control(bridge_add_lines=1)
    d.log.wait_for("cleared cached approval state (lastheard webhook unauthorized)", 10, mark)
    check("shared_secret" not in read_json(d.credential), "the secret stayed after the refusal")
    d.require_alive()
    return ("401 without the words: approval kept, next delivery holds only the new line; "
            "with them: approval cleared")


CASES = [
    ("1.1", "service unreachable, 500, 503, stalled, back", service_outage, 200),
    ("1.2", "SIGTERM during a stalled request", sigterm_during_stall, 70),
    ("1.3", "SIGTERM during a stall, enrollment tick due", sigterm_with_tick_due, 90),
    ("1.4", "service outage with retry_failed_rows on", outage_with_retry, 90),
    ("2.1", "10 MB error body, last-heard webhook", webhook_huge_error_body, 60),
    ("2.2", "10 MB error body, enrollment", enroll_huge_error_body, 70),
    ("2.3", "10 MB 200 answer, enrollment", enroll_huge_ok_body, 70),
    ("2.4", "answers trickling a byte at a time", trickled_answers, 80),
    ("2.5", "invalid JSON in the enrollment answer", enroll_invalid_json, 40),
    ("2.6", "wrong JSON types in the enrollment answer", enroll_wrong_types, 50),
    ("2.7", "401 without the approval words", unauthorized_without_words, 60),
]
