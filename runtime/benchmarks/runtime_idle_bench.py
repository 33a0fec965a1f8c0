#!/usr/bin/python3
"""Resident memory and CPU share of the runtime between test cycles.

Starts runtime_run against the loopback peers of the end-to-end scenario (provisioning from a
token, one ethernet configuration, a test interval of 120 s), waits for the first completed cycle,
then samples the process for --seconds (60) and prints its largest resident set and the share of
one core it used. Targets: at most 50 MB resident, at most 1% of one core. Run by hand:

    python3 runtime/benchmarks/runtime_idle_bench.py build/testing/runtime_run build/rpc/python
"""
import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "testing" / "runtime"))
from scenario import RPC_TOKEN, ZERUZ_ID, driver_command, make_token, peers, routes, script_pal_and_head  # noqa: E402

from cryptography.fernet import Fernet  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    fields = pathlib.Path("/proc/%d/stat" % pid).read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime + stime


def rss_bytes(pid):
    for line in pathlib.Path("/proc/%d/status" % pid).read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * 1024
    return 0


def main():
    p = argparse.ArgumentParser()
    p.add_argument("driver")
    p.add_argument("python_dir")
    p.add_argument("--seconds", type=int, default=60)
    args = p.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        work = pathlib.Path(tmp)
        ca, cert, key = peers.make_ca(work / "ca")
        backend = peers.FakeBackend(work, cert, key)
        backend.routes(routes(backend.url))
        rpc = peers.RpcPeer(args.python_dir, RPC_TOKEN)
        ntp = peers.NtpPeer()
        script_pal_and_head(rpc)
        staging = Fernet.generate_key().decode()
        (work / "token.txt").write_text(make_token(backend.url, staging))
        cmd = driver_command(args.driver, rpc.port, ntp.port, ca, 3600,
                             ["--token-file", str(work / "token.txt"), "--staging-key", staging,
                              "--production-key", Fernet.generate_key().decode()])
        proc = subprocess.Popen(cmd, env=dict(os.environ, QEV_ZERUZ_ID=ZERUZ_ID),
                                stdout=subprocess.PIPE, text=True)
        cycle_done = threading.Event()
        cycles = [0]

        def read_log():
            for line in proc.stdout:
                try:
                    event = json.loads(line)
                except ValueError:
                    continue
                if event.get("message", "").startswith("Finished running procedures for network key"):
                    cycles[0] += 1
                    cycle_done.set()

        threading.Thread(target=read_log, daemon=True).start()
        try:
            if not cycle_done.wait(180):
                print("no cycle completed within 180 s")
                return 1
            time.sleep(2)  # let the cycle's uploads finish
            seen = cycles[0]
            cpu0, t0, peak = cpu_seconds(proc.pid), time.monotonic(), 0
            while time.monotonic() - t0 < args.seconds:
                peak = max(peak, rss_bytes(proc.pid))
                time.sleep(1)
            share = (cpu_seconds(proc.pid) - cpu0) / (time.monotonic() - t0) * 100
            print("resident memory (largest sample): %.1f MB   (target <= 50 MB)" % (peak / 1e6))
            print("CPU between cycles: %.2f%% of one core over %d s   (target <= 1%%)" % (share, args.seconds))
            if cycles[0] != seen:
                print("note: %d cycle(s) ran during the sample window" % (cycles[0] - seen))
        finally:
            proc.terminate()
            proc.wait(10)
            rpc.close()
            backend.close()
            ntp.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
