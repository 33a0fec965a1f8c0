#!/usr/bin/python3
"""Resident memory of the local RPC server (local_rpc_serve --log-dir) while it makes support
archives (`GetDebugLogs` of every log file) of a log folder holding one large encrypted log file:

  1. one call alone, with a 60 s deadline, on a fresh server: what it adds to the resident set
     (the peak, VmHWM, above the idle VmRSS);
  2. 64 concurrent calls with 1 s deadlines, on another fresh server: what they add, and the
     resident set 10 s after the last reply, beside the idle figure.

Archives are made one at a time and a call past its deadline stops its archive, so the burst
should add no more than the one call (at most 1.5 times as much) and leave nothing behind (within
32 MiB of idle 10 s after the last reply). With --check these two bounds decide the exit status.

    testing/local_rpc/debug_logs_memory_bench.py --driver build/testing/local_rpc_serve \\
        --python-dir build/rpc/python [--log-mb 100] [--check]
"""
import argparse
import os
import pathlib
import random
import struct
import subprocess
import sys
import tempfile
import threading
import time
from concurrent import futures

import grpc

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))
import read_logs  # noqa: E402  (the device UID rule)

TOKEN = "d1" * 32
AGENT_ID = "debug-logs-bench-agent"
# Nothing listens there: the archive's context never asks anything beyond loopback.
CLOSED_IP_INFO = "https://127.0.0.1:1/"
MIB = 1024 * 1024
LEVELS = ("DEBUG", "INFO", "DEBUG", "TRACE", "DEBUG", "INFO", "WARN")
WORDS = ("probe", "trace", "upload", "config", "wifi", "dns", "gateway", "latency", "retry", "state",
         "schedule", "result", "target", "interface", "signal", "pal", "runtime", "héllo", "zürich")


def device_key(agent_id=AGENT_ID):
    saved = os.environ.get("QEV_ZERUZ_ID")
    os.environ["QEV_ZERUZ_ID"] = agent_id
    try:
        return read_logs.uid_of_this_machine().bytes
    finally:
        if saved is None:
            del os.environ["QEV_ZERUZ_ID"]
        else:
            os.environ["QEV_ZERUZ_ID"] = saved


def encrypt_lines(key, lines):
    """The entries of `lines`, one a line. Each entry's IV is the counter block at which its line
    starts in one long key stream, so the whole file is encrypted in one pass; the IVs' low half
    starts below 2**62 and never carries into the high half, where the log files' counter rule and
    the library's counter mode would differ."""
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    high = os.urandom(8)
    low = random.getrandbits(62)
    padded = b"".join(line + b"\0" * (-len(line) % 16) for line in lines)
    stream = Cipher(algorithms.AES(key), modes.CTR(high + low.to_bytes(8, "big"))).encryptor().update(padded)
    out = []
    at = 0
    for line in lines:
        iv = high + (low + at // 16).to_bytes(8, "big")
        out.append(struct.pack("<I", 16 + len(line)) + iv + stream[at:at + len(line)])
        at += len(line) + (-len(line) % 16)
    return b"".join(out)


def write_log_file(path, key, size, seed=7):
    """Log lines like the program's, varied enough to compress as real logs do, until the file holds
    `size` bytes; their plain text is returned."""
    rng = random.Random(seed)
    phrases = [" ".join(rng.choice(WORDS) for _ in range(rng.randint(3, 12))) for _ in range(4096)]
    lines = []
    written = 0
    n = 0
    while written < size:
        line = ("2026-12-17T%02d:%02d:%02d.%06d+00:00 %s tarnwick::%s: %s id=%d ms=%d\n" % (
            n // 3600000 % 24, n // 60000 % 60, n // 1000 % 60, rng.getrandbits(19), LEVELS[n % 7],
            WORDS[n % len(WORDS)], phrases[rng.getrandbits(12)], n, rng.getrandbits(12))).encode()
        lines.append(line)
        written += 20 + len(line)
        n += 1
    pathlib.Path(path).write_bytes(encrypt_lines(key, lines))
    return b"".join(lines)


def memory(pid):
    """(VmRSS, VmHWM) of the process in bytes; fails loudly when /proc cannot be read."""
    rss = hwm = None
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1]) * 1024
            elif line.startswith("VmHWM:"):
                hwm = int(line.split()[1]) * 1024
    if rss is None or hwm is None:
        raise RuntimeError("no VmRSS/VmHWM in /proc/%d/status" % pid)
    return rss, hwm


class Server:
    def __init__(self, driver, python_dir, log_dir, work):
        token_file = pathlib.Path(work) / "token"
        token_file.write_text(TOKEN)
        env = dict(os.environ, QEV_ZERUZ_ID=AGENT_ID, TARNWICK_PUBLIC_IP_URL=CLOSED_IP_INFO,
                   TARNWICK_VORNHELM_SOCKET=str(pathlib.Path(work) / "no-service.sock"))
        for name in ("https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"):
            env.pop(name, None)
        self.proc = subprocess.Popen([driver, "--token-file", str(token_file), "--log-dir", str(log_dir)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     env=env, text=True)
        first = self.proc.stdout.readline().split()
        if not first or first[0] != "PORT":
            raise RuntimeError("local_rpc_serve did not start")
        threading.Thread(target=lambda: self.proc.stdout.read(), daemon=True).start()
        self.channel = grpc.insecure_channel("127.0.0.1:%s" % first[1],
                                             options=[("grpc.max_receive_message_length", -1)])
        self.stub = self.channel.unary_unary("/tarnwick.Head/GetDebugLogs")
        sys.path.insert(0, python_dir)
        import services.head.models_pb2 as models
        self.request = models.Logging.DebugLogsRequest().SerializeToString()

    def call(self, timeout):
        try:
            self.stub(self.request, metadata=[("authorization", "Bearer " + TOKEN)], timeout=timeout)
            return grpc.StatusCode.OK
        except grpc.RpcError as e:
            return e.code()

    def idle(self):
        time.sleep(2)  # start-up work settled
        return memory(self.proc.pid)[0]

    def stop(self):
        self.channel.close()
        self.proc.stdin.close()
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def mib(n):
    return "%7.1f MiB" % (n / MIB)


def run(driver, python_dir, log_mb, calls, after):
    """The figures of both measurements, as a dict."""
    with tempfile.TemporaryDirectory() as work:
        log_dir = pathlib.Path(work) / "logs"
        log_dir.mkdir()
        # Named unlike the hourly files, so the writer's pruning never removes it (like a merged file).
        write_log_file(log_dir / "earlier.log", device_key(), log_mb * MIB)

        one = Server(driver, python_dir, log_dir, work)
        try:
            idle_one = one.idle()
            status = one.call(60)
            one_add = memory(one.proc.pid)[1] - idle_one
        finally:
            one.stop()
        print("one call (60 s deadline): %s, idle %s, adds %s" % (status.name, mib(idle_one), mib(one_add)), flush=True)

        burst = Server(driver, python_dir, log_dir, work)
        try:
            idle_burst = burst.idle()
            with futures.ThreadPoolExecutor(calls) as pool:
                outcomes = list(pool.map(lambda _: burst.call(1), range(calls)))
            last_reply = time.monotonic()
            burst_add = memory(burst.proc.pid)[1] - idle_burst
            time.sleep(max(0.0, last_reply + after - time.monotonic()))
            settled = memory(burst.proc.pid)[0]
        finally:
            burst.stop()
        counts = {}
        for o in outcomes:
            counts[o.name] = counts.get(o.name, 0) + 1
        print("%d calls (1 s deadline): %s, idle %s, adds %s, %d s after the last reply %s (%+.1f MiB)" % (
            calls, counts, mib(idle_burst), mib(burst_add), after, mib(settled), (settled - idle_burst) / MIB),
            flush=True)
        return {"one_status": status, "one_add": one_add, "burst_add": burst_add,
                "settled_over_idle": settled - idle_burst}


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--driver", default=str(ROOT / "build" / "testing" / "local_rpc_serve"))
    p.add_argument("--python-dir", default=str(ROOT / "build" / "rpc" / "python"))
    p.add_argument("--log-mb", type=int, default=100, help="size of the log file in MiB")
    p.add_argument("--calls", type=int, default=64)
    p.add_argument("--after", type=int, default=10, help="seconds after the last reply to read the resident set")
    p.add_argument("--check", action="store_true", help="exit 1 unless the burst stays within the bounds")
    args = p.parse_args()
    figures = run(args.driver, args.python_dir, args.log_mb, args.calls, args.after)
    if not args.check:
        return 0
    failures = []
    if figures["one_status"] != grpc.StatusCode.OK:
        failures.append("the one call ended %s" % figures["one_status"].name)
    if figures["burst_add"] > 1.5 * figures["one_add"]:
        failures.append("the burst added %s, over 1.5 times the one call's %s" % (
            mib(figures["burst_add"]).strip(), mib(figures["one_add"]).strip()))
    if figures["settled_over_idle"] > 32 * MIB:
        failures.append("%d s after the last reply the server held %s over idle" % (
            args.after, mib(figures["settled_over_idle"]).strip()))
    for f in failures:
        print("FAIL " + f)
    print("ok" if not failures else "%d bound(s) exceeded" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
