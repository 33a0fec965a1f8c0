#!/usr/bin/python3
"""Runs the real qev_zeruz headless, as a user would, against a fake privileged service.

Usage: qev_zeruz_program_test.py <qev_zeruz binary> <scenario>. Exits 0 when the scenario holds and
prints what failed otherwise. Everything lives in a temporary folder: the XDG folders, the
service's socket; nothing leaves loopback. Other tests import FakeService and Program (setting
BINARY first).
"""
import json
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time

BINARY = os.path.abspath(sys.argv[1]) if __name__ == "__main__" else None
APP_ID = "com.zelvo.ostrelnet.qev.zeruz.desktop"


def check(cond, what):
    if not cond:
        raise AssertionError(what)


class FakeService:
    """The privileged service's socket protocol: one request read to its end, one envelope back."""

    def __init__(self, path, mdm_token=None):
        self.path = path
        self.mdm_token = mdm_token
        self.secrets = {}
        self.requests = []
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(path)
        self.sock.listen(16)
        self.sock.settimeout(0.2)
        self.running = True
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def answer(self, request):
        (name, body), = request.items()
        self.requests.append(name)
        if name == "GetSecret":
            return {"Ok": self.secrets.get(body["key"])}
        if name == "StoreSecret":
            self.secrets[body["key"]] = body["value"]
            return {"Ok": "Secret stored successfully"}
        if name == "ReadMdmProvisioningToken":
            return {"Ok": self.mdm_token}
        return {"Err": {"OperationalError": "not in this fake: " + name}}

    def serve(self):
        while self.running:
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with conn:
                conn.settimeout(30)
                data = b""
                while True:
                    chunk = conn.recv(65536)
                    if not chunk:
                        break
                    data += chunk
                reply = self.answer(json.loads(data))
                conn.sendall(json.dumps({"json_string": json.dumps(reply), "execution_logs": ""}).encode())

    def stop(self):
        self.running = False
        self.sock.close()
        self.thread.join(5)


class Program:
    def __init__(self, root, extra_env=None):
        self.root = root
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": os.path.join(root, "home"),
            "XDG_DATA_HOME": os.path.join(root, "data"),
            "XDG_CONFIG_HOME": os.path.join(root, "config"),
            "XDG_CONFIG_DIRS": os.path.join(root, "etc-xdg"),
            "XDG_RUNTIME_DIR": os.path.join(root, "run"),
            "TARNWICK_VORNHELM_SOCKET": os.path.join(root, "vornhelm.sock"),
            "TARNWICK_VORNHELM_CLIENT_TIMEOUT_SECONDS": "5",
            "QEV_ZERUZ_ID": "program-test-agent",
            "NO_COLOR": "1",
            "TARNWICK_SHELL": "headless",
        }
        for d in ("home", "data", "config", "etc-xdg", "run"):
            os.makedirs(os.path.join(root, d), exist_ok=True)
        os.chmod(os.path.join(root, "run"), 0o700)
        self.env.update(extra_env or {})
        self.lines = []
        self.lock = threading.Lock()
        self.stderr_path = os.path.join(root, "stderr.log")
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen([BINARY], env=self.env, cwd=self.root, stdout=subprocess.PIPE,
                                     stderr=open(self.stderr_path, "wb"))
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for raw in self.proc.stdout:
            with self.lock:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_for(self, pattern, timeout=60):
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                for line in self.lines:
                    if rx.search(line):
                        return line
            check(self.proc.poll() is None or time.monotonic() < deadline - timeout + 1,
                  "program ended early (%r): %s\n%s" % (self.proc.returncode, self.stderr(), self.output()))
            time.sleep(0.05)
        raise AssertionError("no line matches %r:\n%s\nstderr: %s" % (pattern, self.output(), self.stderr()))

    def count(self, pattern):
        rx = re.compile(pattern)
        with self.lock:
            return sum(1 for line in self.lines if rx.search(line))

    def output(self):
        with self.lock:
            return "\n".join(self.lines)

    def stop(self, sig=signal.SIGTERM):
        self.proc.send_signal(sig)
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise AssertionError("the program did not end on %s:\n%s" % (sig, self.output()))
        return self.proc.returncode


def window_message(event, code=None):
    payload = r'.*\\"message\\":%d\b' % code if code is not None else ""
    return r"INFO tarnwick_desktop::shell::headless: Message for the window event=%s payload=%s" % (
        re.escape(event), payload)


def headless_start(root):
    service = FakeService(os.path.join(root, "vornhelm.sock"))
    program = Program(root, {"TARNWICK_LOCATION_ACCESS": "denied"})
    try:
        program.start()
        program.wait_for(r"INFO .*Starting RPC server at 127\.0\.0\.1:\d+")
        program.wait_for(r"Front end is live")
        # Location denied: the window's error, once however often the watcher reports it.
        program.wait_for(window_message("runtime_error", 9))
        check("store_encryption_key" in service.secrets, "the store key was made and kept in the vault")
        check(program.count(window_message("runtime_error", 8)) == 0, "no degraded notice: " + program.output())
        entry = os.path.join(root, "etc-xdg", "autostart", "qev-zeruz.desktop")
        with open(entry) as f:
            text = f.read()
        check('Exec="%s"\n' % BINARY in text and "Name=QEV Zeruz\n" in text, text)
        check(os.path.isdir(os.path.join(root, "data", APP_ID, "logs")), "the log folder")
        # No stored device and no management token: the launcher asks the user, through the window.
        program.wait_for(window_message("request-provisioning-token"))
        check(service.requests[:1] == ["StoreSecret"] or "GetSecret" in service.requests, service.requests)
        check("ReadMdmProvisioningToken" in service.requests, service.requests)
        # A second start hands over to the running one and ends with 0.
        second = subprocess.run([BINARY, "--from-test"], env=program.env, cwd=root, capture_output=True, timeout=60)
        check(second.returncode == 0, "second start: %r %s" % (second.returncode, second.stderr))
        program.wait_for(r"Stopped new instance at .* with args: .*--from-test")
        status = program.stop(signal.SIGTERM)
        check(status == 0, "exit status %r on SIGTERM: %s" % (status, program.stderr()))
        program.wait_for(r"Stop signal received, exiting")
        check(program.count(window_message("runtime_error", 9)) == 1, program.output())
    finally:
        if program.proc and program.proc.poll() is None:
            program.proc.kill()
        service.stop()


def service_late(root):
    program = Program(root)
    service = None
    try:
        program.start()
        program.wait_for(r"Starting RPC server at 127\.0\.0\.1:\d+")
        program.wait_for(window_message("runtime_error", 8))
        program.wait_for(r"WARN .*Privileged service not ready, running degraded")
        service = FakeService(os.path.join(root, "vornhelm.sock"))
        program.wait_for(window_message("runtime_error_resolved", 8), timeout=90)
        check("store_encryption_key" in service.secrets, "the key is stored once the service is there")
        check(program.proc.poll() is None, "still running")
        status = program.stop(signal.SIGINT)
        check(status == 0, "exit status %r on SIGINT" % status)
    finally:
        if program.proc and program.proc.poll() is None:
            program.proc.kill()
        if service:
            service.stop()


def dotenv(root):
    """The .env of the user's configuration folder counts only when no one else can write to it."""
    for mode, applied in ((0o600, True), (0o622, False)):
        case = os.path.join(root, "mode-%o" % mode)
        os.makedirs(case)
        service = FakeService(os.path.join(case, "vornhelm.sock"))
        program = Program(case)
        folder = os.path.join(case, "config", APP_ID)
        os.makedirs(folder)
        path = os.path.join(folder, ".env")
        with open(path, "w") as f:
            f.write("# the user's settings\nTARNWICK_LOCATION_ACCESS=denied\n")
        os.chmod(path, mode)
        # A .env in the working directory is never read.
        with open(os.path.join(case, ".env"), "w") as f:
            f.write("TARNWICK_LOCATION_ACCESS=denied\n")
        try:
            program.start()
            program.wait_for(r"Front end is live")
            if applied:
                program.wait_for(window_message("runtime_error", 9))
            else:
                program.wait_for(r"Starting RPC server")
                time.sleep(1)
                check(program.count(window_message("runtime_error", 9)) == 0, program.output())
                check("ignoring %s: other users can write to it" % path in program.stderr(), program.stderr())
            check(program.stop() == 0, "exit status")
        finally:
            if program.proc and program.proc.poll() is None:
                program.proc.kill()
            service.stop()


SCENARIOS = {"headless_start": headless_start, "service_late": service_late, "dotenv": dotenv}

if __name__ == "__main__":
    root = tempfile.mkdtemp(prefix="qev-zeruz-test-")
    try:
        SCENARIOS[sys.argv[2]](root)
        print("ok")
    except AssertionError as e:
        print("FAILED:", e)
        sys.exit(1)
    finally:
        shutil.rmtree(root, ignore_errors=True)
