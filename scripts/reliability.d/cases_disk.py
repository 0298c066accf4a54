"""Cases 4 and 5: disk faults while the daemon runs, and SIGKILL at random moments."""

import errno
import json
import os
import subprocess
import time

from harness import DEVICE, SECRET, CaseFailed, CaseSkipped, check, read_json, short

PREAPPROVED = ["--device-id", DEVICE, "--secret", SECRET, "--preapprove", "--approve-after", "0"]


def _run(argv):
    return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def _cannot_create_in(directory):
    probe = os.path.join(directory, ".probe")
    try:
        with open(probe, "w"):
            pass
    except OSError:
        return True
    os.unlink(probe)
    return False


def make_unwritable(case, directory):
    """Makes `directory` refuse new files even for root. Returns the method used and
    the path under which the directory's old content stays readable."""
    if _run(["mount", "--bind", directory, directory]).returncode == 0:
        case.on_close(lambda: _run(["umount", "-l", directory]))
        if _run(["mount", "-o", "remount,ro,bind", directory]).returncode == 0 \
                and _cannot_create_in(directory):
            return "read-only bind mount", directory, lambda: _run(["umount", "-l", directory])
        _run(["umount", "-l", directory])
    if _run(["chattr", "+i", directory]).returncode == 0:
        case.on_close(lambda: _run(["chattr", "-i", directory]))
        if _cannot_create_in(directory):
            return "chattr +i", directory, lambda: _run(["chattr", "-i", directory])
        _run(["chattr", "-i", directory])
    os.chmod(directory, 0o555)
    case.on_close(lambda: os.chmod(directory, 0o755))
    if _cannot_create_in(directory):
        return "chmod 0555", directory, lambda: os.chmod(directory, 0o755)
    os.chmod(directory, 0o755)
    # Last resort: a regular file where the directory was.
    moved = directory + ".moved"
    os.rename(directory, moved)
    with open(directory, "w") as f:
        f.write("not a directory\n")

    def undo():
        if os.path.isfile(directory):
            os.unlink(directory)
            os.rename(moved, directory)

    case.on_close(undo)
    return "directory replaced by a regular file", moved, undo


def credential_dir_unwritable(case):
    peer = case.devpeer("peer", ["--lines-per-second", "2", "--initial-lines", "3",
                                 "--approve-after", "-1", "--secret", SECRET])
    cred_dir = os.path.join(case.dir, "credentials")
    cred = os.path.join(cred_dir, "credential.json")
    d = case.daemon("daemon", peer, overrides={"quorvel": {"credential_file": cred}})
    d.log.wait_for("bridge enrollment pending (startup)", 20)
    with open(cred, "rb") as f:
        before = f.read()
    token = json.loads(before)["enrollment_token"]
    method, live_dir, undo = make_unwritable(case, cred_dir)
    listing = sorted(os.listdir(live_dir))
    mark = d.log.mark()
    peer.control(approve_now=True)
    _, _, line = d.log.wait_for("bridge enrollment failed (", 25, mark)
    check(line.startswith("bridge enrollment failed (scheduled): failed to save issued bridge "
                          "secret: "), f"line {short(line)!r}")
    # The secret lives on in memory: signed deliveries go on.
    d.log.wait_for("lastheard sent rows=", 10, mark)
    case.sleep(2)
    d.require_alive()
    with open(os.path.join(live_dir, "credential.json"), "rb") as f:
        after = f.read()
    check(after == before, "the credential file changed although its directory is not writable")
    check(json.loads(after)["enrollment_token"] == token, "the token changed")
    check(sorted(os.listdir(live_dir)) == listing, "files appeared in the unwritable directory")
    sent = d.log.count("lastheard sent rows=", mark)
    undo()
    why = line.rsplit(": ", 1)[1]
    return (f"{method}; \"failed to save issued bridge secret: ...: {why}\"; {sent} deliveries "
            f"with the secret in memory; file intact")


def _fill(directory):
    """Fills the file system holding `directory`; returns the filler's path."""
    filler = os.path.join(directory, "filler")
    with open(filler, "wb", buffering=0) as f:
        for chunk in (65536, 4096, 512, 1):
            block = b"\0" * chunk
            try:
                while True:
                    f.write(block)
            except OSError as e:
                if e.errno != errno.ENOSPC:
                    raise
    return filler


def _parse_all(directory, skip=("filler",)):
    """Every file the daemon left, except temporary ones, parses as JSON."""
    parsed, leftovers = 0, []
    for name in sorted(os.listdir(directory)):
        path = os.path.join(directory, name)
        if name in skip or not os.path.isfile(path):
            continue
        if name.endswith(".tmp"):
            leftovers.append(name)
            continue
        try:
            read_json(path)
        except ValueError as e:
            raise CaseFailed(f"{name} does not parse: {e}")
        parsed += 1
    return parsed, leftovers


def full_disk(case):
    mount = os.path.join(case.dir, "small-fs")
    os.makedirs(mount)
    r = _run(["mount", "-t", "tmpfs", "-o", "size=1m,mode=0755", "tmpfs", mount])
    if r.returncode != 0:
        raise CaseSkipped(f"no tmpfs can be mounted here ({short(r.stdout.strip(), 60)})")
    case.on_close(lambda: _run(["umount", "-l", mount]))
    peer = case.devpeer("peer", ["--lines-per-second", "2", "--initial-lines", "3",
                                 "--approve-after", "0", "--secret", SECRET])
    d = case.daemon("daemon", peer, files=mount, send_config=True)
    d.log.wait_for("bridge approved (startup)", 20)
    d.log.wait_for("lastheard sent rows=", 10)
    case.sleep(1.5)
    hashes_before = len(read_json(d.progress)["hashes"])
    filler = _fill(mount)
    mark = d.log.mark()
    # A raw copy that would not change is not written again: change the bridge's file.
    with open(d.rncp_ini, "a") as f:
        f.write("; edited while the disk is full\n")
    peer.control(force_inventory=True)
    _, _, line = d.log.wait_for("failed to save last raw config payload (requested): ", 25, mark)
    check("no space left on device" in line, f"line {short(line)!r}")
    d.log.wait_for("config sent (requested)", 10, mark)
    case.sleep(2)
    sent = d.log.count("lastheard sent rows=", mark)
    check(sent >= 3, f"only {sent} deliveries while the disk was full")
    stats = peer.stats()
    check(stats["duplicate_rows"] == 0, f"{stats['duplicate_rows']} rows delivered twice")
    parsed, leftovers = _parse_all(mount)
    check(read_json(d.credential).get("shared_secret") == SECRET, "the credential lost its secret")
    d.require_alive()
    os.unlink(filler)
    case.sleep(2.5)
    hashes_after = len(read_json(d.progress)["hashes"])
    check(hashes_after > hashes_before, "the progress file was not written once space was back")
    _parse_all(mount)
    return (f"1 MiB tmpfs filled: \"failed to save last raw config payload (requested): ...: "
            f"{line.rsplit(': ', 1)[1]}\"; {sent} deliveries, 0 duplicates; {parsed} files parse "
            f"({len(leftovers)} .tmp left); writes resume")


def state_path_directory(case):
    progress = os.path.join(case.dir, "progress-is-a-directory")
    raw = os.path.join(case.dir, "raw-is-a-directory")
    os.makedirs(progress)
    os.makedirs(raw)
    peer = case.devpeer("peer", ["--lines-per-second", "3", "--initial-lines", "5",
                                 "--repeat-percent", "30", *PREAPPROVED])
    d = case.daemon("daemon", peer, secret=True, send_config=True,
                    overrides={"state": {"progress_file": progress, "raw_config_payload_file": raw}})
    _, _, line = d.log.wait_for("failed to save last raw config payload (startup): ", 20)
    check("directory" in line.lower(), f"line {short(line)!r}")
    d.log.wait_for("config sent (startup)", 10)
    mark = d.log.mark()
    case.sleep(6)
    sent = d.log.count("lastheard sent rows=", mark)
    check(sent >= 3, f"only {sent} deliveries in 6 s")
    stats = peer.stats()
    check(stats["duplicate_rows"] == 0, f"{stats['duplicate_rows']} rows delivered twice")
    check(os.path.isdir(progress) and os.path.isdir(raw), "a directory was replaced")
    d.require_alive()
    return (f"\"failed to save last raw config payload (startup): rename ...: "
            f"{line.rsplit(': ', 1)[1]}\"; {sent} deliveries in 6 s, {stats['rows_received']} rows, "
            f"0 duplicates")


# --- Case 5 --------------------------------------------------------------------


def _check_mode(path, mode):
    actual = os.stat(path).st_mode & 0o777
    check(actual == mode, f"{os.path.basename(path)} has mode {actual:o}, not {mode:o}")


def _check_credential(path):
    _check_mode(path, 0o600)
    cred = read_json(path)
    check(isinstance(cred, dict), "the credential is not a JSON object")
    for key, value in cred.items():
        check(isinstance(value, str), f"credential member {key} is {type(value).__name__}")
    return cred


def _check_state(path):
    _check_mode(path, 0o644)
    state = read_json(path)
    check(isinstance(state, dict) and "hashes" in state, "the progress file has no hashes")
    hashes = state["hashes"]
    check(hashes is None or (isinstance(hashes, list) and all(isinstance(h, str) for h in hashes)),
          "the progress hashes are not a list of strings")
    return state


def _check_raw(path):
    _check_mode(path, 0o600)
    raw = read_json(path)
    check(isinstance(raw, dict) and raw.get("source") == "rncp_ini" and len(raw["files"]) == 1,
          "the raw config payload is not a payload")


def sigkill_crash_safety(case):
    kills = 600 if not case.short else 200
    peer = case.devpeer("peer", ["--lines-per-second", "5", "--initial-lines", "5",
                                 "--repeat-percent", "10", "--approve-after", "0",
                                 "--device-id", DEVICE, "--secret", SECRET])
    files = os.path.join(case.dir, "files")
    d = case.daemon("daemon", peer, files=files, send_config=True, start=False)
    token = None
    cred_seen = False
    must_keep_secret = False
    approved_at_service = True
    leftovers = set()
    checked = 0
    approvals_logged = 0
    t0 = time.monotonic()
    for i in range(kills):
        if i % 50 == 25:
            peer.control(revoke_now=True)
            approved_at_service, must_keep_secret = False, False
        elif i % 50 == 35:
            peer.control(approve_now=True)
            approved_at_service = True
        d.start()
        case.sleep(case.rng.uniform(0.0, 0.4))
        d.kill()
        log = d.log.messages()
        try:
            if os.path.exists(d.credential):
                cred = _check_credential(d.credential)
                checked += 1
                if token is None:
                    token = cred.get("enrollment_token")
                    check(token and len(token) == 64, f"first token {token!r}")
                check(cred.get("enrollment_token") == token,
                      f"the token changed from {token[:8]}.. to {str(cred.get('enrollment_token'))[:8]}..")
                cred_seen = True
                if approved_at_service and cred.get("shared_secret") == SECRET:
                    must_keep_secret = True
            else:
                check(not cred_seen, "the credential file disappeared")
            if any(m.startswith("bridge approved (") for m in log):
                approvals_logged += 1
                must_keep_secret = must_keep_secret or approved_at_service
            if must_keep_secret:
                check(cred_seen and cred.get("shared_secret") == SECRET,
                      "the issued secret is no longer in the credential file")
            for path, fn in ((d.progress, _check_state), (d.raw_payload, _check_raw)):
                if os.path.exists(path):
                    fn(path)
                    checked += 1
            for name in (os.listdir(files) if os.path.isdir(files) else []):
                if name.endswith(".tmp"):
                    st = os.stat(os.path.join(files, name))
                    leftovers.add((name, st.st_ino, st.st_mtime_ns))
        except (CaseFailed, ValueError) as e:
            raise CaseFailed(f"after kill {i + 1}: {e}") from None
    took = time.monotonic() - t0
    if not approved_at_service:
        peer.control(approve_now=True)
    # One clean run afterwards: it starts from whatever the kills left.
    d.start()
    d.log.wait_for(lambda m: m.startswith("lastheard sent rows=")
                   or m == "lastheard poll returned no new rows", 35)
    rc, _ = d.terminate()
    check(rc == 0, f"the clean run exited with {rc}")
    cred = _check_credential(d.credential)
    check(cred.get("enrollment_token") == token and cred.get("shared_secret") == SECRET,
          "the clean run ended without the token or the issued secret")
    _check_state(d.progress)
    _check_raw(d.raw_payload)
    stats = peer.stats()
    return (f"{kills} kills in {took:.0f} s: {checked} files parsed, token kept, secret kept "
            f"({approvals_logged} approvals); {len(leftovers)} interrupted writes seen; "
            f"{stats['duplicate_rows']} of {stats['rows_received']} rows resent")


def sigkill_with_save_interval(case):
    """With progress_save_seconds = N the progress file changes at most once every N
    seconds: a kill may send again the rows delivered in the N seconds before it (plus
    those of the poll in flight), never loses a row, and never leaves a broken file."""
    interval, rate, poll = 3, 4, 1
    kills = 40 if not case.short else 15
    peer = case.devpeer("peer", ["--lines-per-second", str(rate), "--initial-lines", "5",
                                 "--report-lines", "2000", *PREAPPROVED])
    d = case.daemon("daemon", peer, secret=True, start=False,
                    overrides={"state": {"progress_save_seconds": interval}})
    t0 = time.monotonic()
    for i in range(kills):
        d.start()
        d.log.wait_for(lambda m: m.startswith("lastheard "), 20)
        case.sleep(case.rng.uniform(0.0, 2.0 * interval + poll))
        d.kill()
        try:
            _check_state(d.progress)
        except (CaseFailed, ValueError) as e:
            raise CaseFailed(f"after kill {i + 1}: {e}") from None
    took = time.monotonic() - t0
    peer.control(lines_per_second=0)
    d.start()
    mark = d.log.mark()
    d.log.wait_for("lastheard poll returned no new rows", 20, mark)
    rc, _ = d.terminate()
    check(rc == 0, f"the clean run exited with {rc}")
    _check_state(d.progress)
    stats = peer.stats()
    served, received = stats["bridge_lines_served_distinct"], stats["distinct_rows"]
    check(received == served, f"{served} distinct lines served, {received} reached the service")
    bound = kills * rate * (interval + 2 * poll)
    check(stats["duplicate_rows"] <= bound,
          f"{stats['duplicate_rows']} rows resent over {kills} kills, more than the {bound} "
          f"delivered within {interval} s (and a poll) before them")
    return (f"{kills} kills in {took:.0f} s at progress_save_seconds = {interval}: {received} lines, "
            f"none lost; {stats['duplicate_rows']} rows resent (bound {bound}); files parsed")


CASES = [
    ("4.1", "credential directory not writable", credential_dir_unwritable, 60),
    ("4.2", "full disk (1 MiB tmpfs)", full_disk, 60),
    ("4.3", "state paths are directories", state_path_directory, 40),
    ("5.1", "SIGKILL at random moments", sigkill_crash_safety, 420),
    ("5.2", "SIGKILL with progress_save_seconds", sigkill_with_save_interval, 420),
]
