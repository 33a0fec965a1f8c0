#!/usr/bin/python3
"""Resident memory and CPU share of `qev_zeruz` and `vornhelm` between test cycles, in the set-up of
`make run` (tools/run_demo.sh: the demo backend, both programs, everything under BUILD/run).

Starts that set-up from what is built (no install, no build), waits for the first completed test
cycle, then samples both programs for --seconds (60) and prints each one's largest resident set and
the share of one core they used. Targets: qev_zeruz at most 50 MB, vornhelm at most 10 MB, together
at most 1% of one core. Run by hand, after one `make run` has built everything:

    tools/agent_idle_bench.py [--build build] [--seconds 60]
"""
import argparse
import os
import pathlib
import signal
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "runtime" / "benchmarks"))
from runtime_idle_bench import cpu_seconds, rss_bytes  # noqa: E402
CYCLE_DONE = "Finished running procedures for network key"


def child_named(parent, name):
    """The process `name` that `parent` started, or None."""
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
            comm = stat[stat.index("(") + 1:stat.rindex(")")]
            ppid = int(stat.rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError):
            continue
        if ppid == parent and comm == name[:15]:
            return int(entry.name)
    return None


def count_cycles(log):
    try:
        return log.read_text(errors="replace").count(CYCLE_DONE)
    except OSError:
        return 0


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=str(ROOT / "build"))
    p.add_argument("--seconds", type=int, default=60)
    p.add_argument("--wait", type=int, default=300, help="how long to wait for the first completed cycle")
    args = p.parse_args()
    build = pathlib.Path(args.build).resolve()
    log = build / "run" / "logs" / "qev_zeruz.log"
    before = count_cycles(log)
    env = dict(os.environ, SKIP_DEPS="1", SKIP_BUILD="1")
    demo = subprocess.Popen(["bash", str(ROOT / "tools" / "run_demo.sh"), str(build)], env=env,
                            stdout=subprocess.DEVNULL, start_new_session=True)
    try:
        deadline = time.monotonic() + args.wait
        while count_cycles(log) == before:
            if demo.poll() is not None or time.monotonic() > deadline:
                print("no test cycle completed (see %s)" % log)
                return 1
            time.sleep(1)
        time.sleep(3)  # the cycle's uploads
        pids = {name: child_named(demo.pid, name) for name in ("qev_zeruz", "vornhelm")}
        if None in pids.values():
            print("not running: %s" % [n for n, pid in pids.items() if pid is None])
            return 1
        seen = count_cycles(log)
        start = {n: cpu_seconds(pid) for n, pid in pids.items()}
        peak = {n: 0 for n in pids}
        t0 = time.monotonic()
        while time.monotonic() - t0 < args.seconds:
            for n, pid in pids.items():
                peak[n] = max(peak[n], rss_bytes(pid))
            time.sleep(1)
        elapsed = time.monotonic() - t0
        share = {n: (cpu_seconds(pid) - start[n]) / elapsed * 100 for n, pid in pids.items()}
        print("qev_zeruz resident (largest sample): %.1f MB   (target <= 50 MB)" % (peak["qev_zeruz"] / 1e6))
        print("vornhelm  resident (largest sample): %.1f MB   (target <= 10 MB)" % (peak["vornhelm"] / 1e6))
        print("CPU over %d s: qev_zeruz %.2f%%, vornhelm %.2f%%, together %.2f%% of one core   (target <= 1%%)" % (
            elapsed, share["qev_zeruz"], share["vornhelm"], sum(share.values())))
        if count_cycles(log) != seen:
            print("note: %d test cycle(s) ran during the sample window" % (count_cycles(log) - seen))
        return 0
    finally:
        os.killpg(demo.pid, signal.SIGTERM)
        demo.wait(60)


if __name__ == "__main__":
    sys.exit(main())
