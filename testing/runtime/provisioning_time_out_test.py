#!/usr/bin/python3
"""A device gateway that holds the provisioning request unanswered: the request ends after the
backend client's 60 s time-out as a failed provisioning, both in the runtime alone (runtime_run) and
in the program, whose launcher then starts the runtime again.

Both run at once against gateways of their own, so the one minute is waited for once:
- runtime_run, provisioning from a token: ERROR "Error while trying to provision device: ..." within
  65 s of the request, error state UNABLE_TO_PROVISION_DEVICE raised with Head, then `{"returned"}`;
- qev_zeruz, headless, with a management token from its (fake) privileged service: "Error
  instantiating runtime", then a second provisioning request about 1 s later.

Usage: provisioning_time_out_test.py --driver RUNTIME_RUN --python-dir DIR --qev-zeruz PATH"""
import argparse
import json
import os
import pathlib
import re
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "desktop" / "shell" / "tests"))
import qev_zeruz_program_test as program_test  # noqa: E402
from scenario import RPC_TOKEN, ZERUZ_ID, driver_command, make_token, peers, routes, script_pal_and_head  # noqa: E402

from cryptography.fernet import Fernet  # noqa: E402

PROVISION = "/sensor/actions/provision"
HOLD_MS = 150000  # far past the client's time-out: the answer never comes in time
FAILED = "Error while trying to provision device: "


def held_routes(url):
    """The scenario's gateway, with the provisioning request held unanswered."""
    out = routes(url)
    for r in out:
        if r["path"] == PROVISION:
            r["replies"] = [dict(r["replies"][0], delay_ms=HOLD_MS)]
    return out


def provisions(backend):
    return [r for r in backend.requests() if r["method"] == "POST" and r["route_path"] == PROVISION]


def wait_until(what, seconds, step=0.05):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = what()
        if value:
            return value
        time.sleep(step)
    return what()


class Lines:
    """A process's standard output, each line with the moment it was read."""

    def __init__(self, proc):
        self.proc = proc
        self.lines = []
        self.lock = threading.Lock()
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for raw in self.proc.stdout:
            with self.lock:
                self.lines.append((time.monotonic(), raw.decode("utf-8", "replace").rstrip("\n")))

    def first(self, pattern):
        rx = re.compile(pattern)
        with self.lock:
            return next(((t, line) for t, line in self.lines if rx.search(line)), None)

    def text(self):
        with self.lock:
            return "\n".join(line for _, line in self.lines)


def run_driver(args, work, failures):
    ca, cert, key = peers.make_ca(work / "ca")
    backend = peers.FakeBackend(work, cert, key)
    backend.routes(held_routes(backend.url))
    rpc = peers.RpcPeer(args.python_dir, RPC_TOKEN)
    ntp = peers.NtpPeer()
    production, staging = Fernet.generate_key().decode(), Fernet.generate_key().decode()
    (work / "token.txt").write_text(make_token(backend.url, staging) + "\n")
    script_pal_and_head(rpc)
    cmd = driver_command(args.driver, rpc.port, ntp.port, ca, 200,
                         ["--token-file", str(work / "token.txt"), "--staging-key", staging,
                          "--production-key", production])
    proc = subprocess.Popen(cmd, env=dict(os.environ, QEV_ZERUZ_ID=ZERUZ_ID), stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    out = Lines(proc)
    try:
        proc.wait(timeout=150)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    try:
        sent = provisions(backend)
        events = [json.loads(line) for _, line in out.lines if line.startswith("{")]
        failed = [i for i, e in enumerate(events) if e.get("level") == "ERROR" and e.get("message", "").startswith(FAILED)]
        returned = [i for i, e in enumerate(events) if "returned" in e]
        if len(sent) != 1 or not failed or not returned:
            failures.append("runtime_run: %d requests, ERROR %r, returned %r:\n%s" % (
                len(sent), failed, returned, out.text()[-3000:]))
            return
        message = events[failed[0]]["message"]
        when = next(t for t, line in out.lines if FAILED in line)
        waited = when - sent[0]["time"]
        if not 50 <= waited <= 65:
            failures.append("runtime_run: the ERROR came %.1f s after the request" % waited)
        if "timed out" not in message:
            failures.append("runtime_run: not a time-out: " + message)
        if returned != [len(events) - 1] or failed[0] > returned[0] or proc.returncode != 1:
            failures.append("runtime_run: ends with {\"returned\"} (exit %r)" % proc.returncode)
        states = [rpc.decode("tarnwick.ErrorMessage.CreateMessageRequest", c["request_hex"]).get("message")
                  for c in rpc.calls("/tarnwick.Head/CreateError")]
        if "UNABLE_TO_PROVISION_DEVICE" not in states:
            failures.append("runtime_run: error state 3 not raised: %r" % states)
    finally:
        rpc.close()
        backend.close()
        ntp.close()


def run_program(args, work, failures):
    ca, cert, key = peers.make_ca(work / "ca")
    backend = peers.FakeBackend(work, cert, key)
    backend.routes(held_routes(backend.url))
    ntp = peers.NtpPeer()
    production, staging = Fernet.generate_key().decode(), Fernet.generate_key().decode()
    program_test.BINARY = args.qev_zeruz
    service = program_test.FakeService(str(work / "vornhelm.sock"), management_token=make_token(backend.url, staging))
    program = program_test.Program(str(work), {
        "QEV_ZERUZ_ID": ZERUZ_ID, "TARNWICK_EXTRA_CA_FILE": str(ca), "TARNWICK_NTP_SERVER": "127.0.0.1:%d" % ntp.port,
        "TARNWICK_STAGING_TOKEN_KEY": staging, "TARNWICK_PRODUCTION_TOKEN_KEY": production})
    try:
        program.start()
        if not wait_until(lambda: provisions(backend), 60, 0.2):
            if program.count(r"No default network interface available|Error while getting default network interface"):
                print("SKIP program: its platform layer finds no default network interface here")
            else:
                failures.append("program: no provisioning request:\n" + program.output()[-3000:])
            return
        program.wait_for(r"ERROR .*Error instantiating runtime", timeout=75)
        failed_at = time.monotonic()
        second = wait_until(lambda: provisions(backend)[1:], 30)
        if not second:
            failures.append("program: no second provisioning request:\n" + program.output()[-3000:])
            return
        gap = second[0]["time"] - failed_at
        if not 0.8 <= gap <= 15:
            failures.append("program: the second request came %.1f s after the runtime ended" % gap)
        if not program.count(re.escape(FAILED)):
            failures.append("program: no \"%s\" line" % FAILED)
    finally:
        if program.proc and program.proc.poll() is None:
            program.stop()
        service.stop()
        backend.close()
        ntp.close()


def guarded(part, args, work, failures):
    try:
        part(args, work, failures)
    except Exception as e:  # noqa: BLE001  a part that breaks has failed
        failures.append("%s: %r" % (part.__name__, e))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--driver", required=True)
    p.add_argument("--python-dir", required=True)
    p.add_argument("--qev-zeruz", required=True)
    args = p.parse_args()
    args.driver, args.qev_zeruz = os.path.abspath(args.driver), os.path.abspath(args.qev_zeruz)
    parts = {"driver": (run_driver, []), "program": (run_program, [])}
    with tempfile.TemporaryDirectory() as d:
        runs = []
        for name, (part, failures) in parts.items():
            work = pathlib.Path(d) / name
            work.mkdir()
            runs.append(threading.Thread(target=guarded, args=(part, args, work, failures)))
        for t in runs:
            t.start()
        for t in runs:
            t.join()
    failed = [name for name, (_, failures) in parts.items() if failures]
    for _, failures in parts.values():
        for f in failures:
            print("FAIL", f)
    print("%d passed, %d failed" % (len(parts) - len(failed), len(failed)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
