#!/usr/bin/env python3
"""Instructions of one last-heard cycle and of one idle poll, the daemon beside
quorvel-limit-io, counted by callgrind (user space) against one development peer.

    instructions.py --daemon PATH --limit-io PATH --devpeer PATH --work DIR [--cycles 3]
                    [--idle 3] [--prefix NAME_]

The peer serves a 5000-line report. Before each cycle it is asked for 5000 new lines,
so every cycle delivers 5000 rows; an idle poll finds the report unchanged.

quorvel-limit-io: callgrind dumps before and after its functions limit_io_cycle and
limit_io_idle, so that each "after" dump holds one call; its warm-up cycle is left out.

The daemon runs as it is deployed (poll_seconds 1), with a dump at each entry of the
poll timer's job (Cycles::lastheardTick): each dump then holds one poll period, the
wait on the loop included. The Nth dump holds the Nth "lastheard ..." log line (the
first is the start-up cycle's), which says what that poll did. The first idle poll
after a cycle is left out: it is the one that finds the cycle's report again.

Prints the medians as "name: value" lines:
    cycle_instructions, limit_io_cycle_instructions, cycle_instructions_ratio_vs_limit_io
    idle_instructions, limit_io_idle_instructions, idle_instructions_ratio_vs_limit_io
"""

import argparse
import glob
import os
import re
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from peer import Peer, die  # noqa: E402
from shared import start_daemon, stop, write_daemon_config  # noqa: E402

DEVICE = "bench-instr-1"
SECRET = "bench-instr-secret"


def callgrind(out_file, extra):
    return ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out_file, *extra]


def dumps(pattern):
    """(trigger, instructions) of every dump matching `pattern`, in the order written."""

    def number(path):
        m = re.search(r"\.(\d+)$", path)
        return int(m.group(1)) if m else 1 << 30  # the dump at exit comes last

    found = []
    for path in sorted(glob.glob(pattern), key=number):
        trigger, total = "", None
        with open(path, errors="replace") as f:
            for line in f:
                if line.startswith("desc: Trigger:"):
                    trigger = line.split(":", 2)[2].strip()
                elif line.startswith("totals:") or (total is None and line.startswith("summary:")):
                    total = int(line.split()[1])
        if total is None:
            die("no totals in " + path)
        found.append((trigger, total))
    return found


def limit_io_counts(args, peer):
    out = os.path.join(args.work, "limit_io.callgrind")
    state_dir = os.path.join(args.work, "limit_io")
    os.makedirs(state_dir, exist_ok=True)
    functions = ["limit_io_cycle", "limit_io_idle"]
    opts = [f"--dump-{when}={fn}" for fn in functions for when in ("before", "after")]
    cmd = callgrind(out, opts) + [
        args.limit_io, peer.bridge_url, peer.service_url, DEVICE, SECRET, state_dir,
        str(args.cycles), str(args.idle), "5000",
    ]
    run = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=900)
    if run.returncode != 0:
        die("limit_io under callgrind failed:\n" + run.stderr.decode(errors="replace")[-2000:])
    cycles, idles = [], []
    for trigger, total in dumps(out + "*"):
        if "after" in trigger and "limit_io_cycle" in trigger:
            cycles.append(total)
        elif "after" in trigger and "limit_io_idle" in trigger:
            idles.append(total)
    if len(cycles) != args.cycles + 1 or len(idles) != args.idle:
        die(f"limit_io dumps: {len(cycles)} cycles, {len(idles)} idle polls")
    return cycles[1:], idles


def daemon_counts(args, peer):
    work = os.path.join(args.work, "daemon")
    os.makedirs(work, exist_ok=True)
    config = write_daemon_config(work, peer.service_url, peer.bridge_url, DEVICE, SECRET, 1)
    out = os.path.join(work, "daemon.callgrind")
    cmd = callgrind(out, ["--dump-before=quorvel::Cycles::lastheardTick*"]) + [
        args.daemon, "-config", config,
    ]
    proc, reader = start_daemon(cmd)
    lines = []  # what each poll did, in order: the Nth is in the Nth dump
    try:

        def next_poll(deadline):
            while True:
                line = reader.next(deadline)
                if line is None:
                    die("daemon: no poll in time; last lines:\n" + "\n".join(reader.last))
                if " lastheard " in line or line.startswith("lastheard "):
                    if "failed" in line:
                        die("daemon: " + line)
                    lines.append(line)
                    return line

        first = next_poll(time.monotonic() + 120)
        if "sent rows=5000" not in first:
            die("daemon: the first cycle did not take the report: " + first)
        for _ in range(args.cycles):
            for _ in range(max(args.idle, 2)):
                if "no new rows" not in next_poll(time.monotonic() + 60):
                    die("daemon: an idle poll took rows: " + lines[-1])
            peer.add_lines(5000)
            while "sent rows=" not in next_poll(time.monotonic() + 60):
                pass
            if "sent rows=5000" not in lines[-1]:
                die("daemon: a cycle took part of the new lines: " + lines[-1])
        next_poll(time.monotonic() + 60)  # the last cycle's dump is then written
    finally:
        stop(proc, 120)
    found = dumps(out + "*")
    cycles, idles = [], []
    for i, line in enumerate(lines):
        if i == 0 or i >= len(found):
            continue
        total = found[i][1]
        if "sent rows=5000" in line:
            cycles.append(total)
        elif "no new rows" in line and "sent rows=" not in lines[i - 1]:
            idles.append(total)
    if len(cycles) < args.cycles or not idles:
        die(f"daemon dumps: {len(cycles)} cycles, {len(idles)} idle polls")
    return cycles, idles


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--daemon", required=True)
    p.add_argument("--limit-io", required=True)
    p.add_argument("--devpeer", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--cycles", type=int, default=3)
    p.add_argument("--idle", type=int, default=3)
    p.add_argument("--prefix", default="")
    args = p.parse_args()

    with Peer(args.devpeer, args.work, DEVICE, SECRET) as peer:
        li_cycles, li_idles = limit_io_counts(args, peer)
    with Peer(args.devpeer, args.work, DEVICE, SECRET) as peer:
        d_cycles, d_idles = daemon_counts(args, peer)

    def show(name, value, decimals=0):
        print(f"{args.prefix}{name}: {value:.{decimals}f}")

    cycle, li_cycle = statistics.median(d_cycles), statistics.median(li_cycles)
    idle, li_idle = statistics.median(d_idles), statistics.median(li_idles)
    show("cycle_instructions", cycle)
    show("limit_io_cycle_instructions", li_cycle)
    show("cycle_instructions_ratio_vs_limit_io", cycle / li_cycle, 3)
    show("idle_instructions", idle)
    show("limit_io_idle_instructions", li_idle)
    show("idle_instructions_ratio_vs_limit_io", idle / li_idle, 3)
    print(f"# daemon cycles {d_cycles} idle {d_idles}", file=sys.stderr)
    print(f"# limit_io cycles {li_cycles} idle {li_idles}", file=sys.stderr)


if __name__ == "__main__":
    main()
