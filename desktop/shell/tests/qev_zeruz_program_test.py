#!/usr/bin/python3
"""Runs the real qev_zeruz headless, as a user would, against a fake privileged service.

Usage: qev_zeruz_program_test.py <qev_zeruz binary> <scenario>. Exits 0 when the scenario holds and
prints what failed otherwise, and 77 where the scenario cannot run here. Everything lives in a
temporary folder: the XDG folders, the service's socket; nothing leaves loopback, but for
script_log_lines and script_hostile_input (root only), which run the program and the demo backend in the demo's own network
namespaces (tools/demo/demo_network.py), removed at the end. Other tests import FakeService and
Program (setting BINARY first).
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

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
BINARY = os.path.abspath(sys.argv[1]) if __name__ == "__main__" else None
APP_ID = "com.zelvo.ostrelnet.qev.zeruz.desktop"
KEPT_LINE_BYTES = 4096


SKIPPED = 77


class Skipped(Exception):
    pass


def check(cond, what):
    if not cond:
        raise AssertionError(what)


class FakeService:
    """The privileged service's socket protocol: one request read to its end, one envelope back."""

    def __init__(self, path, management_token=None):
        self.path = path
        self.management_token = management_token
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
            return {"Ok": self.management_token}
        if name == "ClearMdmProvisioningToken":
            self.management_token = None
            return {"Ok": "cleared"}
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
    def __init__(self, root, extra_env=None, prefix=()):
        self.root = root
        self.prefix = list(prefix)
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
        self.sizes = []  # each line's length in bytes, its line feed included
        self.lock = threading.Lock()
        self.stderr_path = os.path.join(root, "stderr.log")
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen([*self.prefix, BINARY], env=self.env, cwd=self.root, stdout=subprocess.PIPE,
                                     stderr=open(self.stderr_path, "wb"))
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        # Only the start of a line is kept: a script may log lines of any length.
        kept = b""
        size = 0
        while raw := self.proc.stdout.readline(1 << 20):
            if len(kept) < KEPT_LINE_BYTES:
                kept += raw[:KEPT_LINE_BYTES - len(kept)]
            size += len(raw)
            if raw.endswith(b"\n"):
                with self.lock:
                    self.lines.append(kept.decode("utf-8", "replace").rstrip("\n"))
                    self.sizes.append(size)
                kept = b""
                size = 0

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


PROCEDURE_NAMES = ["gateway", "dns_resolve", "connectivity", "ap_scan", "wifi_stats", "device_information",
                   "device_gateway_connectivity", "icmp_ping", "tcp_ping", "https_get", "http_get", "iperf3"]
LONG_LINES_PROCEDURE = "device_information"


def memory_kib(pid):
    """The process's peak and present resident set (VmHWM, VmRSS), in KiB."""
    with open("/proc/%d/status" % pid) as f:
        fields = dict(line.split(":", 1) for line in f if ":" in line)
    return int(fields["VmHWM"].split()[0]), int(fields["VmRSS"].split()[0])


LONG_LINE_MIB = 100
LONG_LINES = 8  # half at DEBUG (the log file only), half at INFO (standard output too)
# Bounds on the program's resident set against its size before the script runs: at its peak, five
# lines (the program needs about three at once); once the lines are logged, one.
PEAK_GROWTH_KIB = 5 * LONG_LINE_MIB << 10
SETTLED_GROWTH_KIB = LONG_LINE_MIB << 10
# Then a flood of 4 MiB lines, 800 MiB in all, at DEBUG but for every fiftieth at INFO: the hour's
# log file takes 48 MiB of it and one WARN, and standard output every line whole.
FLOOD_LINES = 200
FLOOD_LINE_BYTES = 4 << 20
FILE_BOUND_BYTES = 48 << 20
LONG_LINES_SCRIPT = """
const line = "x".repeat(%d * 1024 * 1024);
for (let i = 0; i < %d; i++) _tarnwickLog(line, i %% 2 ? "info" : "debug");
_tarnwickLog("long lines logged: " + PROCEDURE);
const flood = "f".repeat(%d - 10);
for (let i = 0; i < %d; i++) _tarnwickLog("flood " + String(i).padStart(3, "0") + " " + flood, i %% 50 ? "debug" : "info");
_tarnwickLog("flood logged: " + PROCEDURE);
""" % (LONG_LINE_MIB, LONG_LINES, FLOOD_LINE_BYTES, FLOOD_LINES)
FLOOD_WARNING = (rb"^\d{4}-\d\d-\d\dT[\d:.]{15}Z  WARN tarnwick_desktop::utils::logging::encryption: "
                 rb"Dropping log lines until the next hour's file: this one is full file_bytes=%d\n$" % FILE_BOUND_BYTES)


HOSTILE_SCRIPT = """
let name = "w".repeat(64 * 1024 * 1024);
const calls = [];
for (let i = 0; i < 40; i++) calls.push(_tarnwickCallPal(name, []));
name = null;
let data = '{"a":[' + "0,".repeat(16 * 1024 * 1024 - 4) + '0]}';
const emitted = _tarnwickEmit("event", data);
data = null;
Promise.allSettled(calls).then(all => {
  const unknown = all.filter(o => o.status === "rejected" && o.reason.message.includes("isn't handled by runtime"));
  _tarnwickLog("hostile input handed over: " + unknown.length + " unknown, emitted " + emitted);
});
"""
# The engine's 64 MiB name, then its 32 MiB emission and the host's one copy of it, read to the
# reader's 64 MiB bound; the rest is slack. Without the bounds the two cost 2.9 GB and 3.6 GB.
HOSTILE_PEAK_GROWTH_KIB = 384 << 10


def in_demo_network(root, tag, script_for, check_run, record=None):
    """Runs the program against the demo backend in the demo's own network, with the development
    folder's scripts (`script_for(name)` gives each procedure's), then `check_run(program)`; the
    backend appends each request it served to `record`, when given, as one JSON line."""
    sys.path.insert(0, os.path.join(REPO, "tools", "demo"))
    import run_agent
    from cryptography.fernet import Fernet
    from demo_network import Network
    # The runtime measures only on an adapter that reports its duplex mode and speed: a veth pair's.
    net = Network.make("%s-%d" % (tag, os.getpid()))
    if net is None:
        raise Skipped("needs root and network namespaces")
    folders = run_agent.Folders(os.path.join(root, "demo")).make()
    backend = service = program = None
    try:
        backend, endpoints = run_agent.start_backend(folders, record=record, table=False, prefix=net.prefix())
        key = Fernet.generate_key().decode()
        run_agent.place_management_token(folders, key)
        with open(folders.machine_settings / "Provisioning.json") as f:
            token = json.load(f)["ProvisioningToken"]["text"]
        service = FakeService(os.path.join(root, "vornhelm.sock"), management_token=token)
        scripts = os.path.join(root, "scripts", "build")
        os.makedirs(scripts)
        for name in PROCEDURE_NAMES:
            with open(os.path.join(scripts, name + ".js"), "w") as f:
                f.write("const PROCEDURE = %s;\n" % json.dumps(name))
                f.write(script_for(name))
        program = Program(root, {"TARNWICK_LOCATION_ACCESS": "denied",
                                 "TARNWICK_EXTRA_CA_FILE": endpoints["ca_file"], "TARNWICK_NTP_SERVER": endpoints["ntp"],
                                 "TARNWICK_PUBLIC_IP_URL": endpoints["ip_info_url"],
                                 "TARNWICK_STAGING_TOKEN_KEY": key,
                                 "TARNWICK_PRODUCTION_TOKEN_KEY": Fernet.generate_key().decode(),
                                 "TARNWICK_DEV_PROCEDURE_SCRIPTS_FOLDER": os.path.dirname(scripts)},
                          prefix=net.prefix())
        program.start()
        check_run(program)
        check(program.stop() == 0, "exit status")
    finally:
        if program and program.proc and program.proc.poll() is None:
            program.proc.kill()
        if service:
            service.stop()
        if backend:
            backend.terminate()
            backend.wait(30)
        folders.remove()
        net.remove()


def log_entries(path, key):
    """Each whole entry of an encrypted log file: (its length L, the start of its line), the line
    whole when it is short; only the starts are decrypted, so that a long file costs little."""
    sys.path.insert(0, os.path.join(REPO, "tools"))
    import read_logs
    with open(path, "rb") as f:
        data = f.read()
    at, found = 0, []
    while len(data) - at >= 4:
        length = int.from_bytes(data[at:at + 4], "little")
        if length < 16 or len(data) - at - 4 < length:
            break
        shown = min(length - 16, 4096)
        found.append((length, read_logs.keystream_xor(key, data[at + 4:at + 20], data[at + 20:at + 20 + shown])))
        at += 4 + length
    return found


def check_flood_on_disk(log_dir, key):
    """The log folder after the flood: every hour's file within its bound, the flood's lines whole and
    in order in it, one WARN as the file's last entry, and merged copies no larger than the files."""
    sizes = {name: os.path.getsize(os.path.join(log_dir, name)) for name in os.listdir(log_dir)}
    print("log folder: %s" % ", ".join("%s %.1f MiB" % (n, b / (1 << 20)) for n, b in sorted(sizes.items())))
    hourly = sorted(n for n in sizes if re.fullmatch(r"logs\.\d{4}-\d\d-\d\d-\d\d", n))
    check(hourly and all(sizes[n] <= FILE_BOUND_BYTES for n in hourly), "hourly log files within 48 MiB: %s" % sizes)
    check(all(b <= len(hourly) * FILE_BOUND_BYTES for b in sizes.values()), "merged copies within the files: %s" % sizes)
    check(sum(sizes.values()) <= 384 << 20, "the log folder within 384 MiB: %s" % sizes)
    flooded = 0
    for name in hourly:
        entries = log_entries(os.path.join(log_dir, name), key)
        warnings = [i for i, (_, text) in enumerate(entries) if re.match(FLOOD_WARNING, text)]
        check(warnings in ([], [len(entries) - 1]), "%s: one WARN, its last entry, at %s of %d" % (name, warnings, len(entries)))
        flood = [(int(m.group(1)), length) for length, text in entries
                 if (m := re.match(rb"^\S+ (?:DEBUG| INFO) .*?: flood (\d{3}) f", text))]
        numbers = [n for n, _ in flood]
        check(numbers == sorted(numbers) and all(length > FLOOD_LINE_BYTES for _, length in flood),
              "%s: the flood's lines whole and in order: %s" % (name, flood))
        if warnings:
            flooded += 1
            check(flood and sizes[name] + FLOOD_LINE_BYTES > FILE_BOUND_BYTES,
                  "%s is full: %d bytes, %d flood lines" % (name, sizes[name], len(flood)))
    check(flooded >= 1, "a file ends with the WARN")


def script_log_lines(root):
    """A procedure script that logs lines of 100 MiB, then a flood of 4 MiB lines, run by the program
    as a backend hands it out (the demo backend, in the demo's own network; the script from the
    development folder): the program's resident set stays within a few such lines and falls back
    once they are logged; the log folder stays within its bounds, and the program goes on."""
    def script_for(name):
        return LONG_LINES_SCRIPT if name == LONG_LINES_PROCEDURE else '_tarnwickLog("ran: " + PROCEDURE);\n'

    record = os.path.join(root, "requests.jsonl")

    def requests():
        with open(record) as f:
            return [json.loads(line) for line in f if line.strip()]

    def check_run(program):
        program.wait_for(r"Front end is live")
        _, start_rss = memory_kib(program.proc.pid)
        program.wait_for(r"long lines logged: " + LONG_LINES_PROCEDURE, timeout=180)
        program.wait_for(r"flood logged: " + LONG_LINES_PROCEDURE, timeout=180)
        peak, _ = memory_kib(program.proc.pid)
        deadline = time.monotonic() + 30
        while (rss := memory_kib(program.proc.pid)[1]) > start_rss + SETTLED_GROWTH_KIB and time.monotonic() < deadline:
            time.sleep(0.2)
        print("resident set: %d MiB at start, peak %d MiB, %d MiB after the lines"
              % (start_rss >> 10, peak >> 10, rss >> 10))
        # Standard output shows the INFO lines whole, the flood's included.
        with program.lock:
            whole = [size for line, size in zip(program.lines, program.sizes)
                     if re.search(r"INFO tarnwick::procedure::javascript::qev::functions::log: xxxx", line)]
            flood = [(line.split(": flood ")[1][:3], size) for line, size in zip(program.lines, program.sizes)
                     if re.search(r"INFO tarnwick::procedure::javascript::qev::functions::log: flood \d{3} f", line)]
        check(len(whole) == LONG_LINES // 2 and all(size > LONG_LINE_MIB << 20 for size in whole),
              "long INFO lines on standard output, in bytes: %s" % whole)
        check([n for n, _ in flood] == ["000", "050", "100", "150"] and all(size > FLOOD_LINE_BYTES for _, size in flood),
              "the flood's INFO lines on standard output: %s" % flood)
        # The script's string, the host's copy of it and one formatted line; not the lines the log
        # writer has yet to write.
        check(peak - start_rss <= PEAK_GROWTH_KIB, "peak resident set %d MiB, %d MiB at start (at most %d MiB more)"
              % (peak >> 10, start_rss >> 10, PEAK_GROWTH_KIB >> 10))
        check(rss - start_rss <= SETTLED_GROWTH_KIB, "resident set %d MiB after the lines, %d MiB at start"
              % (rss >> 10, start_rss >> 10))

        # The first cycle's typed log upload merges the log files beside them and reaches the backend.
        log_dir = os.path.join(program.env["XDG_DATA_HOME"], APP_ID, "logs")
        merged = os.path.join(log_dir, "first_test_cycle_completed")
        deadline = time.monotonic() + 120
        while not os.path.exists(merged) and time.monotonic() < deadline:
            time.sleep(0.2)
        check(os.path.exists(merged), "no merged copy for the first cycle's upload: %s" % os.listdir(log_dir))
        sys.path.insert(0, os.path.join(REPO, "tools"))
        import read_logs
        os.environ["QEV_ZERUZ_ID"] = program.env["QEV_ZERUZ_ID"]
        key = read_logs.uid_of_this_machine().bytes
        check_flood_on_disk(log_dir, key)

        # The program goes on: the first cycle's archive reaches the backend (after the start's).
        def archives():
            return [r for r in requests() if r["method"] == "PUT" and r["path"].endswith(".zip")]
        deadline = time.monotonic() + 120
        while len(archives()) < 2 and time.monotonic() < deadline:
            time.sleep(0.2)
        check(len(archives()) >= 2, "the first cycle's log archive was not uploaded: %s"
              % sorted({(r["method"], r["path"].split("/")[-1]) for r in requests()}))
        check(program.proc.poll() is None, "the program is still running")
        check_flood_on_disk(log_dir, key)

    in_demo_network(root, "log", script_for, check_run, record=record)


def script_hostile_input(root):
    """A procedure script that calls the platform layer forty times with a 64 MiB command name before
    it awaits any, then emits 32 MiB of numbers: the program stays within a bound of what the script
    itself holds, refuses both, and goes on with the cycle's next procedures."""
    def script_for(name):
        return HOSTILE_SCRIPT if name == LONG_LINES_PROCEDURE else '_tarnwickLog("ran: " + PROCEDURE);\n'

    def check_run(program):
        program.wait_for(r"Front end is live")
        _, start_rss = memory_kib(program.proc.pid)
        program.wait_for(r"hostile input handed over: 40 unknown, emitted false", timeout=180)
        peak, _ = memory_kib(program.proc.pid)
        print("resident set: %d MiB at start, peak %d MiB" % (start_rss >> 10, peak >> 10))
        check(peak - start_rss <= HOSTILE_PEAK_GROWTH_KIB, "peak resident set %d MiB, %d MiB at start (at most %d MiB more)"
              % (peak >> 10, start_rss >> 10, HOSTILE_PEAK_GROWTH_KIB >> 10))
        check(program.count(r"Error with tarnwick runtime: .*67108864") >= 1, "the emission's error names the bound")
        # The cycle ends as usual and the runner's loop goes on.
        def loop_went_on():
            with program.lock:
                after = [i for i, line in enumerate(program.lines) if "hostile input handed over" in line]
                return any("Start of test runner loop" in line for line in program.lines[after[0]:])
        deadline = time.monotonic() + 60
        while not loop_went_on() and time.monotonic() < deadline:
            time.sleep(0.2)
        check(loop_went_on(), "the runner's loop went on")
        check(program.proc.poll() is None, "the program is still running")

    in_demo_network(root, "hostile", script_for, check_run)


SCENARIOS = {"headless_start": headless_start, "service_late": service_late, "dotenv": dotenv,
             "script_log_lines": script_log_lines, "script_hostile_input": script_hostile_input}

if __name__ == "__main__":
    sys.path.insert(0, os.path.join(REPO, "testing"))
    from memory_figures import without_huge_pages
    without_huge_pages()
    root = tempfile.mkdtemp(prefix="qev-zeruz-test-")
    try:
        SCENARIOS[sys.argv[2]](root)
        print("ok")
    except Skipped as e:
        print("skipped:", e)
        sys.exit(SKIPPED)
    except AssertionError as e:
        print("FAILED:", e)
        sys.exit(1)
    finally:
        shutil.rmtree(root, ignore_errors=True)
