"""Case 3: a hostile bridge. Each sub-case ends in its specified log line, the daemon
stays up and goes on delivering once the bridge behaves again."""

from harness import DEVICE, SECRET, check, mib, read_json, short
from hostile import HostileServer

MAX_REPORT = 16 * 1024 * 1024
PEER = ["--lines-per-second", "0", "--initial-lines", "3", "--device-id", DEVICE, "--secret",
        SECRET, "--preapprove", "--approve-after", "0"]


def _running(case):
    peer = case.devpeer("peer", PEER)
    d = case.daemon("daemon", peer, secret=True)
    d.log.wait_for("lastheard sent rows=3", 20)
    return peer, d


def _recovers(case, peer, d):
    """The bridge behaves again: the next new line is delivered."""
    mark = d.log.mark()
    peer.control(bridge_add_lines=1)
    d.log.wait_for("lastheard sent rows=1", 10, mark)
    d.require_alive()


def bridge_down(case):
    peer, d = _running(case)
    mark = d.log.mark()
    peer.control(bridge_down=True)
    _, _, line = d.log.wait_for("lastheard poll failed: ", 10, mark)
    check("connect" in line, f"line {short(line)!r}")
    case.sleep(3)
    failures = d.log.count("lastheard poll failed: ", mark)
    peer.control(bridge_down=False)
    _recovers(case, peer, d)
    return f"{short(line, 90)} ({failures} cycles, one line each)"


def bridge_500(case):
    peer, d = _running(case)
    mark = d.log.mark()
    peer.control(bridge_status=500)
    _, _, line = d.log.wait_for("lastheard poll failed: ", 10, mark)
    check(line == "lastheard poll failed: netwatchfile returned 500: "
                  "<html><body><h1>500</h1>report unavailable</body></html>", f"line {short(line)!r}")
    peer.control(bridge_status=200)
    _recovers(case, peer, d)
    return short(line, 90)


def report_over_bound(case):
    peer, d = _running(case)
    case.sleep(1.5)
    before = d.peak_kib()
    mark = d.log.mark()
    peer.control(bridge_big_line=MAX_REPORT + 1024 * 1024)
    _, _, line = d.log.wait_for("lastheard poll failed: ", 20, mark)
    check(line == f"lastheard poll failed: netwatchfile report exceeds {MAX_REPORT} bytes",
          f"line {short(line)!r}")
    grew = d.peak_kib() - before
    check(grew < (MAX_REPORT // 1024) * 2 + 4096,
          f"peak memory grew by {mib(grew)} for a report over {MAX_REPORT} bytes")
    peer.control(bridge_big_line=0)
    _recovers(case, peer, d)
    return f"refused at {MAX_REPORT} bytes; peak memory +{mib(grew)}"


def one_megabyte_line(case):
    peer, d = _running(case)
    mark = d.log.mark()
    peer.control(bridge_big_line=1024 * 1024)
    d.log.wait_for("lastheard sent rows=1", 15, mark)
    big = [r for r in peer.rows() if r.startswith("BIGLINE")]
    check(len(big) == 1 and len(big[0]) == 1024 * 1024,
          f"the service holds {[len(r) for r in big]} big rows, not one of 1048576 bytes")
    case.sleep(2.5)
    stats = peer.stats()
    check(stats["duplicate_rows"] == 0, f"{stats['duplicate_rows']} rows delivered twice")
    peer.control(bridge_big_line=0)
    _recovers(case, peer, d)
    return "the 1 MiB line delivered once, byte for byte"


def nul_and_invalid_utf8(case):
    peer, d = _running(case)
    mark = d.log.mark()
    peer.control(bridge_invalid_utf8=True)
    d.log.wait_for("lastheard sent rows=1", 10, mark)
    broken = [r for r in peer.rows() if "(BROKEN" in r]
    check(len(broken) == 1 and "\ufffd\ufffd\ufffd(BROKEN" in broken[0],
          f"invalid UTF-8 row arrived as {[short(r) for r in broken]}")
    peer.control(bridge_invalid_utf8=False)
    mark = d.log.mark()
    peer.control(bridge_body="line with a \u0000 NUL inside\n\u0000\u0000\nplain line\n")
    d.log.wait_for("lastheard sent rows=", 10, mark)
    rows = peer.rows()
    check("line with a \u0000 NUL inside" in rows, "the row with a NUL byte did not arrive whole")
    check("\u0000\u0000" in rows, "the row of NUL bytes did not arrive")
    peer.control(bridge_body=None)
    _recovers(case, peer, d)
    return "3 invalid bytes sent as U+FFFD; NUL bytes kept; the next lines delivered"


def redirect_loop(case):
    peer = case.devpeer("peer", PEER)
    server = HostileServer()
    case.on_close(server.close)
    server.route("GET", "/report", server.redirect_to_self())
    d = case.daemon("daemon", service_port=peer.service_port, bridge_port=server.port,
                    secret=True)
    _, _, line = d.log.wait_for("lastheard poll failed: ", 20)
    per_poll = server.hit_count("/report")  # the next poll starts a second later
    check("redirect" in line.lower(), f"line {short(line)!r}")
    check(10 <= per_poll <= 12, f"{per_poll} requests for one poll")
    case.sleep(2.5)
    check(d.log.count("lastheard poll failed: ") >= 2, "the next cycles did not run")
    d.require_alive()
    return f"{short(line, 80)}; {per_poll} requests per poll"


def redirect_with_endless_body(case):
    peer = case.devpeer("peer", PEER)
    server = HostileServer()
    case.on_close(server.close)
    server.route("GET", "/report", server.endless_redirect("/moved"))
    server.route("GET", "/moved", server.text("first line\nsecond line\n"))
    d = case.daemon("daemon", service_port=peer.service_port, bridge_port=server.port,
                    secret=True)
    d.log.wait_for("lastheard sent rows=2", 10)
    case.sleep(3)  # more polls, each through the redirect
    polls = server.hit_count("/report")
    sent = server.endless_sent()
    check(polls >= 3, f"{polls} polls in 3 s at poll_seconds = 1")
    check(d.log.count("lastheard poll failed: ") == 0, "a poll failed")
    per_poll = sent / polls / 1024
    check(per_poll < 4096, f"{mib(per_poll)} of the redirect's body sent per poll")
    d.require_alive()
    return f"{polls} polls followed it at once; {mib(per_poll)} of its body sent per poll"


def report_longer_than_the_list(case):
    """A report of more lines than the progress list's usual 5000 entries, polled again
    and again: each line reaches the service once, and the list keeps one entry for each
    line of the report, in the file too."""
    lines = 6000
    peer = case.devpeer("peer", ["--lines-per-second", "0", "--initial-lines", str(lines),
                                 "--report-lines", str(lines), "--device-id", DEVICE, "--secret",
                                 SECRET, "--preapprove", "--approve-after", "0"])
    d = case.daemon("daemon", peer, secret=True)
    d.log.wait_for(f"lastheard sent rows={lines}", 30)
    mark = d.log.mark()
    case.wait_until(lambda: d.log.count("lastheard poll returned no new rows", mark) >= 3, 15,
                    "three polls of the same report")
    check(d.log.count("lastheard sent", mark) == 0, "lines of the unchanged report were sent again")
    check(len(read_json(d.progress)["hashes"]) == lines, "the progress file lost entries")
    # The report moves on by one line: one row, and the line that left loses its entry.
    mark = d.log.mark()
    peer.control(bridge_add_lines=1)
    d.log.wait_for("lastheard sent rows=1", 10, mark)
    case.wait_until(lambda: d.log.count("lastheard poll returned no new rows", mark) >= 2, 15,
                    "two polls after the new line")
    stats = peer.stats()
    check(stats["duplicate_rows"] == 0, f"{stats['duplicate_rows']} rows reached the service twice")
    saved = len(read_json(d.progress)["hashes"])
    check(saved == lines, f"the progress file holds {saved} entries for a report of {lines} lines")
    d.require_alive()
    return (f"{lines}-line report: {stats['rows_received']} rows, none twice, over "
            f"{d.log.count('lastheard ')} polls; {saved} entries kept")


CASES = [
    ("3.1", "bridge down", bridge_down, 40),
    ("3.2", "bridge answers 500", bridge_500, 40),
    ("3.3", "report over 16 MiB", report_over_bound, 60),
    ("3.4", "one report line of 1 MiB", one_megabyte_line, 40),
    ("3.5", "NUL bytes and invalid UTF-8", nul_and_invalid_utf8, 40),
    ("3.6", "report that redirects in a loop", redirect_loop, 40),
    ("3.7", "report that redirects with an endless body", redirect_with_endless_body, 40),
    ("3.8", "report longer than 5000 lines", report_longer_than_the_list, 60),
]
