"""Cases 7 and 8: the soak, the run under valgrind's memcheck, and the fuzz targets."""

import glob
import os
import re
import statistics
import subprocess
import time

from harness import SECRET, CaseFailed, CaseSkipped, check, short

# --- Case 7 --------------------------------------------------------------------


def soak(case):
    minutes = 10 if not case.short else 2
    peer = case.devpeer("peer", ["--lines-per-second", "4", "--initial-lines", "10",
                                 "--repeat-percent", "20", "--report-lines", "400",
                                 "--approve-after", "0"])
    d = case.daemon("daemon", peer, send_config=True, start=False)
    # A progress list already at its bound of 5000, so that its size stays flat too.
    with open(d.progress, "w") as f:
        hashes = [case.rng.randbytes(32).hex() for _ in range(5000)]
        f.write('{"hashes": [' + ",".join(f'"{h}"' for h in hashes) + "]}")
    d.start()
    d.log.wait_for("bridge approved (startup)", 20)
    t0 = time.monotonic()
    samples = []  # (seconds since start, rss KiB, fds)
    end = t0 + minutes * 60
    while time.monotonic() < end:
        st = d.status()
        check(st is not None, f"the daemon exited with {d.proc.poll()}")
        samples.append((time.monotonic() - t0, st["VmRSS"], st["fds"]))
        case.sleep(2)
    peer.control(lines_per_second=0)
    case.sleep(3.5)
    d.require_alive()
    stats = peer.stats()
    rc, _ = d.terminate()
    check(rc == 0, f"exit status {rc} after SIGTERM")
    failures = d.log.count(lambda m: "failed" in m)
    check(failures == 0, f"{failures} failure lines while the service was healthy")
    served, received = stats["bridge_lines_served_distinct"], stats["distinct_rows"]
    check(received == served, f"{served} distinct lines served, {received} reached the service")
    check(stats["duplicate_rows"] == 0, f"{stats['duplicate_rows']} rows reached the service twice")
    first = [s for s in samples if s[0] < 60]
    last = [s for s in samples if s[0] >= samples[-1][0] - 60]
    rss_first, rss_last = statistics.median(s[1] for s in first), statistics.median(s[1] for s in last)
    fd_first = (min(s[2] for s in first), max(s[2] for s in first))
    fd_last = (min(s[2] for s in last), max(s[2] for s in last))
    with open(os.path.join(case.dir, "samples.csv"), "w") as f:
        f.write("seconds,rss_kib,fds\n")
        f.writelines(f"{t:.1f},{rss},{fds}\n" for t, rss, fds in samples)
    fds_text = f"fds {fd_first[0]}-{fd_first[1]} -> {fd_last[0]}-{fd_last[1]}"
    rss_text = f"RSS {rss_first / 1024:.2f} -> {rss_last / 1024:.2f} MiB"
    check(rss_last - rss_first <= 1024, f"resident memory grew: {rss_text}")
    # Idle, the daemon holds the same descriptors, plus the bridge's connection while the
    # bridge keeps it open (it comes and goes with the bridge's keep-alive) and curl's
    # wake-up pair of that connection's handle from the first poll on; a request in flight
    # holds a few more for its moment. A leak lifts the last minute above the first.
    check(fd_last[0] <= fd_first[1] and fd_last[1] <= fd_first[1] + 2,
          f"open descriptors grew: {fds_text}")
    posts = stats["lastheard_posts"]
    return (f"{minutes} min, {received} distinct lines of {stats['rows_received']} rows in {posts} "
            f"posts, 0 lost, 0 twice; {rss_text} (median of the first and last minute); "
            f"{fds_text} (min-max)")


# --- Case 8 --------------------------------------------------------------------


def valgrind_run(case):
    valgrind = case.env.which("valgrind")
    if valgrind is None:
        raise CaseFailed("valgrind is not installed (scripts/deps installs it)")
    vlog = os.path.join(case.dir, "memcheck.log")
    wrapper = [valgrind, "--tool=memcheck", "--leak-check=full", "--show-leak-kinds=definite",
               "--errors-for-leak-kinds=definite", "--error-exitcode=99", "--num-callers=30",
               f"--log-file={vlog}"]
    peer = case.devpeer("peer", ["--lines-per-second", "2", "--initial-lines", "3",
                                 "--approve-after", "3", "--secret", SECRET])
    d = case.daemon("daemon", peer, send_config=True, wrapper=wrapper)
    d.log.wait_for("config sent (startup)", 60)  # pending upload, before approval
    d.log.wait_for("bridge approved (scheduled)", 40)
    d.log.wait_for("config sent (approved)", 30)
    d.log.wait_for("lastheard sent rows=", 20)
    mark = d.log.mark()
    peer.control(bridge_status=500)
    d.log.wait_for("lastheard poll failed: ", 20, mark)
    peer.control(bridge_status=200, fail_status=503, fail_count=1, fail_path="/webhook/cbridge/lastheard")
    d.log.wait_for("lastheard webhook failed: ", 20, mark)
    peer.control(revoke_now=True)
    d.log.wait_for("bridge enrollment revoked (scheduled)", 40, mark)
    rc, took = d.terminate(timeout=60)
    with open(vlog) as f:
        report = f.read()
    summary = re.search(r"ERROR SUMMARY: (\d+) errors", report)
    definite = re.search(r"definitely lost: ([\d,]+) bytes in ([\d,]+) blocks", report)
    errors = int(summary.group(1)) if summary else -1
    lost = int(definite.group(1).replace(",", "")) if definite else 0
    check(summary is not None, "memcheck printed no error summary")
    check(rc == 0, f"exit status {rc} under memcheck (99: memcheck found errors)")
    check(errors == 0, f"memcheck: {errors} errors (see {vlog})")
    check(lost == 0, f"memcheck: {lost} bytes definitely lost (see {vlog})")
    heap = re.search(r"total heap usage: ([\d,]+) allocs", report)
    cycles = d.log.count(lambda m: m.startswith("lastheard "))
    return (f"0 errors, 0 bytes definitely lost; {heap.group(1) if heap else '?'} allocations over "
            f"{cycles} last-heard cycles, approval, uploads, failures, revocation")


def fuzz_targets(env):
    return sorted(glob.glob(os.path.join(env.fuzz_build, "fuzz", "*_fuzz")))


def fuzz_target(case, target):
    seconds = 600 if not case.short else 30
    name = os.path.basename(target)
    seeds = os.path.join(case.env.root, "fuzz", "corpus", name)
    check(os.path.isdir(seeds) and os.listdir(seeds), f"no seed corpus in fuzz/corpus/{name}")
    scratch = os.path.join(case.dir, "corpus")
    os.makedirs(scratch, exist_ok=True)
    out_path = os.path.join(case.dir, "fuzz.log")
    argv = ["nice", "-n", "10", target, f"-max_total_time={seconds}", "-print_final_stats=1",
            "-timeout=20", "-rss_limit_mb=2048", f"-artifact_prefix={case.dir}/", scratch, seeds]
    with open(out_path, "wb") as out:
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.STDOUT, env=case.env.child_env())
    case.track(proc)
    try:
        rc = proc.wait(seconds + 120)
    except subprocess.TimeoutExpired:
        proc.kill()
        raise CaseFailed(f"{name} ran past its {seconds} s")
    with open(out_path, "rb") as f:
        text = f.read().decode("utf-8", "replace")
    crashes = [n for n in os.listdir(case.dir) if n.startswith(("crash-", "leak-", "timeout-", "oom-"))]
    check(rc == 0 and not crashes, f"{name} exited with {rc}; artefacts {crashes}; "
                                   f"{short(text[-600:], 600)}")
    execs = re.search(r"stat::number_of_executed_units: (\d+)", text)
    cov = re.findall(r"cov: (\d+) ft: (\d+)", text)
    corp = re.findall(r"corp: (\d+)/", text)
    check(execs and cov, f"{name}: no final stats")
    cov_edges, features = cov[-1]
    return (f"{seconds} s, {int(execs.group(1)):,} runs, cov {cov_edges} ft {features}, "
            f"corpus {corp[-1] if corp else '?'} (seeds {len(os.listdir(seeds))})")


# --- Across all cases ------------------------------------------------------------


def secrets_never_logged(case):
    """No daemon log of this run holds a shared secret, an enrollment token or a
    password of the bridge's configuration."""
    book = case.env.secrets
    if not book.logs:
        raise CaseSkipped("no daemon ran in this selection")
    lines, found = 0, []
    for path in book.logs:
        with open(path, "rb") as f:
            data = f.read()
        lines += data.count(b"\n")
        for value, what in book.secrets.items():
            if value.encode() in data:
                found.append(f"{what} in {os.path.relpath(path, case.env.workdir)}")
    check(not found, "; ".join(found[:5]))
    kinds = sorted(set(book.secrets.values()))
    return (f"{lines} lines of {len(book.logs)} daemon runs hold none of {len(book.secrets)} "
            f"secrets ({', '.join(kinds)})")


CASES = [
    ("7.1", "soak: steady lines with repeats", soak, 900),
    ("8.1", "end-to-end run under memcheck", valgrind_run, 300),
]
