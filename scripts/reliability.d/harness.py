"""Processes, logs and checks shared by the reliability cases.

Every process a case starts is registered with its Case, so that a case that ends,
fails or runs out of time leaves nothing running. Every wait is bounded.
"""

import hashlib
import http.client
import json
import os
import random
import re
import signal
import socket
import subprocess
import threading
import time

DEVICE = "cb-reliability"
SECRET = "reliability-secret-5f1c0e7a9b3d"
LOOPBACK = "127.0.0.1"

# "YYYY/MM/DD HH:MM:SS message"
_STAMP = re.compile(rb"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")


class CaseFailed(Exception):
    """A check of the case did not hold."""


class CaseSkipped(Exception):
    """The machine cannot run the case (the message says why)."""


def check(condition, message):
    if not condition:
        raise CaseFailed(message)


def sha256_hex(data):
    if isinstance(data, str):
        data = data.encode()
    return hashlib.sha256(data).hexdigest()


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((LOOPBACK, 0))
        return s.getsockname()[1]


def proc_status(pid):
    """VmRSS, VmHWM (KiB) and the number of open descriptors of a live process."""
    out = {}
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                key, _, value = line.partition(":")
                if key in ("VmRSS", "VmHWM"):
                    out[key] = int(value.split()[0])
        out["fds"] = len(os.listdir(f"/proc/{pid}/fd"))
    except (FileNotFoundError, ProcessLookupError, PermissionError):
        return None
    return out


def _matcher(what):
    if callable(what):
        return what
    if isinstance(what, re.Pattern):
        return lambda text: what.search(text) is not None
    return lambda text: what in text


def _describe(what):
    if isinstance(what, re.Pattern):
        return what.pattern
    if callable(what):
        return getattr(what, "__doc__", None) or "a matching line"
    return what


def short(text, limit=160):
    text = text.replace("\n", "\\n")
    return text if len(text) <= limit else text[:limit] + "..."


class LogStream:
    """The daemon's standard error, one entry per log line, each with the monotonic
    time at which it arrived. Lines without a time stamp continue the previous
    message (an error body may hold line breaks)."""

    def __init__(self, pipe, path):
        self.entries = []  # (monotonic seconds, message)
        self._cond = threading.Condition()
        self._closed = False
        self._file = open(path, "wb")
        self._thread = threading.Thread(target=self._read, args=(pipe,), daemon=True)
        self._thread.start()

    def _read(self, pipe):
        try:
            for raw in iter(pipe.readline, b""):
                self._file.write(raw)
                self._file.flush()
                now = time.monotonic()
                body = raw.rstrip(b"\n")
                with self._cond:
                    if _STAMP.match(body):
                        text = body[20:].decode("utf-8", "replace")
                        self.entries.append((now, text))
                    elif self.entries:
                        t, text = self.entries[-1]
                        self.entries[-1] = (t, text + "\n" + body.decode("utf-8", "replace"))
                    else:
                        self.entries.append((now, body.decode("utf-8", "replace")))
                    self._cond.notify_all()
        finally:
            with self._cond:
                self._closed = True
                self._cond.notify_all()
            self._file.close()

    def mark(self):
        with self._cond:
            return len(self.entries)

    def snapshot(self, since=0, until=None):
        with self._cond:
            return list(self.entries[since:until])

    def messages(self, since=0, until=None):
        return [text for _, text in self.snapshot(since, until)]

    def matching(self, what, since=0, until=None):
        match = _matcher(what)
        return [(t, text) for t, text in self.snapshot(since, until) if match(text)]

    def count(self, what, since=0, until=None):
        return len(self.matching(what, since, until))

    def wait_for(self, what, timeout, since=0):
        """Waits for the first line at or after index `since` that matches; returns
        (index, monotonic time, message)."""
        match = _matcher(what)
        deadline = time.monotonic() + timeout
        scanned = since
        with self._cond:
            while True:
                while scanned < len(self.entries):
                    t, text = self.entries[scanned]
                    if match(text):
                        return scanned, t, text
                    scanned += 1
                left = deadline - time.monotonic()
                if left <= 0 or self._closed:
                    break
                self._cond.wait(min(left, 0.5))
        tail = [short(text, 200) for _, text in self.entries[-6:]]
        why = "the daemon's log ended" if self._closed else f"within {timeout:.0f} s"
        raise CaseFailed(f"no log line {short(_describe(what), 100)!r} {why}; last lines: {tail}")

    def close(self):
        self._thread.join(timeout=5)


def http_request(port, method, path, body=None, timeout=10):
    conn = http.client.HTTPConnection(LOOPBACK, port, timeout=timeout)
    try:
        headers = {"Content-Type": "application/json"} if body is not None else {}
        conn.request(method, path, body=body, headers=headers)
        res = conn.getresponse()
        return res.status, res.read()
    finally:
        conn.close()


class Devpeer:
    """quorvel-devpeer: the bridge and the service on loopback."""

    def __init__(self, case, name, args):
        self.case = case
        self.name = name
        self.port_file = os.path.join(case.dir, f"{name}.ports")
        self.out_path = os.path.join(case.dir, f"{name}.out")
        argv = [case.env.devpeer, "--port-file", self.port_file, "--quiet", *map(str, args)]
        with open(self.out_path, "wb") as out:
            self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out,
                                         stderr=subprocess.STDOUT, env=case.env.child_env())
        case.track(self.proc)
        ports = self._wait_for_ports(15)
        self.bridge_port = ports["bridge"]
        self.service_port = ports["service"]

    def _wait_for_ports(self, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise CaseFailed(f"devpeer {self.name} exited with {self.proc.returncode}: "
                                 f"{short(self.output(), 400)}")
            try:
                with open(self.port_file) as f:
                    ports = dict(line.strip().split("=", 1) for line in f if "=" in line)
                if "bridge" in ports and "service" in ports:
                    return {k: int(v) for k, v in ports.items()}
            except FileNotFoundError:
                pass
            time.sleep(0.05)
        raise CaseFailed(f"devpeer {self.name} did not listen within {timeout} s")

    def output(self):
        try:
            with open(self.out_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def control(self, **changes):
        status, body = http_request(self.service_port, "POST", "/devpeer/control",
                                    json.dumps(changes))
        check(status == 200, f"devpeer control {sorted(changes)} answered {status}: "
                             f"{short(body.decode('utf-8', 'replace'))}")
        return json.loads(body)

    def stats(self):
        status, body = http_request(self.service_port, "GET", "/devpeer/stats")
        check(status == 200, f"devpeer stats answered {status}")
        return json.loads(body)

    def rows(self):
        status, body = http_request(self.service_port, "GET", "/devpeer/rows", timeout=30)
        check(status == 200, f"devpeer rows answered {status}")
        data = json.loads(body)
        return data["rows"] if isinstance(data, dict) else data

    def report(self):
        """The bridge's current report, as the daemon would fetch it."""
        status, body = http_request(self.bridge_port, "GET", "/report?netwatchfile")
        check(status == 200, f"bridge report answered {status}")
        return body

    def stop(self, timeout=10):
        return self.case.stop(self.proc, timeout)


def report_lines(body):
    """The trimmed, non-empty lines of a report, as the daemon takes them."""
    text = body.decode("utf-8", "surrogateescape") if isinstance(body, bytes) else body
    return [line.strip() for line in text.split("\n") if line.strip()]


def ini_text(sections):
    out = []
    for section, keys in sections.items():
        out.append(f"[{section}]")
        for key, value in keys.items():
            if value is not None:
                out.append(f"{key} = {value}")
        out.append("")
    return "\n".join(out)


SAMPLE_RNCP_INI = """; sample bridge configuration
[General]
name = reliability bridge
password = s3cret-value

[Network 1]
packet authentication = 0xDEADBEEF
port = 62031
"""


class Daemon:
    """quorvel-cbridge with its configuration, files and log."""

    def __init__(self, case, name, service_port, bridge_port, secret=False, send_config=False,
                 files=None, overrides=None, wrapper=(), start=True):
        self.case = case
        self.name = name
        files = files or case.dir
        self.files = files
        self.credential = os.path.join(files, f"{name}.credential.json")
        self.progress = os.path.join(files, f"{name}.state.json")
        self.raw_payload = os.path.join(files, f"{name}.raw.json")
        self.rncp_ini = os.path.join(case.dir, f"{name}.rncp.ini")
        if not os.path.exists(self.rncp_ini):
            with open(self.rncp_ini, "w") as f:
                f.write(SAMPLE_RNCP_INI)
        sections = {
            "quorvel": {
                "webhook_base_url": f"http://{LOOPBACK}:{service_port}",
                "credential_file": self.credential,
                "device_id": DEVICE if secret else None,
                "shared_secret": SECRET if secret else None,
            },
            "cbridge": {
                "base_url": f"http://{LOOPBACK}:{bridge_port}",
                "send_config": "on" if send_config else "off",
                "rncp_ini": self.rncp_ini,
                "poll_seconds": 1,
                "enrollment_poll_seconds": 15,
                "config_upload_minutes": 5,
            },
            "state": {"progress_file": self.progress, "raw_config_payload_file": self.raw_payload},
            "bridge": {"bridge_label": "reliability", "network_name": "loopback",
                       "admin_callsign": "N0CALL", "admin_email": "ops@example.invalid"},
        }
        for section, keys in (overrides or {}).items():
            sections.setdefault(section, {}).update(keys)
        self.credential = sections["quorvel"].get("credential_file") or self.credential
        self.progress = sections["state"].get("progress_file") or self.progress
        self.raw_payload = sections["state"].get("raw_config_payload_file") or self.raw_payload
        self.config_path = os.path.join(case.dir, f"{name}.ini")
        with open(self.config_path, "w") as f:
            f.write(ini_text(sections))
        self.wrapper = list(wrapper)
        case.daemons.append(self)
        self.proc = None
        self.log = None
        self.runs = 0
        if start:
            self.start()

    def start(self):
        self.runs += 1
        suffix = "" if self.runs == 1 else f".{self.runs}"
        argv = [*self.wrapper, self.case.env.daemon, "-config", self.config_path]
        self.started = time.monotonic()
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, env=self.case.env.child_env())
        self.case.track(self.proc)
        log_path = os.path.join(self.case.dir, f"{self.name}{suffix}.log")
        self.log = LogStream(self.proc.stderr, log_path)
        self.case.env.secrets.add_log(log_path)
        return self

    @property
    def pid(self):
        return self.proc.pid

    def alive(self):
        return self.proc.poll() is None

    def status(self):
        return proc_status(self.proc.pid)

    def peak_kib(self):
        st = self.status()
        check(st is not None, f"daemon {self.name} is gone (exit status {self.proc.poll()})")
        return st["VmHWM"]

    def require_alive(self):
        check(self.alive(), f"daemon {self.name} exited with status {self.proc.returncode}; "
                            f"last lines: {[short(m) for m in self.log.messages()[-5:]]}")

    def terminate(self, timeout=45):
        """SIGTERM; returns (exit status, seconds until exit)."""
        t0 = time.monotonic()
        self.proc.send_signal(signal.SIGTERM)
        try:
            rc = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise CaseFailed(f"daemon {self.name} did not exit within {timeout} s of SIGTERM")
        self.log.close()
        return rc, time.monotonic() - t0

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()
        self.log.close()


def read_json(path):
    with open(path, "rb") as f:
        return json.loads(f.read())


class Case:
    """One row of the table: its work directory and everything it started."""

    def __init__(self, env, key, title):
        self.env = env
        self.key = key
        self.title = title
        self.dir = os.path.join(env.workdir, key.replace(".", "_"))
        os.makedirs(self.dir, exist_ok=True)
        self._procs = []
        self._cleanups = []
        self.daemons = []
        self._lock = threading.Lock()
        self.cancelled = False
        self.rng = random.Random(f"{env.seed}:{key}")

    @property
    def short(self):
        return self.env.short

    def track(self, proc):
        with self._lock:
            if self.cancelled:
                proc.kill()
                raise CaseFailed("the case ran out of time")
            self._procs.append(proc)

    def on_close(self, fn):
        self._cleanups.append(fn)

    def devpeer(self, name, args=()):
        return Devpeer(self, name, args)

    def daemon(self, name, peer=None, service_port=None, bridge_port=None, **kw):
        if peer is not None:
            service_port = service_port or peer.service_port
            bridge_port = bridge_port or peer.bridge_port
        return Daemon(self, name, service_port, bridge_port, **kw)

    def stop(self, proc, timeout=10):
        if proc.poll() is not None:
            return proc.returncode
        proc.send_signal(signal.SIGTERM)
        try:
            return proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            return proc.wait()

    def cancel(self):
        """Called by the watchdog: ends every process so that waits fail fast."""
        with self._lock:
            self.cancelled = True
            procs = list(self._procs)
        for p in procs:
            if p.poll() is None:
                p.kill()

    def close(self):
        with self._lock:
            procs = list(self._procs)
        for d in self.daemons:
            self.env.secrets.harvest(d.credential)
        for p in reversed(procs):
            if p.poll() is None:
                try:
                    self.stop(p, 5)
                except Exception:  # noqa: BLE001 - cleanup goes on
                    p.kill()
        for fn in reversed(self._cleanups):
            try:
                fn()
            except Exception:  # noqa: BLE001
                pass

    def sleep(self, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if self.cancelled:
                raise CaseFailed("the case ran out of time")
            time.sleep(max(0.0, min(0.2, end - time.monotonic())))

    def wait_until(self, predicate, timeout, what, interval=0.2):
        deadline = time.monotonic() + timeout
        while True:
            value = predicate()
            if value:
                return value
            if time.monotonic() >= deadline or self.cancelled:
                raise CaseFailed(f"{what} did not happen within {timeout:.0f} s")
            time.sleep(interval)


class SecretBook:
    """What must never reach a log: every shared secret and enrollment token the
    daemons held, and the passwords of the sample RNCP INI; and the logs to search."""

    def __init__(self):
        self._lock = threading.Lock()
        self.secrets = {SECRET: "configured shared secret", "s3cret-value": "RNCP password",
                        "0xDEADBEEF": "RNCP packet authentication"}
        self.logs = []

    def add(self, value, what):
        if isinstance(value, str) and len(value.strip()) >= 16:
            with self._lock:
                self.secrets.setdefault(value.strip(), what)

    def add_log(self, path):
        with self._lock:
            self.logs.append(path)

    def harvest(self, credential_path):
        if not os.path.isfile(credential_path):  # a FIFO there would hold the read
            return
        try:
            cred = read_json(credential_path)
        except (OSError, ValueError):
            return
        if isinstance(cred, dict):
            self.add(cred.get("shared_secret"), "issued shared secret")
            self.add(cred.get("enrollment_token"), "enrollment token")


def mib(kib):
    return f"{kib / 1024:.1f} MiB"
