#!/usr/bin/python3
"""A local device gateway for trying the agent on this machine.

It speaks the device API over HTTPS with a CA of its own (made on the first run and kept in the run
folder), registers a device that presents its provisioning credential, verifies every signed request
against the key the device registered (the checks of testing/peers/fake_backend.py), hands out a
configuration whose procedure scripts measure this machine (ICMP and TCP ping, DNS, layered HTTPS
timing of its own endpoint, an iperf3 run against an `iperf3 -s` it starts) and shows what the agent
uploads in a live table. It also answers the public-IP look-up (`/ip-info`) and SNTP on loopback, so
the agent reaches nothing outside the machine. With `--trace-gateway` its configuration turns path
observation on, and the gateway procedure traces the path to the gateway (the launcher gives it only
in the demo's own network, whose gateway is the demo's); the path observations that arrive are
checked for the members the runtime adds and shown in the table.

    demo_backend.py serve --run-dir DIR [--no-table] [--record FILE] [--agent-log FILE] [--trace-gateway]
                          [--note TEXT]...
    demo_backend.py token --run-dir DIR < KEY    # prints a provisioning token made with the Fernet key

`serve` writes DIR/backend/endpoints.json ({"url", "ca_file", "ntp", "ip_info_url", "iperf3_port"})
once it listens, and keeps its port, customer and registered devices in DIR/backend/state.json, so
a second run serves the device stored by the first.

Under `sudo make run` it runs as root, from root's copy of its code, in a run folder of root's (under
/var/lib/qev-zeruz-demo): it works in DIR/backend through a descriptor of that folder, opens every
file it writes without following a link (root_files), and refuses to start where a link stands at
one of its files.
"""
import argparse
import base64
import gzip
import hashlib
import hmac
import http.server
import io
import json
import os
import pathlib
import re
import secrets
import signal
import socket
import socketserver
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse
import uuid
import zlib

HERE = pathlib.Path(__file__).resolve().parent
# Started isolated (python3 -I), it finds its neighbours and the test peers only where it puts them.
sys.path[:0] = [str(HERE), str(HERE.parent.parent / "testing" / "peers")]
import fake_backend  # noqa: E402  (signature and digest checks)
import peers  # noqa: E402  (the SNTP stand-in)
from cryptography.hazmat.primitives import serialization  # noqa: E402
from demo_ca import ensure_ca  # noqa: E402
from demo_table import UploadTable, printable  # noqa: E402
import root_files  # noqa: E402

PROCEDURES = HERE / "procedures"
BUILT_IN = ["gateway", "dns_resolve", "connectivity", "ap_scan", "wifi_stats", "device_information",
            "device_gateway_connectivity"]
TESTS = ["icmp_ping", "tcp_ping", "https_get", "http_get", "iperf3"]
DEVICE_PATH = re.compile(r"^/device/([0-9A-Fa-f-]{36})(/.*)$")
# The device API's routes that need the device's signature: (method, the path after /device/UID).
DEVICE_ROUTES = {("PUT", "/status"), ("GET", "/config"), ("GET", "/procedures/"), ("POST", "/ssids"),
                 ("POST", "/path-observation-result"), ("POST", "/test-result"), ("POST", "/event"),
                 ("POST", "/issue")}
UPLOAD_URL_ROUTE = "/actions/generate-direct-upload-url"
CUSTOMER_NAME = "Demo Company"
# The most an upload at an address the backend issued may hold, as sent and gzip-expanded: a
# debug-log archive or a capture fits many times over.
MAX_UPLOAD_BYTES = 64 * 1024 * 1024
# The most the body of any other request may hold, as sent and gzip-expanded: the agent's largest,
# a batch of results, is a few KiB. A body past its route's limit is refused before it is all in
# memory.
MAX_BODY_BYTES = 1024 * 1024
# The most a request's line and headers may hold together; a longer head is refused (431) as soon
# as it passes this, before any of it is parsed.
MAX_HEAD_BYTES = 64 * 1024
# The most gzip members a body may hold: the agent sends one. Each member costs its own decoder, so
# a body of many tiny members would cost far more than its size.
MAX_GZIP_MEMBERS = 4
# How much of a gzip body its decoder is given at a time: what follows a member's end is copied
# once per member (the decoder's unused_data), so this, not the rest of the body, is that copy.
GZIP_PIECE_BYTES = 64 * 1024
# Connections served at once; the next is accepted only once one of them ends, and waits in the
# listen backlog until then.
MAX_CONNECTIONS = 32
# How long a connection may keep the backend waiting for its next bytes, in the TLS handshake or
# in a request, before it is closed (and how long a write may wait).
READ_SECONDS = 10
# After a reply that leaves a body unread, what the client still sends is read and dropped for at
# most this long and this much before the close: closing at once would answer it with a reset,
# which can cost the client the reply.
LINGER_SECONDS = 1
LINGER_BYTES = 1024 * 1024
# How long an upload address the backend hands out stays good.
UPLOAD_ADDRESS_SECONDS = 15 * 60
# An upload's name: a plain file name, not a hidden one (so neither "." nor "..").
UPLOAD_NAME = re.compile(r"^[\w-][\w.-]*$")
PATH_FLAG = "workstation_zeruz_dangerous_internal_only_windows_path_observation_testing"
# What the runtime adds to every path observation a script emits.
PATH_OBSERVATION_MEMBERS = {"customer_uid", "global_config_metadata", "interface_name", "interface_type", "network_uid",
                            "operator", "operator_network_key", "sensor_uid", "service_uid", "target_host",
                            "test_cycle_uid", "timestamp"}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def open_backend_folder(run_dir):
    """A descriptor of RUN_DIR/backend, made where missing; neither folder is entered through a link."""
    run = root_files.open_dir(run_dir)
    try:
        root_files.make_dir("backend", 0o755, dir_fd=run)
        return root_files.open_dir("backend", dir_fd=run)
    finally:
        os.close(run)


class State:
    """What survives a restart: the port (stored devices know the backend by its address), the
    customer and registration credential the tokens carry, and the registered devices' keys. Kept
    in the folder `fd` (a descriptor of `directory`)."""

    def __init__(self, directory, fd):
        self.dir = pathlib.Path(directory)
        self.fd = fd
        self.lock = threading.Lock()
        text = root_files.read_file("state.json", dir_fd=fd)
        if text is not None:
            self.data = json.loads(text)
        else:
            self.data = {"port": free_port(), "customer_uid": str(uuid.uuid4()),
                         "credential": secrets.token_hex(16), "devices": {}}
            self.save()

    def save(self):
        root_files.write_file("state.json", json.dumps(self.data, indent=1).encode(), 0o600, dir_fd=self.fd,
                              replace=True)

    def register(self, uid, pem):
        with self.lock:
            self.data["devices"][uid] = pem
            self.save()

    def url(self):
        return "https://127.0.0.1:%d" % self.data["port"]


class BodyTooLarge(ValueError):
    pass


class Refusal(Exception):
    """A request refused with `status`, saying `why`."""

    def __init__(self, status, why):
        super().__init__(why)
        self.status, self.why = status, why


def gunzip(data, limit):
    """The gzip members of `data`, expanded; BodyTooLarge once they expand past `limit`, OSError when
    `data` is not gzip or holds more than MAX_GZIP_MEMBERS members. Expanded piece by piece, so a
    small body that expands without end costs no more than `limit`, and the body is not copied
    whole at a member's end: only what follows it in its piece of GZIP_PIECE_BYTES."""
    out = bytearray()
    view, at, members = memoryview(data), 0, 0
    while at < len(view):
        members += 1
        if members > MAX_GZIP_MEMBERS:
            raise OSError("has more than %d gzip members" % MAX_GZIP_MEMBERS)
        d = zlib.decompressobj(16 + zlib.MAX_WBITS)
        try:
            while not d.eof and at < len(view):
                piece = view[at:at + GZIP_PIECE_BYTES]
                at += len(piece)
                # At most one byte past the limit: the input it leaves unread (unconsumed_tail) is
                # never needed, as the body is then refused.
                out += d.decompress(piece, limit + 1 - len(out))
                if len(out) > limit:
                    raise BodyTooLarge("expands past %d bytes" % limit)
        except zlib.error as e:
            raise OSError("is not gzip: %s" % e) from None
        if not d.eof:
            raise OSError("is not gzip: the stream ends early")
        # What followed the member's end in its last piece starts the next member.
        at -= len(d.unused_data)
    return bytes(out)


class UploadAddresses:
    """The upload addresses this backend hands out, as a store presigns them: the query carries the
    expiry and an HMAC over the device, the name and the expiry, keyed by a secret that lives only
    in this process. An address is good for its own device and name until it expires; those handed
    out before a restart are not."""

    def __init__(self, seconds=UPLOAD_ADDRESS_SECONDS):
        self.key = secrets.token_bytes(32)
        self.seconds = seconds

    def _signature(self, device, name, expires):
        return hmac.new(self.key, ("%s\n%s\n%d" % (device, name, expires)).encode(), hashlib.sha256).hexdigest()

    def issue(self, base_url, device, name, now=None):
        expires = int(time.time() if now is None else now) + self.seconds
        return "%s/store/%s/%s?X-Expires=%d&X-Signature=%s" % (base_url, device, name, expires,
                                                               self._signature(device, name, expires))

    def refusal(self, device, name, query, now=None):
        """Why an upload of `name` for `device` with these query keys is refused; None for an address
        this backend issued that has not expired."""
        expires, signature = query.get("X-Expires", ""), query.get("X-Signature", "")
        if not re.fullmatch(r"[0-9]{1,12}", expires) or not signature:
            return "not an issued upload address"
        if not hmac.compare_digest(self._signature(device, name, int(expires)).encode(), signature.encode()):
            return "signature not issued for this address"
        if (time.time() if now is None else now) > int(expires):
            return "upload address expired"
        return None


def configuration(url, iperf3_port, trace_gateway=False):
    port = int(url.rsplit(":", 1)[1])
    host = "127.0.0.1"

    def test(service, title, kind, **extra):
        t = {"service": service, "service_category": "internal", "service_test_title": title, "target": host,
             "host": host, "type": kind}
        t.update(extra)
        return t
    tests = [
        test("demo-loopback-ping", "Loopback ping", "ping"),
        test("demo-backend-port", "Backend port", "port_open", port=port),
        test("demo-backend-https", "Backend HTTPS", "http_get", protocol="HTTPS", port=port, path="/demo/page",
             error_on_status_code=True, validate_ssl_certificate=True),
        test("demo-iperf3", "Loopback throughput", "iperf3", protocol="TCP", direction="UPLOAD",
             port_start=iperf3_port, port_end=iperf3_port, parallel_streams=1, window_size_kbyte=256,
             test_time_seconds=2),
    ]
    return {
        "global": {
            "procedures": [{"name": n, "version": script_version(n)} for n in BUILT_IN + TESTS],
            "features": {"workstation_zeruz_iperf3": True, "workstation_zeruz_periodic_log_upload_interval": None,
                         PATH_FLAG: trace_gateway},
            "restrictions": [], "config_metadata": "demo", "test_unmanaged_networks": True,
        },
        # The same tests on any wired network and, through the unmanaged entry, on any Wi-Fi network.
        "ethernet": {"demo-lan": {"alias": "Demo LAN", "ethernet": {"alias": "Wired", "external_connectivity": False,
                                                                     "security": "open"}, "tests": tests}},
        "wifi": {"demo-wifi": {"ssid": {"name": "Any Wi-Fi", "is_unmanaged_network": True}, "tests": tests,
                               "anonymise_ssid": False, "prevent_wifi_environment_scanning": False,
                               "prevent_packet_capture": False}},
    }


def script_text(name, url):
    body = (PROCEDURES / (name + ".js")).read_text().replace("__DEMO_URL__", url)
    return (PROCEDURES / "prelude.js").read_text() + "\n" + body


def script_version(name):
    # A changed script gets a new version, so an agent's cached copy is replaced.
    return hashlib.sha256(script_text(name, "").encode()).hexdigest()[:12]


class Demo(fake_backend.Backend):
    def __init__(self, state, record, table, iperf3_port, trace_gateway=False):
        """`record`: a file opened for appending, or None."""
        self.state = state
        self.record_file = record
        self.table = table
        self.iperf3_port = iperf3_port
        self.lock = threading.Lock()
        self.keys = {uid: serialization.load_pem_public_key(pem.encode())
                     for uid, pem in state.data["devices"].items()}
        self.config = configuration(state.url(), iperf3_port, trace_gateway)
        self.config_text = json.dumps(self.config, separators=(",", ":"))
        self.config_hash = hashlib.sha256(self.config_text.encode()).hexdigest()[:16]
        self.addresses = UploadAddresses()

    def key_for(self, path):
        m = DEVICE_PATH.match(path)
        return self.keys.get(m.group(1)) if m else None

    def verify_any(self, method, path, headers):
        """For the one signed route without the device in its path: any registered device's key."""
        verdict = "invalid: no device registered"
        for uid, key in list(self.keys.items()):
            verdict = self.verify_signature(method, path, headers, key)
            if verdict == "valid":
                return verdict, uid
        return verdict, None

    def record(self, entry):
        if not self.record_file:
            return
        with self.lock:
            self.record_file.write((json.dumps(entry, sort_keys=True) + "\n").encode())
            self.record_file.flush()

    def store_upload(self, name, body):
        """Writes an upload to backend/uploads/NAME; root_files.Refused where a link stands there."""
        root_files.make_dir("uploads", 0o755, dir_fd=self.state.fd)
        uploads = root_files.open_dir("uploads", dir_fd=self.state.fd)
        try:
            root_files.write_file(name, body, 0o644, dir_fd=uploads)
        finally:
            os.close(uploads)


def make_handler(demo):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *args):
            pass

        def send(self, status, body=b"", headers=None, kind="application/json"):
            if isinstance(body, (dict, list)):
                body = json.dumps(body, separators=(",", ":")).encode()
            elif isinstance(body, str):
                body = body.encode()
            self.send_response(status)
            for k, v in (headers or {}).items():
                self.send_header(k, v)
            if body:
                self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if self.command != "HEAD" and status not in (204, 304):
                self.wfile.write(body)

        # Set by a head that asks "Expect: 100-continue".
        expect_continue = False

        def handle_expect_100(self):
            # The go-ahead is given only once the head is accepted (serve_request), so a client that
            # waits for it sends no body to be refused.
            self.expect_continue = True
            return True

        def parse_request(self):
            # The head is read whole within MAX_HEAD_BYTES first; only a head within it is parsed,
            # from memory. (The parser alone would take 100 header lines of 64 KiB each.)
            head = self.read_head()
            if head is None:
                self.command, self.requestline, self.request_version = "", "", self.protocol_version
                demo.table.note("refused a request: its head passes %d bytes" % MAX_HEAD_BYTES)
                demo.table.count("refused")
                self.send(431, "request head past %d bytes" % MAX_HEAD_BYTES, {"Connection": "close"},
                          kind="text/plain")
                self.linger()
                return False
            rfile, self.rfile = self.rfile, io.BytesIO(head)
            try:
                return super().parse_request()
            finally:
                self.rfile = rfile

        def read_head(self):
            """The header lines after the request line, up to the empty line that ends them (or
            the client's end), as sent; None once the request line and they pass MAX_HEAD_BYTES."""
            left, lines = MAX_HEAD_BYTES - len(self.raw_requestline), []
            while True:
                line = self.rfile.readline(left + 1)
                left -= len(line)
                if left < 0:
                    return None
                lines.append(line)
                if line in (b"\r\n", b"\n", b""):
                    return b"".join(lines)

        def handle_any(self):
            url = urllib.parse.urlsplit(self.path)
            path, query = url.path, dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
            entry = {"method": self.command, "path": path, "query": url.query, "time": time.time(),
                     "headers": [[k, v] for k, v in self.headers.items()], "body": ""}
            try:
                self.serve_request(path, query, entry)
            finally:
                demo.record(entry)

        def serve_request(self, path, query, entry):
            """Decides from the head alone whether the request is served and how much body its route
            takes; only then reads the body, within that limit."""
            expect_continue, self.expect_continue = self.expect_continue, False
            # Whether a body the backend has not read may follow the head.
            self.unread = (self.headers.get("Transfer-Encoding") is not None
                           or (self.headers.get("Content-Length") or "0").strip() != "0")
            try:
                length = self.declared_length()
                limit, answer = self.admit(path, query, entry)
                if length is not None and length > limit:
                    raise Refusal(413, self.length_refusal(limit))
                if expect_continue:
                    self.send_response_only(100)
                    self.end_headers()
                if length is None:
                    raw = self.read_chunks(limit)
                else:
                    raw = self.rfile.read(length) if length else b""
                self.unread = False
                body = self.decoded(raw, limit)
            except Refusal as r:
                self.refuse(r.status, path, r.why, close=self.unread)
                if self.unread:
                    self.linger()
                return
            except OSError:  # the client stalled or left mid-body: nothing to answer
                self.close_connection = True
                return
            entry["body"] = body.decode("utf-8", "replace")
            answer(body)

        def declared_length(self):
            """The body's length as the head gives it; None for a chunked body."""
            coding = self.headers.get("Transfer-Encoding")
            if coding is not None:
                if coding.strip().lower() != "chunked" or "Content-Length" in self.headers:
                    raise Refusal(400, "transfer coding %r not read" % coding)
                return None
            try:
                length = int(self.headers.get("Content-Length") or 0)
            except ValueError:
                length = -1
            if not 0 <= length <= MAX_UPLOAD_BYTES:
                raise Refusal(413, self.length_refusal(MAX_UPLOAD_BYTES))
            return length

        def length_refusal(self, limit):
            return "body length %r is not one of 0 to %d bytes" % (self.headers.get("Content-Length"), limit)

        def read_chunks(self, limit):
            """A chunked body, refused once its chunks pass `limit` bytes; its trailer is dropped."""
            body = bytearray()
            malformed = Refusal(400, "body is not chunked as its head says")
            while True:
                line = self.rfile.readline(1026)
                size = line.split(b";", 1)[0].strip()
                if not line.endswith(b"\n") or not re.fullmatch(rb"[0-9A-Fa-f]{1,8}", size):
                    raise malformed
                size = int(size, 16)
                if not size:
                    break
                if len(body) + size > limit:
                    raise Refusal(413, "body is chunked past %d bytes" % limit)
                body += self.rfile.read(size)
                if self.rfile.read(2) != b"\r\n":
                    raise malformed
            for _ in range(100):
                line = self.rfile.readline(65537)
                if line in (b"\r\n", b"\n"):
                    return bytes(body)
                if not line.endswith(b"\n"):
                    break
            raise malformed

        def decoded(self, raw, limit):
            if (self.headers.get("Content-Encoding") or "").lower() != "gzip":
                return raw
            try:
                return gunzip(raw, limit)
            except BodyTooLarge as e:
                raise Refusal(413, "body %s" % e) from None
            except OSError as e:
                raise Refusal(400, "body %s" % e) from None

        def linger(self):
            """Closes a connection whose body was left unread, after dropping what the client still
            sends for a moment (LINGER_SECONDS, LINGER_BYTES)."""
            self.close_connection = True
            conn = self.connection
            try:
                conn.shutdown(socket.SHUT_WR)
                deadline, left = time.monotonic() + LINGER_SECONDS, LINGER_BYTES
                while left > 0 and deadline > time.monotonic():
                    conn.settimeout(deadline - time.monotonic())
                    data = conn.recv(min(left, 65536))
                    if not data:
                        break
                    left -= len(data)
            except OSError:
                pass

        def refuse(self, status, path, why, close=False):
            demo.table.note("refused %s %s: %s" % (self.command, path, why))
            demo.table.count("refused")
            self.send(status, why, {"Connection": "close"} if close else None, kind="text/plain")
            return status

        def admit(self, path, query, entry):
            """What the head alone decides: the route, an upload's address, a device's signature.
            Returns the most the route's body may hold and what answers the request given its body;
            raises Refusal for a request refused."""
            m = self.command
            if path == "/ip-info" and m == "GET":
                return MAX_BODY_BYTES, lambda body: self.send(200, {"ip": "127.0.0.1", "org": "AS0 Loopback demo",
                                                                    "city": None})
            if path == "/demo/page" and m == "GET":
                return MAX_BODY_BYTES, lambda body: self.send(
                    200, "<html><body>Tarnwick demo backend</body></html>" * 20, kind="text/html")
            if path == "/sensor/actions/provision" and m == "POST":
                return MAX_BODY_BYTES, lambda body: self.provision(body, entry)
            if path.startswith("/store/") and m == "PUT":
                parts = path.split("/")
                if len(parts) != 4 or parts[2] not in demo.keys or not UPLOAD_NAME.match(parts[3]):
                    raise Refusal(404, "not an upload address")
                why = demo.addresses.refusal(parts[2], parts[3], query)
                if why:
                    raise Refusal(403, why)
                return MAX_UPLOAD_BYTES, lambda body: self.store(path, parts[3], body)
            if path == "/configure-device" and m == "POST":
                verdict, uid = demo.verify_any(m, path, self.headers)
                entry["signature"] = verdict
                if not uid:
                    raise Refusal(401, "signature " + verdict)
                return MAX_BODY_BYTES, lambda body: self.configure_device(uid, path, body, entry)
            dm = DEVICE_PATH.match(path)
            if not dm:
                raise Refusal(404, "unknown path")
            uid, rest = dm.group(1), dm.group(2)
            # The agent checks that it reaches the gateway before it registers.
            if rest == "/connectivity" and m == "GET":
                return MAX_BODY_BYTES, lambda body: self.send(200, "Success", kind="text/plain")
            if uid not in demo.keys:
                raise Refusal(404, "unknown device")
            entry["signature"] = demo.verify_signature(m, path, self.headers)
            if entry["signature"] != "valid":
                raise Refusal(401, "signature %s, digest %s" % (entry["signature"], entry.get("digest")))
            if (m, rest) not in DEVICE_ROUTES and not (m == "POST" and rest.endswith(UPLOAD_URL_ROUTE)):
                raise Refusal(404, "unknown path")
            return MAX_BODY_BYTES, lambda body: self.device_route(uid, rest, path, query, body, entry)

        def configure_device(self, uid, path, body, entry):
            entry["digest"] = demo.verify_digest(self.headers, body)
            if entry["digest"] != "valid":
                return self.refuse(401, path, "digest " + entry["digest"])
            demo.table.note("device %s: %s" % (uid, body.decode("utf-8", "replace")[:120]))
            return self.send(201)

        def device_route(self, uid, rest, path, query, body, entry):
            """A signed device route, its signature checked; with a body, its digest is checked here."""
            if body:
                entry["digest"] = demo.verify_digest(self.headers, body)
                if entry["digest"] != "valid":
                    return self.refuse(401, path, "signature %s, digest %s" % (entry["signature"], entry["digest"]))
            demo.table.device_seen(uid)
            if rest == "/status":
                demo.table.device_status(uid, json.loads(body).get("status_code", "?"))
                return self.send(200)
            if rest == "/config":
                if self.headers.get("X-Config-Hash") == demo.config_hash:
                    return self.send(304)
                demo.table.note("configuration sent to %s" % uid)
                return self.send(200, demo.config_text, {"X-Config-Hash": demo.config_hash})
            if rest == "/procedures/":
                name = query.get("name", "")
                if name not in BUILT_IN + TESTS:
                    return self.refuse(404, path, "no procedure " + name)
                return self.send(200, gzip.compress(script_text(name, demo.state.url()).encode()),
                                 kind="application/octet-stream")
            if rest.endswith(UPLOAD_URL_ROUTE):
                name = "%s-%d.zip" % (rest.split("/")[1], time.time_ns())
                return self.send(200, {"uid": str(uuid.uuid4()),
                                       "url": demo.addresses.issue(demo.state.url(), uid, name)})
            if rest == "/ssids":
                return self.send(201, {"ssid": json.loads(body).get("ssid"), "uid": None, "hidden": False})
            if rest == "/path-observation-result":
                return self.path_observations(uid, body, entry)
            try:
                entities = json.loads(body)
            except ValueError:
                return self.refuse(400, path, "body is not JSON")
            entities = entities if isinstance(entities, list) else [entities]
            demo.table.count(rest[1:], len(entities))
            if rest == "/test-result":
                demo.table.results(entities)
            return self.send(200, {})

        def path_observations(self, uid, body, entry):
            """The runtime's form: a one-element array holding the script's object with the members
            the runtime adds, naming this device as the sensor."""
            path = "/device/%s/path-observation-result" % uid
            try:
                entities = json.loads(body)
            except ValueError:
                return self.refuse(400, path, "body is not JSON")
            if not isinstance(entities, list) or len(entities) != 1 or not isinstance(entities[0], dict):
                return self.refuse(400, path, "not an array of one path observation")
            missing = sorted(PATH_OBSERVATION_MEMBERS - entities[0].keys())
            if missing:
                return self.refuse(400, path, "path observation without " + ", ".join(missing))
            if entities[0]["sensor_uid"] != uid:
                return self.refuse(400, path, "path observation of another sensor")
            entry["path_observation"] = "accepted"
            demo.table.count("path-observation-result")
            demo.table.path_observation(entities[0])
            return self.send(200, {}) or 200

        def provision(self, body, entry):
            try:
                doc = json.loads(body)
                uid, pem = doc["uid"], doc["authentication_public_key"]
                key = serialization.load_pem_public_key(pem.encode())
            except (ValueError, KeyError, TypeError, AttributeError) as e:
                return self.refuse(400, "/sensor/actions/provision", "unreadable registration: %s" % e)
            if (doc.get("provision_token") != demo.state.data["credential"]
                    or doc.get("customer_uid") != demo.state.data["customer_uid"]):
                return self.refuse(403, "/sensor/actions/provision", "registration credential not accepted")
            demo.state.register(uid, pem)
            demo.keys[uid] = key
            entry["learned_key"] = "learned"
            demo.table.note("registered device %s (%s)" % (uid, doc.get("sensor_serial", "")))
            return self.send(200, {"uid": uid, "customer_uid": demo.state.data["customer_uid"],
                                   "customer_name": CUSTOMER_NAME}) or 200

        def store(self, path, name, body):
            try:
                demo.store_upload(name, body)
            except root_files.Refused as e:
                return self.refuse(409, path, "not stored: %s" % e)
            demo.table.count("log archives")
            return self.send(200)

        do_GET = do_POST = do_PUT = do_DELETE = handle_any

    return Handler


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    """HTTPS, each connection on a thread of its own from the TLS handshake on, at most
    MAX_CONNECTIONS at once, each waited for at most READ_SECONDS at a time."""
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = MAX_CONNECTIONS

    def __init__(self, address, handler, context):
        self.context = context
        self.slots = threading.BoundedSemaphore(MAX_CONNECTIONS)
        self.stopping = threading.Event()
        super().__init__(address, handler)

    def get_request(self):
        # A connection is accepted only into a free slot; until then it waits in the listen backlog.
        while not self.slots.acquire(timeout=0.5):
            if self.stopping.is_set():
                raise OSError("stopping")
        try:
            return super().get_request()
        except BaseException:
            self.slots.release()
            raise

    def shutdown(self):
        self.stopping.set()
        super().shutdown()

    def finish_request(self, request, client_address):
        request.settimeout(READ_SECONDS)
        try:
            conn = self.context.wrap_socket(request, server_side=True)
        except OSError:  # a handshake that failed or stalled: no one to answer
            return
        with conn:
            self.RequestHandlerClass(conn, client_address, self)

    def shutdown_request(self, request):
        # Every accepted connection ends here, served or not.
        try:
            super().shutdown_request(request)
        finally:
            self.slots.release()


def run_folder(args):
    # Its own name is not resolved: open_backend_folder refuses a link standing there.
    return pathlib.Path(os.path.abspath(args.run_dir))


def serve(args):
    backend_dir = run_folder(args) / "backend"
    folder = open_backend_folder(run_folder(args))
    state = State(backend_dir, folder)
    ca, cert, key = ensure_ca(backend_dir / "ca", dir_fd=folder)
    try:
        os.unlink("endpoints.json", dir_fd=folder)
    except FileNotFoundError:
        pass
    record = root_files.open_for_append(args.record) if args.record else None

    iperf3_port = free_port()
    iperf3 = subprocess.Popen(["iperf3", "-s", "-B", "127.0.0.1", "-p", str(iperf3_port)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ntp = peers.NtpPeer()
    table = UploadTable(live=not args.no_table and sys.stdout.isatty(), head=args.note)
    demo = Demo(state, record, table, iperf3_port, args.trace_gateway)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(str(cert), str(key))
    ctx.set_alpn_protocols(["http/1.1"])
    try:
        server = Server(("127.0.0.1", state.data["port"]), make_handler(demo), ctx)
    except OSError as e:
        iperf3.terminate()
        sys.exit("demo backend: cannot listen on 127.0.0.1:%d, the address stored devices know (%s)" % (
            state.data["port"], e))
    endpoints = {"url": state.url(), "ca_file": str(ca), "ntp": "127.0.0.1:%d" % ntp.port,
                 "ip_info_url": state.url() + "/ip-info", "iperf3_port": iperf3_port}
    root_files.write_file("endpoints.json", json.dumps(endpoints).encode(), 0o644, dir_fd=folder, replace=True)

    stop = threading.Event()
    if args.agent_log:
        threading.Thread(target=follow, args=(pathlib.Path(args.agent_log), table, stop), daemon=True).start()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    threading.Thread(target=server.serve_forever, daemon=True).start()
    title = "Tarnwick demo backend at %s (iperf3 on port %d); Ctrl-C stops" % (state.url(), iperf3_port)
    if not table.live:
        print("\n".join(printable(line) for line in [title, *table.head, table.header()]), flush=True)
    while not stop.wait(1.0):
        if table.live:
            sys.stdout.write("\x1b[H\x1b[2J" + table.render(title) + "\n")
            sys.stdout.flush()
    server.shutdown()
    iperf3.terminate()
    iperf3.wait(10)
    ntp.close()
    return 0


def follow(path, table, stop):
    """Hands every new line of `path` to the table, from its end at start."""
    offset = path.stat().st_size if path.exists() else 0
    while not stop.wait(1.0):
        try:
            size = path.stat().st_size
        except OSError:
            continue
        if size < offset:
            offset = 0
        if size == offset:
            continue
        with open(path, "rb") as f:
            f.seek(offset)
            data = f.read(size - offset)
        end = data.rfind(b"\n") + 1
        offset += end
        for line in data[:end].decode("utf-8", "replace").splitlines():
            table.agent_log_line(line)


def token(args):
    from cryptography.fernet import Fernet
    state = State(run_folder(args) / "backend", open_backend_folder(run_folder(args)))
    payload = {"customer_uid": state.data["customer_uid"], "provision_token": state.data["credential"],
               "sensor_gateway_url": state.url(), "dashgroup_uid": "demo-dash", "hierarchy_node_uid": "demo-node"}
    key = sys.stdin.readline().strip()
    print(Fernet(key.encode()).encrypt(json.dumps(payload).encode()).decode())
    return 0


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="command", required=True)
    s = sub.add_parser("serve")
    s.add_argument("--run-dir", required=True)
    s.add_argument("--no-table", action="store_true", help="one line per result instead of the live table")
    s.add_argument("--record", help="append every request as one JSON line to this file")
    s.add_argument("--agent-log", help="the desktop program's output, followed for the service states it shows")
    s.add_argument("--trace-gateway", action="store_true",
                   help="turn path observation on: the gateway procedure traces the path to the gateway "
                        "(for a network whose gateway is the demo's own)")
    s.add_argument("--note", action="append", default=[], help="a line shown under the table's title")
    t = sub.add_parser("token", help="reads the Fernet key the agent was built with from standard input")
    t.add_argument("--run-dir", required=True)
    args = p.parse_args()
    try:
        return serve(args) if args.command == "serve" else token(args)
    except root_files.Refused as e:
        sys.exit("demo backend: in %s: %s" % (run_folder(args), e))


if __name__ == "__main__":
    sys.exit(main())
