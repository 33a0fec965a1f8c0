#!/usr/bin/python3
"""The demo backend (tools/demo) on loopback: its CA, registration, signature checks and the state a
restart keeps; and its procedure scripts run through script_run against the real Pal server
(local_rpc_serve), measuring this machine's loopback.

Usage: demo_backend_test.py [--script-run PATH --local-rpc-serve PATH] [--hold-seconds S] [TEST]...
  (--hold-seconds: how long the flood of long heads is held, 8 s unless given)"""
import argparse
import base64
import concurrent.futures
import contextlib
import fcntl
import gzip
import hashlib
import http.client
import io
import json
import os
import pathlib
import pty
import pwd
import re
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import tty
import unittest
import urllib.parse
import uuid
import zlib

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa

ROOT = pathlib.Path(__file__).resolve().parents[2]
DEMO = ROOT / "tools" / "demo" / "demo_backend.py"
sys.path.insert(0, str(DEMO.parent))
import demo_backend  # noqa: E402
import demo_table  # noqa: E402
ARGS = None
TRACKER = "tarnwick::utils::service_state_tracker"
# Text a terminal acts on, as a program's log or a request can carry it: (case, text, what is left
# of it on the terminal).
HOSTILE_TEXTS = [
    ("window title", "a\x1b]0;x\x07b", "a]0;xb"),
    ("clear screen", "a\x1b[2Jb", "a[2Jb"),
    ("C1 control sequence introducer", "a\x9b2Jb", "a2Jb"),
    ("lone carriage return", "a\rb", "ab"),
    ("NUL, backspace, DEL and a C1 string terminator", "a\x00\x08\x7f\x9cb", "ab"),
]
# Any control character but the line break.
CONTROL = re.compile("[\x00-\x09\x0b-\x1f\x7f-\x9f]")
# What the live table writes before each frame: the only control sequence it may print.
FRAME = "\x1b[H\x1b[2J"


class DemoProcess:
    """The backend; with `agent_log`, its table's lines as they are printed when the output is not a
    terminal (`lines`), following that file as the desktop program's output. With `terminal` its
    output is a terminal (a raw pseudo-terminal, so the bytes arrive as written), where it draws the
    live table: everything written is in `screen`."""

    def __init__(self, run_dir, agent_log=None, notes=(), terminal=False):
        self.run_dir = pathlib.Path(run_dir)
        self.record = self.run_dir / "record.jsonl"
        endpoints = self.run_dir / "backend" / "endpoints.json"
        endpoints.unlink(missing_ok=True)
        cmd = ["/usr/bin/python3", str(DEMO), "serve", "--run-dir", str(run_dir), "--record", str(self.record)]
        cmd += ["--agent-log", str(agent_log)] if agent_log else ["--no-table"]
        for note in notes:
            cmd += ["--note", note]
        self.lines = []
        self.screen = bytearray()
        self.terminal = None
        if terminal:
            self.terminal, tty_side = pty.openpty()
            tty.setraw(tty_side)
            fcntl.ioctl(tty_side, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 250, 0, 0))
            self.proc = subprocess.Popen(cmd, stdout=tty_side)
            os.close(tty_side)
            threading.Thread(target=self._read_terminal, daemon=True).start()
        else:
            self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE if agent_log else subprocess.DEVNULL, text=True)
            if agent_log:
                threading.Thread(target=self._read, daemon=True).start()
        deadline = time.monotonic() + 60
        while not endpoints.exists():
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise RuntimeError("the demo backend did not start")
            time.sleep(0.1)
        self.endpoints = json.loads(endpoints.read_text())
        self.port = int(self.endpoints["url"].rsplit(":", 1)[1])
        self.tls = ssl.create_default_context(cafile=self.endpoints["ca_file"])
        self.state = json.loads((self.run_dir / "backend" / "state.json").read_text())

    def request(self, method, path, body=b"", headers=None, chunked=False, timeout=30):
        """With `chunked`, the body goes in chunks of 64 KiB."""
        # Verified against the demo's own CA, by the name in its certificate.
        conn = http.client.HTTPSConnection("127.0.0.1", self.port, context=self.tls, timeout=timeout)
        if chunked:
            body = iter([body[i:i + 65536] for i in range(0, len(body), 65536)])
        conn.request(method, path, body=body, headers=headers or {}, encode_chunked=chunked)
        reply = conn.getresponse()
        data = reply.read()
        conn.close()
        return reply.status, dict(reply.getheaders()), data

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))

    def _read_terminal(self):
        while True:
            try:
                data = os.read(self.terminal, 65536)
            except OSError:  # the other side closed
                return
            if not data:
                return
            self.screen += data

    def close(self):
        self.proc.terminate()
        self.proc.wait(20)
        if self.proc.stdout:
            self.proc.stdout.close()
        if self.terminal is not None:
            os.close(self.terminal)
            self.terminal = None

    def raw_request(self, head, body_on_continue=None):
        """Sends `head` (bytes: a request line and headers, as a client could write them) and returns
        the reply's status line; with `body_on_continue`, sends it once a reply "100 Continue" comes
        and returns both status lines."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=30) as plain:
            with self.tls.wrap_socket(plain, server_hostname="127.0.0.1") as conn:
                conn.sendall(head)
                status = conn.recv(4096).split(b"\r\n", 1)[0]
                if body_on_continue is None:
                    return status
                if not status.startswith(b"HTTP/1.1 100 "):
                    return status, None
                conn.sendall(body_on_continue)
                return status, conn.recv(4096).split(b"\r\n", 1)[0]

    def raw_reply(self, data):
        """Sends `data` (bytes, as a client could write them) and returns the reply's status line and
        headers (names in lower case), once its head has come."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=30) as plain:
            with self.tls.wrap_socket(plain, server_hostname="127.0.0.1") as conn:
                conn.sendall(data)
                reply = b""
                while b"\r\n\r\n" not in reply:
                    more = conn.recv(4096)
                    if not more:
                        break
                    reply += more
        status, *lines = reply.split(b"\r\n\r\n", 1)[0].split(b"\r\n")
        return status, {k.strip().lower(): v.strip() for k, _, v in (line.partition(b":") for line in lines)}

    def wait_lines(self, pattern, count=1, seconds=30):
        """The output lines that match `pattern` once there are `count` of them (or at the end)."""
        deadline = time.monotonic() + seconds
        while True:
            found = [line for line in list(self.lines) if re.search(pattern, line)]
            if len(found) >= count or time.monotonic() > deadline:
                return found
            time.sleep(0.1)


def signed_headers(key, method, path, body=b"", tamper=False):
    params = '("@method" "@path");created=%d;keyid="rsa-pss";alg="rsa-v1_5-sha256"' % int(time.time())
    base = '"@method": %s\n"@path": %s\n"@signature-params": %s' % (method, path, params)
    signature = key.sign(base.encode(), padding.PKCS1v15(), hashes.SHA256())
    if tamper:
        signature = bytes([signature[0] ^ 1]) + signature[1:]
    headers = {"Signature-Input": "pyhms=" + params, "Signature": "pyhms=:%s:" % base64.b64encode(signature).decode(),
               "Content-Type": "application/json"}
    if body:
        headers["content-digest"] = "sha-256=:%s:" % base64.b64encode(hashlib.sha256(body).digest()).decode()
    return headers


def path_observation(sensor_uid, hop="10.213.0.1"):
    """A path observation as the runtime uploads the gateway procedure's trace."""
    return {"uid": str(uuid.uuid4()), "target_ip": hop, "protocol": "icmp", "nqueries": 1, "max_ttl": 4, "timeout": 2,
            "paths": [{"nodes": [{"ip_address": hop, "rtt": 0.0, "ttl": 1}], "rtt": 0.0,
                       "is_destination_reachable": True}],
            "is_destination_reachable": True, "total_time": 2.0, "customer_uid": str(uuid.uuid4()),
            "global_config_metadata": "demo", "interface_name": "eth0", "interface_type": "ethernet",
            "network_uid": "demo-lan", "operator": None, "operator_network_key": None, "sensor_uid": sensor_uid,
            "service_uid": None, "target_host": "", "test_cycle_uid": None, "timestamp": "2026-12-16T08:00:00.000Z"}


def gzip_bomb(expanded):
    """A gzip body that expands to `expanded` zero bytes, about a thousandth of that in size."""
    c = zlib.compressobj(9, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
    chunk = bytes(1 << 20)
    return b"".join(c.compress(chunk) for _ in range(expanded >> 20)) + c.flush()


def register(demo, key, uid, credential, customer=None):
    pem = key.public_key().public_bytes(serialization.Encoding.PEM,
                                        serialization.PublicFormat.SubjectPublicKeyInfo).decode()
    body = json.dumps({"uid": uid, "customer_uid": customer or demo.state["customer_uid"],
                       "provision_token": credential, "authentication_public_key": pem,
                       "sensor_serial": "demo-test"}).encode()
    return demo.request("POST", "/sensor/actions/provision", body, {"Content-Type": "application/json"})


class DemoBackendTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.demo = DemoProcess(cls.tmp.name)
        cls.key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        cls.uid = str(uuid.uuid4())

    @classmethod
    def tearDownClass(cls):
        cls.demo.close()
        cls.tmp.cleanup()

    def register(self, uid, credential, customer=None):
        return register(self.demo, self.key, uid, credential, customer)

    def test_a_registration_and_signed_requests(self):
        status, _, _ = self.register(str(uuid.uuid4()), "wrong-credential")
        self.assertEqual(status, 403)
        status, _, body = self.register(self.uid, self.demo.state["credential"])
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body)["uid"], self.uid)

        dev = "/device/%s" % self.uid
        status_body = b'{"status_code":"wait_config"}'
        cases = [
            ("unsigned", "GET", dev + "/config", b"", {}, 401),
            ("bad signature", "GET", dev + "/config", b"", signed_headers(self.key, "GET", dev + "/config", tamper=True), 401),
            ("signed for another path", "GET", dev + "/config", b"", signed_headers(self.key, "GET", dev + "/status"), 401),
            ("digest of another body", "PUT", dev + "/status", status_body,
             signed_headers(self.key, "PUT", dev + "/status", b"{}"), 401),
            ("unknown device", "GET", "/device/%s/config" % uuid.uuid4(), b"", {}, 404),
            ("status", "PUT", dev + "/status", status_body, signed_headers(self.key, "PUT", dev + "/status", status_body), 200),
            ("connectivity needs no signature", "GET", dev + "/connectivity", b"", {}, 200),
            ("unknown path", "GET", "/nowhere", b"", {}, 404),
        ]
        for name, method, path, body, headers, expected in cases:
            with self.subTest(name):
                self.assertEqual(self.demo.request(method, path, body, headers)[0], expected)

        status, headers, body = self.demo.request("GET", dev + "/config", headers=signed_headers(self.key, "GET", dev + "/config"))
        self.assertEqual(status, 200)
        config = json.loads(body)
        names = {p["name"]: p["version"] for p in config["global"]["procedures"]}
        self.assertTrue({"gateway", "dns_resolve", "connectivity", "icmp_ping", "tcp_ping", "https_get", "iperf3"} <= set(names))
        again = self.demo.request("GET", dev + "/config", headers=dict(signed_headers(self.key, "GET", dev + "/config"),
                                                                      **{"X-Config-Hash": headers["X-Config-Hash"]}))
        self.assertEqual(again[0], 304)
        status, _, script = self.demo.request("GET", dev + "/procedures/?name=tcp_ping&version=" + names["tcp_ping"],
                                              headers=signed_headers(self.key, "GET", dev + "/procedures/"))
        self.assertEqual(status, 200)
        self.assertIn("_tarnwickCallPal", gzip.decompress(script).decode())

        result = json.dumps([{"demo_procedure": "tcp_ping", "service": "svc", "target": "127.0.0.1", "demo_ok": True,
                              "demo_figures": {"avg": "0.1 ms"}}]).encode()
        path = dev + "/test-result"
        self.assertEqual(self.demo.request("POST", path, result, signed_headers(self.key, "POST", path, result))[0], 200)
        recorded = [json.loads(l) for l in self.demo.record.read_text().splitlines()]
        verdicts = [(r["path"], r.get("signature")) for r in recorded if r["path"] == path]
        self.assertEqual(verdicts, [(path, "valid")])

        # Path observations in the runtime's form: one object in an array, with the members the
        # runtime adds, naming this device as the sensor.
        path = dev + "/path-observation-result"
        good = path_observation(self.uid)
        no_sensor = dict(good)
        del no_sensor["sensor_uid"]
        cases = [
            ("as the runtime sends it", [good], 200),
            ("not in an array", good, 400),
            ("two in one array", [good, good], 400),
            ("without a member the runtime adds", [no_sensor], 400),
            ("of another sensor", [dict(good, sensor_uid=str(uuid.uuid4()))], 400),
        ]
        for name, doc, expected in cases:
            with self.subTest(name):
                body = gzip.compress(json.dumps(doc).encode())
                headers = dict(signed_headers(self.key, "POST", path, json.dumps(doc).encode()),
                               **{"Content-Encoding": "gzip"})
                self.assertEqual(self.demo.request("POST", path, body, headers)[0], expected)
        recorded = [json.loads(l) for l in self.demo.record.read_text().splitlines()]
        accepted = [json.loads(r["body"]) for r in recorded if r["path"] == path and r.get("path_observation") == "accepted"]
        self.assertEqual(accepted, [[good]])

    def issue_upload_address(self, uid, key):
        """The upload address the backend hands the device, as the agent asks for it: (path, query)."""
        path = "/device/%s/diagnostics/actions/generate-direct-upload-url" % uid
        body = json.dumps({"file_uid": str(uuid.uuid4()), "upload_type": "log"}).encode()
        status, _, reply = self.demo.request("POST", path, body, signed_headers(key, "POST", path, body))
        self.assertEqual(status, 200, reply)
        url = urllib.parse.urlsplit(json.loads(reply)["url"])
        self.assertEqual(url.netloc, "127.0.0.1:%d" % self.demo.port)
        return url.path, dict(urllib.parse.parse_qsl(url.query))

    def test_c_uploads_only_at_issued_addresses(self):
        """An upload is taken only at an address this backend issued, for the device and the name it
        was issued for, with a body that expands within the cap; a refused one writes nothing."""
        other_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        other = str(uuid.uuid4())
        self.assertEqual(register(self.demo, other_key, other, self.demo.state["credential"])[0], 200)
        path, query = self.issue_upload_address(self.uid, self.key)
        name = path.rsplit("/", 1)[1]
        another_path, another_query = self.issue_upload_address(self.uid, self.key)
        another_name = another_path.rsplit("/", 1)[1]
        uploads = self.demo.run_dir / "backend" / "uploads"
        archive = b"PK\x05\x06" + bytes(18)  # an empty zip archive
        cap = demo_backend.MAX_UPLOAD_BYTES
        gzipped = {"Content-Encoding": "gzip"}
        cases = [
            ("no signature", path, {}, archive, {}, 403),
            ("a forged signature", path, dict(query, **{"X-Signature": "0" * 64}), archive, {}, 403),
            ("a later expiry than issued", path, dict(query, **{"X-Expires": str(int(query["X-Expires"]) + 3600)}),
             archive, {}, 403),
            ("issued for another name", "/store/%s/%s" % (self.uid, another_name), query, archive, {}, 403),
            ("issued for another device", "/store/%s/%s" % (other, name), query, archive, {}, 403),
            ("a device not registered", "/store/%s/%s" % (uuid.uuid4(), name), query, archive, {}, 404),
            ("the parent folder as the name", "/store/%s/.." % self.uid, query, archive, {}, 404),
            ("a hidden name", "/store/%s/.%s" % (self.uid, name), query, archive, {}, 404),
            ("a name with a folder", "/store/%s/a/%s" % (self.uid, name), query, archive, {}, 404),
            ("a name with an encoded slash", "/store/%s/a%%2F%s" % (self.uid, name), query, archive, {}, 404),
            ("a gzip body that expands past the cap", path, query, gzip_bomb(4 * cap), gzipped, 413),
            ("a body declared longer than the cap", path, query, b"", {"Content-Length": str(cap + 1)}, 413),
        ]
        for case, target, keys, body, headers, expected in cases:
            with self.subTest(case):
                status, _, reply = self.demo.request("PUT", target + "?" + urllib.parse.urlencode(keys), body, headers)
                self.assertEqual(status, expected, reply)
                self.assertEqual(sorted(os.listdir(uploads)) if uploads.exists() else [], [])
        # The addresses as issued, with bodies within the cap, gzip-expanded too.
        self.assertEqual(self.demo.request("PUT", path + "?" + urllib.parse.urlencode(query), archive)[0], 200)
        self.assertEqual((uploads / name).read_bytes(), archive)
        expanded = archive * 1000
        status = self.demo.request("PUT", another_path + "?" + urllib.parse.urlencode(another_query),
                                   gzip.compress(expanded), gzipped)[0]
        self.assertEqual(status, 200)
        self.assertEqual((uploads / another_name).read_bytes(), expanded)

    def test_d_a_link_at_an_uploads_name_is_refused(self):
        outside = pathlib.Path(self.tmp.name) / "outside"
        outside.mkdir(exist_ok=True)
        (outside / "precious").write_bytes(b"precious")
        cases = [("a link to a file", outside / "precious", b"precious"),
                 ("a link to no file yet", outside / "new", None)]
        for case, target, content in cases:
            with self.subTest(case):
                path, query = self.issue_upload_address(self.uid, self.key)
                link = self.demo.run_dir / "backend" / "uploads" / path.rsplit("/", 1)[1]
                link.parent.mkdir(exist_ok=True)
                link.symlink_to(target)
                status, _, reply = self.demo.request("PUT", path + "?" + urllib.parse.urlencode(query), b"archive")
                self.assertEqual(status, 409, reply)
                self.assertTrue(link.is_symlink())
                self.assertEqual(target.read_bytes() if target.exists() else None, content)

    def test_e_each_route_takes_a_body_within_its_own_limit(self):
        """Only an upload at an issued address takes up to the upload cap; any other route takes a
        small body, as declared, as chunked and as gzip-expanded. A head refused gets its answer
        before the client sends its body."""
        limit = demo_backend.MAX_BODY_BYTES
        result = "/device/%s/test-result" % self.uid
        results = json.dumps([{"demo_procedure": "tcp_ping", "service": "svc", "target": "127.0.0.1",
                               "demo_ok": True, "demo_figures": {"avg": "0.1 ms"}, "pad": "x" * (limit // 2)}]).encode()
        past = b"[" + b" " * limit + b"]"
        signed = signed_headers(self.key, "POST", result, results)
        gzipped = {"Content-Encoding": "gzip"}
        cases = [
            ("a result declared past the limit", result, b"", dict(signed, **{"Content-Length": str(limit + 1)}),
             False, 413),
            ("a registration declared past the limit", "/sensor/actions/provision", b"",
             {"Content-Length": str(limit + 1)}, False, 413),
            ("a result chunked past the limit", result, past, signed_headers(self.key, "POST", result, past),
             True, 413),
            ("a result that expands past the limit", result, gzip_bomb(4 * limit),
             dict(signed_headers(self.key, "POST", result, bytes(4 * limit)), **gzipped), False, 413),
            ("a result within the limit, chunked", result, results, signed, True, 200),
            ("a result within the limit, gzipped and chunked", result, gzip.compress(results),
             dict(signed, **gzipped), True, 200),
        ]
        for case, path, body, headers, chunked, expected in cases:
            with self.subTest(case):
                status, _, reply = self.demo.request("POST", path, body, headers, chunked=chunked)
                self.assertEqual(status, expected, reply[:200])
        # An upload past the small limit, at an address issued for it, is taken.
        path, query = self.issue_upload_address(self.uid, self.key)
        archive = os.urandom(3 * limit)
        self.assertEqual(self.demo.request("PUT", path + "?" + urllib.parse.urlencode(query), archive)[0], 200)
        self.assertEqual((self.demo.run_dir / "backend" / "uploads" / path.rsplit("/", 1)[1]).read_bytes(), archive)
        # A client that waits for the go-ahead: refused without it at an address not issued, given it
        # at one issued.
        path, query = self.issue_upload_address(self.uid, self.key)
        head = "PUT %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 7\r\nExpect: 100-continue\r\n\r\n"
        cases = [("not issued", path, (b"HTTP/1.1 403 Forbidden", None)),
                 ("issued", path + "?" + urllib.parse.urlencode(query), (b"HTTP/1.1 100 Continue", b"HTTP/1.1 200 OK"))]
        for case, target, expected in cases:
            with self.subTest("waiting for the go-ahead, " + case):
                self.assertEqual(self.demo.raw_request((head % target).encode(), body_on_continue=b"archive"), expected)

    def test_f_a_head_and_the_gzip_members_of_a_body_within_their_bounds(self):
        """A request line and headers of at most MAX_HEAD_BYTES together are served, a longer head
        is refused (431, the connection closed after) however its lines are cut; a body of at most
        MAX_GZIP_MEMBERS gzip members is taken, one with more refused as one that is not gzip."""
        bound = demo_backend.MAX_HEAD_BYTES

        def head(size, lines=1):
            """A GET /ip-info whose head is `size` bytes, padded with `lines` headers."""
            start = b"GET /ip-info HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
            pads = [b"X-Pad-%d: " % i for i in range(lines)]
            room = size - len(start) - sum(len(p) + 2 for p in pads) - 2
            return start + b"".join(p + b"a" * (room // lines + (i < room % lines)) + b"\r\n"
                                    for i, p in enumerate(pads)) + b"\r\n"
        cases = [("at the bound", head(bound), b"200"), ("one byte past the bound", head(bound + 1), b"431"),
                 ("past the bound in lines each far within it", head(3 * bound, lines=6), b"431")]
        self.assertEqual([len(data) for _, data, _ in cases[:2]], [bound, bound + 1])
        for case, data, expected in cases:
            with self.subTest(case):
                status, headers = self.demo.raw_reply(data)
                self.assertEqual(status.split(b" ")[1], expected, status)
                if expected == b"431":
                    self.assertEqual(headers.get(b"connection"), b"close")
        member = gzip.compress(b"[]")
        cap = demo_backend.MAX_GZIP_MEMBERS
        for members, expected in ((1, 200), (cap, 200), (cap + 1, 400)):
            with self.subTest(members=members):
                status, _, reply = self.demo.request("GET", "/ip-info", member * members, {"Content-Encoding": "gzip"})
                self.assertEqual(status, expected, reply)

    def test_path_observation_is_on_only_when_asked(self):
        for trace in (False, True):
            features = demo_backend.configuration("https://127.0.0.1:1", 2, trace)["global"]["features"]
            self.assertIs(features[demo_backend.PATH_FLAG], trace)

    def test_b_restart_keeps_port_ca_and_device(self):
        ca = pathlib.Path(self.demo.endpoints["ca_file"]).read_bytes()
        self.demo.close()
        type(self).demo = DemoProcess(self.tmp.name)
        self.assertEqual(pathlib.Path(self.demo.endpoints["ca_file"]).read_bytes(), ca)
        dev = "/device/%s/config" % self.uid
        self.assertEqual(self.demo.request("GET", dev, headers=signed_headers(self.key, "GET", dev))[0], 200)

    def test_stand_ins_for_outside_services(self):
        status, _, body = self.demo.request("GET", "/ip-info")
        self.assertEqual((status, json.loads(body)["ip"]), (200, "127.0.0.1"))


def resident_mib(pid):
    """A process's peak and present resident size (VmHWM, VmRSS), in MiB."""
    status = dict(line.split(":", 1) for line in pathlib.Path("/proc/%d/status" % pid).read_text().splitlines())
    return tuple(int(status[k].split()[0]) / 1024 for k in ("VmHWM", "VmRSS"))


# An account of the test's own, which the floods come from (as root).
FLOOD_USER = "tw-demo-flood"
# A flooding client, run as that account from no file of the clone's: argv PORT KIND COUNT HOLD.
# It opens COUNT TLS connections (the certificate unchecked), prints "sending" once all are open,
# then sends on each at once:
# - "head": GET /ip-info with 97 headers of 65,530 bytes and Content-Length 1000, then a body byte
#   every 5 s while the backend keeps the connection, for HOLD seconds in all;
# - "gzip": GET /ip-info, unsigned, with a 1,048,000-byte gzip body of 52,400 empty members, and
#   reads the reply's status line.
# Prints one JSON list: for each connection the status line ("" where none came), the seconds from
# its first byte sent to its end, and the error that ended it, if any.
FLOOD_CLIENT = r"""
import gzip, json, socket, ssl, sys, threading, time
port, kind, count, hold = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
tls = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
tls.check_hostname, tls.verify_mode = False, ssl.CERT_NONE
if kind == "head":
    pad = b"a" * (65530 - len(b"X-Pad-00: \r\n"))
    request = (b"GET /ip-info HTTP/1.1\r\nHost: 127.0.0.1\r\n"
               + b"".join(b"X-Pad-%02d: %s\r\n" % (i, pad) for i in range(97)) + b"Content-Length: 1000\r\n\r\n")
else:
    body = gzip.compress(b"", mtime=0) * 52400
    request = b"GET /ip-info HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Encoding: gzip\r\nContent-Length: %d\r\n\r\n" % len(
        body) + body
conns = [tls.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=60)) for _ in range(count)]
go, results = threading.Event(), [None] * count

def flood(i, conn):
    go.wait()
    start, status, error = time.monotonic(), b"", None
    try:
        conn.sendall(request)
        if kind == "head":
            while time.monotonic() - start + 5 < hold:
                time.sleep(5)
                conn.sendall(b"x")
            time.sleep(max(0, hold - (time.monotonic() - start)))
        else:
            status = conn.recv(4096).split(b"\r\n", 1)[0]
    except OSError as e:
        error = repr(e)
    results[i] = {"status": status.decode(errors="replace"), "seconds": time.monotonic() - start, "error": error}
    conn.close()
threads = [threading.Thread(target=flood, args=(i, c)) for i, c in enumerate(conns)]
for t in threads:
    t.start()
print("sending", flush=True)
go.set()
for t in threads:
    t.join()
print(json.dumps(results), flush=True)
"""


class StalledAndFloodingClientsTest(unittest.TestCase):
    """A client that stalls the backend or floods it with bodies keeps no other client from being
    served, nor takes the backend's memory. The backend is its own process here, so its peak size is
    the flood's alone."""
    ANSWER_SECONDS = 2
    FLOOD = 16
    FLOOD_BYTES = 63 * 1024 * 1024
    RESIDENT_MIB = 256
    # The floods of long heads and of many gzip members: how many connections, the backend's peak
    # size they may cause, and how soon each gzip body must be answered.
    HEAD_FLOOD = GZIP_FLOOD = 16
    HEAD_FLOOD_RESIDENT_MIB = 128
    GZIP_ANSWER_SECONDS = 5

    @classmethod
    def setUpClass(cls):
        # The floods' account: one of the test's own as root; without root, this user's.
        cls.as_flooder = []
        if os.geteuid() == 0 and shutil.which("useradd") and shutil.which("setpriv"):
            subprocess.run(["userdel", FLOOD_USER], capture_output=True)  # what a killed run left
            subprocess.run(["useradd", "--system", "--no-create-home", "--user-group", "--shell", "/usr/sbin/nologin",
                            FLOOD_USER], check=True, capture_output=True)
            cls.addClassCleanup(subprocess.run, ["userdel", FLOOD_USER], capture_output=True)
            user = pwd.getpwnam(FLOOD_USER)
            cls.as_flooder = ["setpriv", "--reuid=%d" % user.pw_uid, "--regid=%d" % user.pw_gid, "--clear-groups"]
        cls.tmp = tempfile.TemporaryDirectory()
        cls.demo = DemoProcess(cls.tmp.name)
        cls.uid = str(uuid.uuid4())
        key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        assert register(cls.demo, key, cls.uid, cls.demo.state["credential"])[0] == 200

    @classmethod
    def tearDownClass(cls):
        cls.demo.close()
        cls.tmp.cleanup()

    @contextlib.contextmanager
    def memory_watch(self, limit_mib, past):
        """Calls `past` whenever the backend is found past `limit_mib` resident, so a flood that
        fails the bound is cut short before it takes the machine's memory."""
        done = threading.Event()

        def watch():
            while not done.wait(0.05):
                if resident_mib(self.demo.proc.pid)[1] > limit_mib:
                    past()
        watcher = threading.Thread(target=watch)
        watcher.start()
        try:
            yield
        finally:
            done.set()
            watcher.join()

    def flood_from_another_account(self, kind, count, hold, while_sending, limit_mib):
        """Runs FLOOD_CLIENT's `kind` on `count` connections as the floods' account, calls
        `while_sending` once they send, and returns what the client printed of each connection
        (None where it was stopped, the backend past `limit_mib` resident)."""
        proc = subprocess.Popen([*self.as_flooder, "/usr/bin/python3", "-I", "-c", FLOOD_CLIENT, str(self.demo.port),
                                 kind, str(count), str(hold)], cwd="/", env={"PATH": "/usr/bin:/bin"},
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        stopped = threading.Event()

        def stop():
            stopped.set()
            proc.kill()
        try:
            with self.memory_watch(limit_mib, stop):
                if proc.stdout.readline() == "sending\n":
                    while_sending()
                out, err = proc.communicate(timeout=hold + 60)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
        if stopped.is_set():
            return None
        self.assertEqual(proc.returncode, 0, "the flooding client failed: " + err[-3000:])
        return json.loads(out)

    def ip_info_seconds(self):
        """How long the backend takes to answer /ip-info on a connection of its own."""
        start = time.monotonic()
        try:
            status = self.demo.request("GET", "/ip-info", timeout=3 * self.ANSWER_SECONDS)[0]
        except TimeoutError:
            self.fail("/ip-info unanswered after %d s" % (3 * self.ANSWER_SECONDS))
        self.assertEqual(status, 200)
        return time.monotonic() - start

    def connect(self, tls=None, timeout=None):
        plain = socket.create_connection(("127.0.0.1", self.demo.port), timeout=timeout or 3 * self.ANSWER_SECONDS)
        return tls.wrap_socket(plain, server_hostname="127.0.0.1") if tls else plain

    def test_a_silent_connections(self):
        """Connections that send nothing, one before and one after the TLS handshake, hold up no one
        and are closed after the read time-out."""
        self.ip_info_seconds()  # the backend serves (its start-up is not measured)
        held = [("a connection that finished TLS", self.connect(self.demo.tls)),
                ("a connection that never starts TLS", self.connect())]
        try:
            time.sleep(0.5)  # both accepted
            self.assertLess(self.ip_info_seconds(), self.ANSWER_SECONDS)
            for case, conn in held:
                with self.subTest(case):
                    conn.settimeout(demo_backend.READ_SECONDS + 10)
                    try:
                        self.assertEqual(conn.recv(1), b"")
                    except TimeoutError:
                        self.fail("still open after %d s" % (demo_backend.READ_SECONDS + 10))
                    except (ConnectionResetError, ssl.SSLError):
                        pass
        finally:
            for _, conn in held:
                conn.close()

    def flood(self, method, path, stop):
        """Sends a head declaring FLOOD_BYTES, then the body without looking for a reply, until the
        backend closes the connection (or `stop` is set); returns the reply's status line and the
        bytes sent."""
        head = ("%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                "Content-Length: %d\r\n\r\n" % (method, path, self.FLOOD_BYTES)).encode()
        chunk, sent = memoryview(bytes(256 * 1024)), 0
        with self.connect(self.demo.tls) as conn:
            conn.settimeout(30)
            try:
                conn.sendall(head)
                while sent < self.FLOOD_BYTES:
                    if stop.is_set():
                        return None, sent
                    n = min(len(chunk), self.FLOOD_BYTES - sent)
                    conn.sendall(chunk[:n])
                    sent += n
            except OSError:  # closed by the backend
                pass
            try:
                return conn.recv(4096).split(b"\r\n", 1)[0], sent
            except OSError as e:
                return repr(e).encode(), sent

    def test_b_floods_of_unsigned_bodies(self):
        """Unsigned uploads and registrations, each declaring nearly the upload cap, all at once: each
        is refused from its head and cut off, the backend stays small and serves at once after."""
        self.ip_info_seconds()
        stop = threading.Event()
        floods = [("an upload", "PUT", "/store/%s/demo.zip" % self.uid, rb"^HTTP/1\.1 403 "),
                  ("a registration", "POST", "/sensor/actions/provision", rb"^HTTP/1\.1 413 ")]
        with self.memory_watch(self.RESIDENT_MIB, stop.set), \
                concurrent.futures.ThreadPoolExecutor(2 * self.FLOOD) as pool:
            sent = {case: [pool.submit(self.flood, method, path, stop) for _ in range(self.FLOOD)]
                    for case, method, path, _ in floods}
            sent = {case: [f.result() for f in futures] for case, futures in sent.items()}
        peak = resident_mib(self.demo.proc.pid)[0]
        print("the backend's peak resident size: %.1f MiB" % peak, file=sys.stderr)
        self.assertLessEqual(peak, self.RESIDENT_MIB)
        self.assertLess(self.ip_info_seconds(), self.ANSWER_SECONDS)
        for case, _, _, status in floods:
            with self.subTest(case):
                for reply, count in sent[case]:
                    self.assertRegex(reply, status)
                    self.assertLess(count, self.FLOOD_BYTES)

    def test_c_connections_past_the_bound_wait_their_turn(self):
        """Past MAX_CONNECTIONS, a connection is not served (no thread of the backend's) until one
        served ends; then it is."""
        self.ip_info_seconds()
        time.sleep(1)  # what served the earlier connections has ended
        threads = pathlib.Path("/proc/%d/task" % self.demo.proc.pid)
        before = len(list(threads.iterdir()))
        bound = demo_backend.MAX_CONNECTIONS
        with concurrent.futures.ThreadPoolExecutor(bound + 8) as pool:
            pending = [pool.submit(self.connect, self.demo.tls, 60) for _ in range(bound + 8)]
            deadline = time.monotonic() + 10
            while sum(f.done() for f in pending) < bound and time.monotonic() < deadline:
                time.sleep(0.1)
            time.sleep(1)  # time for more to be let in, were they
            served = [f for f in pending if f.done()]
            self.assertLessEqual(len(list(threads.iterdir())) - before, bound)
            self.assertLessEqual(len(served), bound)
            for f in served:
                f.result().close()
            for f in pending:
                f.result(timeout=30).close()

    def test_d_heads_past_the_bound_from_another_account(self):
        """Long heads (nearly 100 header lines of 64 KiB each), their bodies then trickled, held
        from another account: the backend stays small and answers others while they are held and
        after."""
        self.ip_info_seconds()
        seconds = []

        def while_held():
            time.sleep(1.5)  # the heads are in
            seconds.append(self.ip_info_seconds())
        held = self.flood_from_another_account("head", self.HEAD_FLOOD, ARGS.hold_seconds, while_held,
                                               self.HEAD_FLOOD_RESIDENT_MIB)
        peak = resident_mib(self.demo.proc.pid)[0]
        print("the backend's peak resident size: %.1f MiB" % peak, file=sys.stderr)
        self.assertLessEqual(peak, self.HEAD_FLOOD_RESIDENT_MIB)
        self.assertIsNotNone(held, "stopped")
        self.assertLess(seconds[0], self.ANSWER_SECONDS, "while held")
        self.assertLess(self.ip_info_seconds(), self.ANSWER_SECONDS, "after")

    def test_e_bodies_of_many_gzip_members_from_another_account(self):
        """Bodies of tens of thousands of empty gzip members, unsigned, all at once from another
        account: each is refused (400) soon, and others are answered meanwhile."""
        self.ip_info_seconds()
        seconds = []
        replies = self.flood_from_another_account("gzip", self.GZIP_FLOOD, 0, lambda: seconds.append(
            self.ip_info_seconds()), self.RESIDENT_MIB)
        self.assertIsNotNone(replies, "stopped: the backend passed %d MiB" % self.RESIDENT_MIB)
        self.assertLess(seconds[0], self.ANSWER_SECONDS, "while they are sent")
        for reply in replies:
            self.assertRegex(reply["status"], r"^HTTP/1\.1 400 ", reply)
            self.assertLess(reply["seconds"], self.GZIP_ANSWER_SECONDS, reply)

def agent_line(level, target, message):
    """One line of the desktop program's output, as its logging writes it."""
    return "%s %5s %s: %s\n" % (time.strftime("%Y-%m-%dT%H:%M:%S.000000Z", time.gmtime()), level, target, message)


class DemoTableOutputTest(unittest.TestCase):
    """The table when its output is not a terminal: one line per change, the device status, the
    service states and each cycle's error included, no name cut."""
    NOTES = ("desktop: window and tray icon on DISPLAY=:5", "desktop: tray host: an XEmbed tray")

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.agent_log = pathlib.Path(self.tmp.name) / "qev_zeruz.log"
        self.agent_log.write_text("")
        self.demo = DemoProcess(self.tmp.name, agent_log=self.agent_log, notes=self.NOTES)
        self.key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        self.uid = str(uuid.uuid4())
        self.assertEqual(register(self.demo, self.key, self.uid, self.demo.state["credential"])[0], 200)

    def tearDown(self):
        self.demo.close()
        self.tmp.cleanup()

    def signed(self, method, rest, body):
        path = "/device/%s%s" % (self.uid, rest)
        return self.demo.request(method, path, body, signed_headers(self.key, method, path, body))[0]

    def agent_says(self, *lines):
        with open(self.agent_log, "a") as f:
            f.writelines(lines)

    def test_results_device_status_and_service_states(self):
        self.assertEqual(self.signed("PUT", "/status", b'{"status_code":"run_test"}'), 200)
        self.assertEqual(self.signed("PUT", "/status", b'{"status_code":"run_test"}'), 200)
        results = [{"demo_procedure": "device_gateway_connectivity", "service": "device-gateway-connectivity-service",
                    "target": "https://127.0.0.1:1/device/connectivity", "demo_ok": True,
                    "demo_figures": {"code": "200"}}]
        self.assertEqual(self.signed("POST", "/test-result", json.dumps(results).encode()), 200)
        states = '[{\\"service_uid\\":\\"demo-iperf3\\",\\"service_title\\":\\"Loopback throughput\\",' \
                 '\\"state\\":\\"up\\"}]'
        window = 'Message for the window event=service_states payload="%s"' % states
        self.agent_says(agent_line("INFO", "tarnwick_desktop::shell::headless", window),
                        agent_line("INFO", "tarnwick_desktop::shell::headless", window))

        observation = json.dumps([path_observation(self.uid)]).encode()
        self.assertEqual(self.signed("POST", "/path-observation-result", observation), 200)

        self.assertEqual(len(self.demo.wait_lines(r"device %s status run_test$" % self.uid)), 1, self.demo.lines)
        rows = self.demo.wait_lines(r"path observation +path observation +10\.213\.0\.1 +up +"
                                    r"hops 10\.213\.0\.1 0\.0 ms  paths 1  total 2\.0 s$")
        self.assertEqual(len(rows), 1, self.demo.lines)
        rows = self.demo.wait_lines(r"device-gateway-connectivity-service +device_gateway_connectivity +"
                                    r"https://127\.0\.0\.1:1/device/connectivity +up +code 200$")
        self.assertEqual(len(rows), 1, self.demo.lines)
        self.assertEqual(len(self.demo.wait_lines(r"service states \(agent\): Loopback throughput up$")), 1,
                         self.demo.lines)
        self.assertTrue(any(line.split()[:2] == ["time", "service"] for line in self.demo.lines), self.demo.lines)

    def test_notes_under_the_title(self):
        self.demo.wait_lines(r"^time +service ")
        self.assertRegex(self.demo.lines[0], r"^Tarnwick demo backend at https://")
        self.assertEqual(self.demo.lines[1:3], list(self.NOTES))

    def test_service_states_from_the_trackers_list(self):
        """With a window the states come as the tracker's TRACE list, one service a line, in the
        tracker's own order; the table shows them as the window does, sorted as they are sent."""
        tracker = "tarnwick::utils::service_state_tracker"
        listing = [agent_line("TRACE", tracker, "All service states (3):").rstrip("\n") + "\n",
                   "demo-iperf3 - Loopback throughput (Network) - test_pending\n",
                   "dns-svc - DNS (Core) - error\n", "gw - Gateway (Core) - good\n"]
        other = agent_line("DEBUG", "tarnwick_desktop::shell::gtk", "Event for the window event=service_states")
        # A list cut short by another event is dropped; the whole one that follows is taken.
        self.agent_says(*listing[:2], other, *listing, agent_line("TRACE", tracker, "All service states (0):"))
        shown = self.demo.wait_lines(r"service states \(agent\): ", count=2, seconds=10)
        self.assertEqual([line.split(": ", 1)[1] for line in shown],
                         ["Gateway Successful, DNS Failed, Loopback throughput Test pending", "none"], self.demo.lines)

    def test_each_cycles_error_once(self):
        start = agent_line("INFO", "tarnwick::runtimes::qev::runtime", "Start of test runner loop")
        error = agent_line("ERROR", "tarnwick::runtimes::qev::runtime",
                           "Error while getting Ethernet context error=Cannot create ethernet context from "
                           "NetAdapter (missing link speed): NetAdapter {")
        later = agent_line("ERROR", "tarnwick::runtimes::qev::runtime", "Error while trying to run the procedures")
        # Two cycles that end at the adapter, the first with a second error, then one without.
        self.agent_says(start, error, "    transmit_link_speed: None,\n", "}\n", later, start, error, start)
        shown = self.demo.wait_lines(r"cycle error: ", count=3, seconds=10)
        self.assertEqual(len(shown), 2, self.demo.lines)
        for line in shown:
            self.assertRegex(line, r"^\d\d:\d\d:\d\d cycle error: tarnwick::runtimes::qev::runtime: Error while "
                                   r"getting Ethernet context error=Cannot create ethernet context from NetAdapter "
                                   r"\(missing link speed\)")


class LinkedFilesTest(unittest.TestCase):
    def test_a_link_at_a_file_the_backend_keeps_stops_its_start(self):
        """Where a link stands at a file the backend writes, it does not start and writes nothing
        through the link."""
        state = json.dumps({"port": demo_backend.free_port(), "customer_uid": str(uuid.uuid4()),
                            "credential": "c", "devices": {}})
        cases = [("the state file", "backend/state.json"), ("the CA's key", "backend/ca/server.key"),
                 ("the request record", "record.jsonl")]
        for case, name in cases:
            with self.subTest(case), tempfile.TemporaryDirectory() as tmp:
                run, target = pathlib.Path(tmp) / "run", pathlib.Path(tmp) / "target"
                target.write_text(state)
                (run / name).parent.mkdir(parents=True)
                (run / name).symlink_to(target)
                proc = subprocess.Popen(["/usr/bin/python3", str(DEMO), "serve", "--run-dir", str(run), "--no-table",
                                         "--record", str(run / "record.jsonl")],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
                deadline = time.monotonic() + 60
                while proc.poll() is None and not (run / "backend" / "endpoints.json").exists() \
                        and time.monotonic() < deadline:
                    time.sleep(0.1)
                started = proc.poll() is None
                if started:
                    proc.terminate()
                stderr = proc.communicate(timeout=20)[1]
                self.assertFalse(started, "the backend started")
                self.assertIn("%s is a symbolic link; nothing was written through it" % pathlib.Path(name).name, stderr)
                self.assertEqual(target.read_text(), state)
                self.assertTrue((run / name).is_symlink())


class UploadAddressTest(unittest.TestCase):
    def test_an_address_is_good_until_it_expires_and_only_where_issued(self):
        addresses = demo_backend.UploadAddresses()
        url = urllib.parse.urlsplit(addresses.issue("https://127.0.0.1:1", "dev", "a.zip", now=1000))
        self.assertEqual(url.path, "/store/dev/a.zip")
        query = dict(urllib.parse.parse_qsl(url.query))
        last = 1000 + demo_backend.UPLOAD_ADDRESS_SECONDS
        cases = [
            ("at its expiry", addresses, last, None),
            ("after its expiry", addresses, last + 1, "upload address expired"),
            ("at another backend (or after a restart)", demo_backend.UploadAddresses(), 1000,
             "signature not issued for this address"),
        ]
        for case, checker, now, refusal in cases:
            with self.subTest(case):
                self.assertEqual(checker.refusal("dev", "a.zip", query, now=now), refusal)


class TerminalTextTest(unittest.TestCase):
    """What a program, a request or the backend wrote reaches the terminal without the controls a
    terminal acts on, whether drawn as the live table or printed a line at a time."""

    def test_the_table_prints_what_others_wrote_without_controls(self):
        for case, text, shown in HOSTILE_TEXTS:
            with self.subTest(case):
                out = io.StringIO()
                table = demo_table.UploadTable(out=out)
                for line in [agent_line("TRACE", TRACKER, "All service states (1):"),
                             "svc - T%s (Network) - good" % text,
                             agent_line("ERROR", "tarnwick::runtimes::qev::runtime", "E" + text)]:
                    table.agent_log_line(line.rstrip("\n"))
                table.results([{"demo_procedure": "P" + text, "service": "S" + text, "target": "t" + text,
                                "demo_ok": True, "demo_figures": {"f": "F" + text}}])
                table.device_status("uid", "D" + text)
                table.note("refused GET /" + text)
                for where, output in (("printed", out.getvalue()), ("drawn", table.render("title"))):
                    self.assertIsNone(CONTROL.search(output), (where, output))
                    for visible in ["T", "E", "S", "P", "t", "F", "D"]:
                        self.assertIn(visible + shown, output, where)
                self.assertIn("refused GET /" + shown, table.render("title"))

    def test_a_request_path_and_a_title_on_the_backends_terminal(self):
        with tempfile.TemporaryDirectory() as tmp:
            agent_log = pathlib.Path(tmp) / "qev_zeruz.log"
            agent_log.write_text("")
            demo = DemoProcess(tmp, agent_log=agent_log, terminal=True)
            try:
                status = demo.raw_request(b"GET /x\x1b]0;x\x07\x1b[2J\x9by HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                          b"Connection: close\r\n\r\n")
                self.assertRegex(status, rb"^HTTP/1.1 404 ")
                with open(agent_log, "a") as f:
                    f.write(agent_line("TRACE", TRACKER, "All service states (1):"))
                    f.write("svc - Ti\x1b]0;x\x07tle\x1b[2J\x9b (Network) - good\n")
                expected = ["refused GET /x]0;x[2Jy: unknown path", "service states (agent): Ti]0;xtle[2J Successful"]
                deadline = time.monotonic() + 30
                while True:
                    screen = bytes(demo.screen).decode("utf-8", "replace")
                    frames = screen.split(FRAME)
                    if any(all(e in frame for e in expected) for frame in frames[:-1]) \
                            or time.monotonic() > deadline:
                        break
                    time.sleep(0.2)
            finally:
                demo.close()
        self.assertTrue(any(all(e in frame for e in expected) for frame in frames[:-1]), screen[-3000:])
        self.assertIsNone(CONTROL.search("".join(frames)), screen[-3000:])


class DemoProceduresTest(unittest.TestCase):
    """Each demo procedure measures this machine through the real Pal server."""

    @classmethod
    def setUpClass(cls):
        if not (ARGS.script_run and ARGS.local_rpc_serve):
            raise unittest.SkipTest("script_run and local_rpc_serve are not given")
        cls.tmp = tempfile.TemporaryDirectory()
        cls.demo = DemoProcess(cls.tmp.name)
        token = pathlib.Path(cls.tmp.name) / "rpc-token"
        token.write_text("demo-test-token")
        # The Pal trusts the demo's CA, as the agent does under `make run` (this driver does not run
        # the program's TLS set-up, which reads TARNWICK_EXTRA_CA_FILE; OpenSSL's own store is the CA).
        ca = cls.demo.endpoints["ca_file"]
        env = dict(os.environ, TARNWICK_EXTRA_CA_FILE=ca, SSL_CERT_FILE=ca,
                   TARNWICK_PUBLIC_IP_URL=cls.demo.endpoints["ip_info_url"])
        # No privileged service: a path observation fails at its socket, which nothing serves.
        env["TARNWICK_VORNHELM_SOCKET"] = str(pathlib.Path(cls.tmp.name) / "no-vornhelm.sock")
        cls.pal = subprocess.Popen([ARGS.local_rpc_serve, "--token-file", str(token)], env=env, stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = cls.pal.stdout.readline()
        cls.pal_port = int(line.split()[1])
        cls.scripts = demo_backend

    @classmethod
    def tearDownClass(cls):
        cls.pal.stdin.close()
        cls.pal.wait(20)
        cls.demo.close()
        cls.tmp.cleanup()

    def run_procedure(self, name, arguments=None, host="127.0.0.1", device_config=None):
        procedure = {"script_id": name, "script_version": "1", "service": "demo-" + name, "service_title": name,
                     "service_category": "internal", "target": host, "arguments": arguments,
                     "service_config": {"common": {"service_category": "INTERNAL", "host": host, "path_analysis": None},
                                        "tests_for_service": []}}
        doc = {"script": self.scripts.script_text(name, self.demo.endpoints["url"]), "arguments": arguments,
               "timeout_secs": 60, "procedure": procedure, "context": {"network_key": "demo-lan"},
               "device_config": device_config}
        out = subprocess.run([ARGS.script_run, "--pal", "127.0.0.1:%d" % self.pal_port, "--rpc-token", "demo-test-token"],
                             input=json.dumps(doc), capture_output=True, text=True, timeout=120)
        lines = []
        for line in out.stdout.splitlines():
            try:
                lines.append(json.loads(line))
            except ValueError:
                pass
        entities = [json.loads(l["entity"]["body"]) for l in lines if "entity" in l]
        return entities, lines

    def test_procedures_measure_loopback(self):
        port = self.demo.port
        cases = [
            ("icmp_ping", None, ["sent", "received", "avg"]),
            ("tcp_ping", {"type": "TcpPing", "content": {"port": port}}, ["port", "received", "avg"]),
            ("https_get", {"type": "HttpGet", "content": {"secure": True, "port": port, "path": "/demo/page",
                                                          "validate_status_code": True, "validate_ssl_cert": True}},
             ["code", "connect", "tls", "total"]),
            ("dns_resolve", None, ["answers"]),
            ("connectivity", None, ["received", "avg"]),
            ("device_information", None, ["os"]),
            ("iperf3", {"type": "Iperf3", "content": {"host": "127.0.0.1", "protocol": "TCP", "direction": "UPLOAD",
                                                      "port_start": self.demo.endpoints["iperf3_port"],
                                                      "port_end": self.demo.endpoints["iperf3_port"],
                                                      "target_bandwidth": None, "window_size_kbyte": 256,
                                                      "test_time_seconds": 1, "parallel_streams": 1}}, ["up"]),
        ]
        for name, arguments, figures in cases:
            with self.subTest(name):
                entities, lines = self.run_procedure(name, arguments)
                self.assertEqual(len(entities), 1, lines[-5:])
                result = entities[0]
                self.assertEqual(result["demo_procedure"], name)
                self.assertTrue(result["demo_ok"], result)
                for f in figures:
                    self.assertIn(f, result["demo_figures"])
                if name == "iperf3":
                    # An upload run measures no download: "-", not a speed of 0.
                    self.assertEqual(result["demo_figures"]["down"], "-")
                    self.assertRegex(result["demo_figures"]["up"], r"^[\d.]+ Mbit/s$")
        # The network facts, the public address from the demo's stand-in.
        entities, lines = self.run_procedure("gateway")
        self.assertEqual(entities[0]["demo_figures"]["public_ip"], "127.0.0.1", lines[-5:])
        self.assertNotIn("trace", entities[0]["demo_figures"])
        # The HTTPS measurement reached the demo's own page with its certificate checked.
        pages = [json.loads(l) for l in self.demo.record.read_text().splitlines()]
        self.assertTrue(any(p["path"] == "/demo/page" for p in pages))

    def test_a_failed_trace_is_a_figure_of_the_gateway_result(self):
        # Path observation on, but no service to trace with: the network facts still arrive, the
        # trace's failure beside them, and no path observation is emitted.
        config = self.scripts.configuration(self.demo.endpoints["url"], self.demo.endpoints["iperf3_port"], True)
        entities, lines = self.run_procedure("gateway", device_config=config)
        self.assertEqual(len(entities), 1, lines[-5:])  # the result alone
        self.assertTrue(entities[0]["demo_ok"], entities[0])
        self.assertRegex(entities[0]["demo_figures"]["trace"], r"^failed: \S", entities[0])

    def test_a_failed_measurement_reports_itself(self):
        # A closed port: the result says so instead of the run failing without one.
        entities, lines = self.run_procedure("tcp_ping", {"type": "TcpPing", "content": {"port": 1}})
        self.assertEqual(len(entities), 1, lines[-5:])
        self.assertFalse(entities[0]["demo_ok"])


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("--script-run")
    p.add_argument("--local-rpc-serve")
    p.add_argument("--hold-seconds", type=float, default=8)
    ARGS, rest = p.parse_known_args()
    sys.path.insert(0, str(ROOT / "testing"))
    from memory_figures import without_huge_pages
    without_huge_pages()
    unittest.main(argv=sys.argv[:1] + rest)
