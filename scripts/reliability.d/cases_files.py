"""Case 6: bad local files at start-up. Each gets its specified fallback, in bounded
time, without a crash; a credential file that cannot be read ends the start."""

import json
import os
import re
import stat

from harness import DEVICE, SECRET, check, mib, read_json, report_lines, sha256_hex, short

PREAPPROVED = ["--device-id", DEVICE, "--secret", SECRET, "--preapprove", "--approve-after", "0"]
START_LIMIT = 20.0  # seconds a start-up may take with a bad file
# ...and until the first cycle with a progress file of a million entries, which is
# read whole, written back whole and searched whole by design (7-10 s on an idle
# machine of 2 cores; the bound leaves room for a machine under load).
BIG_START_LIMIT = 60.0
HEX64 = re.compile(r"^[0-9a-f]{64}$")


def _started(d, limit=START_LIMIT):
    _, t, line = d.log.wait_for(lambda m: m.startswith("starting quorvel-cbridge "), limit)
    return t - d.started, line


def _credential_fallback(case, peer, name, content):
    cred = os.path.join(case.dir, f"{name}.credential.json")
    with open(cred, "wb") as f:
        f.write(content)
    d = case.daemon(name, peer, overrides={"quorvel": {"credential_file": cred}})
    took, line = _started(d)
    check(line == "starting quorvel-cbridge device=unassigned mode=netwatchfile enrolled=false",
          f"{name}: start line {line!r}")
    saved = read_json(cred)
    check(sorted(saved) == ["enrollment_token", "updated_at"] and HEX64.match(saved["enrollment_token"]),
          f"{name}: the credential after start-up is {short(json.dumps(saved))}")
    d.log.wait_for("bridge enrollment pending (startup)", 10)
    d.require_alive()
    return took


def credential_corrupt(case):
    peer = case.devpeer("peer", ["--lines-per-second", "0", "--approve-after", "-1"])
    variants = {
        "random-bytes": case.rng.randbytes(4096),
        "truncated": b'{"device_id": "cb-1", "enrollment_token": "ab',
        "empty": b"",
        "nul-bytes": b"\0" * 1024,
    }
    took = [_credential_fallback(case, peer, name, body) for name, body in variants.items()]
    return f"{len(variants)} corrupt files: empty record, new token saved; start-up ≤ {max(took):.2f} s"


def credential_wrong_types(case):
    peer = case.devpeer("peer", ["--lines-per-second", "0", "--approve-after", "-1"])
    variants = {
        "number-device": {"device_id": 5, "enrollment_token": "keep-me", "shared_secret": "s"},
        "bool-token": {"enrollment_token": True},
        "object-secret": {"enrollment_token": "keep-me", "shared_secret": {"a": 1}},
        "top-level-array": ["keep-me"],
        "top-level-string": "keep-me",
    }
    took = [_credential_fallback(case, peer, name, json.dumps(body).encode())
            for name, body in variants.items()]
    return f"{len(variants)} files of wrong types: empty record, new token; start-up ≤ {max(took):.2f} s"


def _reachable_by_others(case, path):
    """Lets other users pass through every directory above `path` (not list or read
    them), for a daemon that runs as another user; undone when the case closes."""
    parent = os.path.dirname(os.path.abspath(path))
    while parent != "/":
        mode = os.stat(parent).st_mode
        if not mode & stat.S_IXOTH:
            os.chmod(parent, stat.S_IMODE(mode) | stat.S_IXOTH)
            case.on_close(lambda p=parent, m=stat.S_IMODE(mode): os.chmod(p, m))
        parent = os.path.dirname(parent)


def credential_unreadable(case):
    """A credential file that exists but cannot be read may hold the issued secret:
    the start ends before any request, with one line, and the file stays as it is.
    The first form is the one seen in the field: the daemon was run once by hand as
    root, then the service starts as its own user, which owns the state directory."""
    peer = case.devpeer("peer", ["--lines-per-second", "0", "--approve-after", "-1"])
    issued = json.dumps({"device_id": DEVICE, "enrollment_token": "a1" * 32,
                         "shared_secret": "issued-" + "5" * 24}).encode()
    as_root = os.geteuid() == 0
    nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]

    def root_owned(path):
        if as_root:
            os.chown(os.path.dirname(path), 65534, 65534)
        with open(path, "wb") as f:
            f.write(issued)
        os.chmod(path, 0o600 if as_root else 0)

    def regular(size):
        def make(path):
            with open(path, "wb") as f:
                f.write(issued + b" " * (size - len(issued)))
        return make

    variants = [
        ("root-owned", root_owned, "Permission denied", nobody if as_root else []),
        ("directory", lambda path: os.mkdir(path), "Is a directory", []),
        ("fifo", lambda path: os.mkfifo(path, 0o600), "not a regular file", []),
        ("over-1-mib", regular(1024 * 1024 + 1), "file is larger than 1048576 bytes", []),
    ]
    took = []
    for name, make, reason, wrapper in variants:
        state = os.path.join(case.dir, f"{name}-state")
        os.mkdir(state, 0o700)
        cred = os.path.join(state, "credential.json")
        make(cred)
        if wrapper:
            _reachable_by_others(case, cred)
        before = os.lstat(cred)
        content = open(cred, "rb").read() if stat.S_ISREG(before.st_mode) else None
        d = case.daemon(name, peer, wrapper=wrapper, start=False,
                        overrides={"quorvel": {"credential_file": cred},
                                   "state": {"progress_file": os.path.join(state, "progress.json")}})
        os.chmod(d.config_path, 0o644)
        d.start()
        want = f"cannot read credential file {cred}: {reason}"
        _, t, _ = d.log.wait_for(lambda m: m.startswith("cannot read credential file "), START_LIMIT)
        rc = d.proc.wait(START_LIMIT)
        d.log.close()
        took.append(t - d.started)
        check(rc == 1, f"{name}: exit status {rc}")
        check(d.log.messages() == [want], f"{name}: log {[short(m) for m in d.log.messages()]}")
        after = os.lstat(cred)
        check((after.st_ino, after.st_mtime_ns, after.st_mode) ==
              (before.st_ino, before.st_mtime_ns, before.st_mode), f"{name}: the file was replaced")
        if content is not None:
            check(open(cred, "rb").read() == content, f"{name}: the file changed")
    stats = peer.stats()
    asked = {k: stats[k] for k in ("enrollments", "inventory_signed", "inventory_pending",
                                   "lastheard_posts", "bridge_reports_served") if stats[k]}
    check(not asked, f"requests were made: {asked}")
    return (f"{len(variants)} unreadable files ({', '.join(v[0] for v in variants)}): exit 1, "
            f"\"cannot read credential file ...\", no request, file untouched; "
            f"≤ {max(took):.2f} s")


def _progress_case(case, peer, name, content, expect_rows):
    progress = os.path.join(case.dir, f"{name}.state.json")
    with open(progress, "wb") as f:
        f.write(content)
    d = case.daemon(name, peer, secret=True, overrides={"state": {"progress_file": progress}})
    _, t, line = d.log.wait_for(lambda m: m.startswith("lastheard "), BIG_START_LIMIT + 30)
    check(line == f"lastheard sent rows={expect_rows}", f"{name}: first cycle logged {short(line)!r}")
    took = t - d.started
    d.require_alive()
    return d, took


def progress_corrupt(case):
    peer = case.devpeer("peer", ["--lines-per-second", "0", "--initial-lines", "20", *PREAPPROVED])
    variants = {
        "truncated": b'{"hashes": ["' + b"ab" * 40,
        "random-bytes": case.rng.randbytes(8192),
        "empty": b"",
    }
    took = []
    for name, body in variants.items():
        d, t = _progress_case(case, peer, name, body, 20)
        took.append(t)
        check(len(read_json(d.progress)["hashes"]) == 20, f"{name}: the progress was not rewritten")
    return f"{len(variants)} corrupt files: empty list, all 20 lines sent; first cycle ≤ {max(took):.2f} s"


def progress_wrong_types(case):
    peer = case.devpeer("peer", ["--lines-per-second", "0", "--initial-lines", "20", *PREAPPROVED])
    digests = [sha256_hex(line) for line in report_lines(peer.report())]
    variants = {
        "number-in-list": {"hashes": digests[:5] + [5]},
        "string-hashes": {"hashes": digests[0]},
        "top-level-list": digests,
        "object-entry": {"hashes": [{"h": digests[0]}]},
    }
    took = []
    for name, body in variants.items():
        _, t = _progress_case(case, peer, name, json.dumps(body).encode(), 20)
        took.append(t)
    return f"{len(variants)} files of wrong types: empty list, all 20 lines sent; ≤ {max(took):.2f} s"


def progress_million(case):
    """A progress file of a million entries (72 MB in the daemon's own form) is over the
    32 MiB read bound: no list, every line new. One of 400 000 entries in the compact
    form (27 MB) is read whole, its lines are not sent again, and it is cut to 5000."""
    peer = case.devpeer("peer", ["--lines-per-second", "0", "--initial-lines", "20", *PREAPPROVED])
    lines = report_lines(peer.report())
    check(len(lines) == 20, f"the bridge serves {len(lines)} lines")
    known = [sha256_hex(line) for line in lines[:10]]
    results = []
    for name, count, indent, expect_rows in (("million", 1_000_000, 2, 20),
                                             ("400k", 400_000, None, 10)):
        hashes = [case.rng.randbytes(32).hex() for _ in range(count - len(known))]
        for digest in known:
            hashes.insert(case.rng.randrange(len(hashes)), digest)
        body = json.dumps({"hashes": hashes}, indent=indent).encode()
        d, took = _progress_case(case, peer, name, body, expect_rows)
        check(took <= BIG_START_LIMIT, f"{name}: the first cycle took {took:.1f} s")
        peak = d.peak_kib()
        saved = read_json(d.progress)["hashes"]
        if expect_rows == 20:
            check(len(saved) == 20, f"{name}: the progress file holds {len(saved)} entries")
            check(set(peer.rows()) == set(lines), f"{name}: not every line was delivered")
        else:
            check(len(saved) == 5000, f"{name}: {len(saved)} entries after the cut")
            check(saved[-10:] == [sha256_hex(line) for line in lines[10:]],
                  f"{name}: the new digests are not last")
            check(set(known) <= set(saved), f"{name}: entries of lines in the report were cut")
        results.append(f"{count} entries ({len(body) >> 20} MiB): {expect_rows} sent in "
                       f"{took:.1f} s, peak memory {mib(peak)}")
    # The second file held the first ten lines: only the other ten came again.
    stats = peer.stats()
    check(stats["rows_received"] == 30 and stats["duplicate_rows"] == 10,
          f"{stats['rows_received']} rows, {stats['duplicate_rows']} twice: not 20, then the 10 "
          f"unknown ones")
    return "; ".join(results)


def rncp_ini_huge(case):
    peer = case.devpeer("peer", ["--lines-per-second", "0", "--initial-lines", "3", *PREAPPROVED])
    d = case.daemon("daemon", peer, secret=True, send_config=True, start=False)
    with open(d.rncp_ini, "wb") as f:
        f.truncate(17 * 1024 * 1024)
    d.start()
    _, _, line = d.log.wait_for("config upload failed (startup): ", START_LIMIT)
    check(line == f"config upload failed (startup): {d.rncp_ini}: file is larger than 16777216 bytes",
          f"line {short(line)!r}")
    d.log.wait_for("lastheard sent rows=3", 10)
    d.require_alive()
    return "17 MiB RNCP INI refused: \"file is larger than 16777216 bytes\"; start-up went on"


def fifos_never_block(case):
    """The RNCP INI file and the progress file are FIFOs that nobody writes: a plain
    open of either would wait for ever, with SIGTERM unheard. (A credential FIFO ends
    the start at once: case 6.3.)"""
    peer = case.devpeer("peer", ["--lines-per-second", "0", "--initial-lines", "3", *PREAPPROVED])
    fifos = {name: os.path.join(case.dir, f"{name}.fifo") for name in ("rncp", "progress")}
    for path in fifos.values():
        os.mkfifo(path, 0o600)
    d = case.daemon("daemon", peer, secret=True, send_config=True, overrides={
        "cbridge": {"rncp_ini": fifos["rncp"]},
        "state": {"progress_file": fifos["progress"]},
    })
    _, _, line = d.log.wait_for("config upload failed (startup): ", START_LIMIT)
    want = f"config upload failed (startup): config path is not a regular file: {fifos['rncp']}"
    check(line == want, f"line {short(line)!r}")
    # The progress FIFO read as an empty list: every line is new, and the save puts
    # a file of the daemon's own in the FIFO's place.
    d.log.wait_for("lastheard sent rows=3", 10)
    check(len(read_json(fifos["progress"])["hashes"]) == 3, "the progress file was not written")
    check(stat.S_ISFIFO(os.stat(fifos["rncp"]).st_mode), "the RNCP INI FIFO was replaced")
    rc, took = d.terminate(timeout=15)
    check(rc == 0, f"exit status {rc} after SIGTERM")
    check(took <= 5, f"exit {took:.1f} s after SIGTERM")
    return f"two FIFOs: \"not a regular file\" at once, empty list; exit 0 {took:.2f} s after SIGTERM"


def progress_colliding(case):
    """A crafted progress file whose entries share their length and first 16 characters:
    the first cycle's de-duplication must not go quadratic (about 50 s for these
    200 000 entries when only that much of an entry is hashed)."""
    peer = case.devpeer("peer", ["--lines-per-second", "0", "--initial-lines", "20", *PREAPPROVED])
    lines = report_lines(peer.report())
    check(len(lines) == 20, f"the bridge serves {len(lines)} lines")
    count = 200_000
    hashes = ["0" * 16 + f"{i:048x}" for i in range(count)]
    for digest in (sha256_hex(line) for line in lines[:10]):
        hashes.insert(case.rng.randrange(len(hashes)), digest)
    d, took = _progress_case(case, peer, "colliding", json.dumps({"hashes": hashes}).encode(), 10)
    check(took <= START_LIMIT, f"the first cycle took {took:.1f} s")
    check(set(peer.rows()) == set(lines[10:]), "the lines delivered are not the 10 unknown ones")
    saved = read_json(d.progress)["hashes"]
    check(len(saved) == 5000, f"the progress file holds {len(saved)} entries after the cut")
    check(saved[-10:] == [sha256_hex(line) for line in lines[10:]], "the new digests are not last")
    return f"{len(hashes)} colliding entries: 10 known lines skipped, 10 sent; first cycle {took:.1f} s"


CASES = [
    ("6.1", "credential file corrupt", credential_corrupt, 60),
    ("6.2", "credential file of the wrong types", credential_wrong_types, 60),
    ("6.3", "credential file that cannot be read", credential_unreadable, 60),
    ("6.4", "progress file corrupt", progress_corrupt, 60),
    ("6.5", "progress file of the wrong types", progress_wrong_types, 60),
    ("6.6", "progress file of a million entries", progress_million, 180),
    ("6.7", "RNCP INI over 16 MiB", rncp_ini_huge, 40),
    ("6.8", "progress file of colliding entries", progress_colliding, 90),
    ("6.9", "RNCP INI and progress file are FIFOs", fifos_never_block, 40),
]
