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
CUSTOMER_NAME = "Demo Company"
# The most a request body may hold, gzip-expanded: a debug-log archive or a capture fits many times
# over, and a body that expands past it is refused before it is all in memory.
MAX_BODY_BYTES = 64 * 1024 * 1024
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


def gunzip(data, limit=MAX_BODY_BYTES):
    """The gzip members of `data`, expanded; BodyTooLarge once they expand past `limit`, OSError when
    `data` is not gzip. Expanded piece by piece, so a small body that expands without end costs no
    more than `limit`."""
    out = bytearray()
    while data:
        d = zlib.decompressobj(16 + zlib.MAX_WBITS)
        try:
            out += d.decompress(data, limit + 1 - len(out))
            while d.unconsumed_tail and len(out) <= limit:
                out += d.decompress(d.unconsumed_tail, limit + 1 - len(out))
        except zlib.error as e:
            raise OSError("not gzip: %s" % e) from None
        if len(out) > limit:
            raise BodyTooLarge("expands past %d bytes" % limit)
        if not d.eof:
            raise OSError("not gzip: the stream ends early")
        data = d.unused_data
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

        def handle_any(self):
            url = urllib.parse.urlsplit(self.path)
            path, query = url.path, dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
            try:
                length = int(self.headers.get("Content-Length") or 0)
            except ValueError:
                length = -1
            if not 0 <= length <= MAX_BODY_BYTES:
                # The body is left unread: the connection cannot carry another request.
                self.close_connection = True
                return self.refuse(413, path, "body length %r is not one of 0 to %d bytes" % (
                    self.headers.get("Content-Length"), MAX_BODY_BYTES))
            raw = self.rfile.read(length) if length else b""
            body = raw
            if (self.headers.get("Content-Encoding") or "").lower() == "gzip":
                try:
                    body = gunzip(raw)
                except BodyTooLarge as e:
                    return self.refuse(413, path, "body %s" % e)
                except OSError:
                    return self.refuse(400, path, "body is not gzip")
            entry = {"method": self.command, "path": path, "query": url.query, "time": time.time(),
                     "headers": [[k, v] for k, v in self.headers.items()], "body": body.decode("utf-8", "replace")}
            try:
                status = self.route(path, query, body, entry)
            finally:
                demo.record(entry)
            entry["status"] = status

        def refuse(self, status, path, why):
            demo.table.note("refused %s %s: %s" % (self.command, path, why))
            demo.table.count("refused")
            self.send(status, why, kind="text/plain")
            return status

        def signed(self, path, body, entry):
            """Whether the request carries a valid signature and, with a body, a matching digest."""
            verdict = demo.verify_signature(self.command, path, self.headers)
            entry["signature"] = verdict
            if verdict != "valid":
                return False
            if body:
                entry["digest"] = demo.verify_digest(self.headers, body)
                return entry["digest"] == "valid"
            return True

        def route(self, path, query, body, entry):
            m = cmd = self.command
            if path == "/ip-info" and m == "GET":
                return self.send(200, {"ip": "127.0.0.1", "org": "AS0 Loopback demo", "city": None}) or 200
            if path == "/demo/page" and m == "GET":
                return self.send(200, "<html><body>Tarnwick demo backend</body></html>" * 20, kind="text/html") or 200
            if path == "/sensor/actions/provision" and m == "POST":
                return self.provision(body, entry)
            if path.startswith("/store/") and m == "PUT":
                return self.store(path, query, body)
            if path == "/configure-device" and m == "POST":
                verdict, uid = demo.verify_any(cmd, path, self.headers)
                entry["signature"] = verdict
                if not uid:
                    return self.refuse(401, path, "signature " + verdict)
                entry["digest"] = demo.verify_digest(self.headers, body)
                if entry["digest"] != "valid":
                    return self.refuse(401, path, "digest " + entry["digest"])
                demo.table.note("device %s: %s" % (uid, body.decode("utf-8", "replace")[:120]))
                return self.send(201) or 201
            dm = DEVICE_PATH.match(path)
            if not dm:
                return self.refuse(404, path, "unknown path")
            uid, rest = dm.group(1), dm.group(2)
            # The agent checks that it reaches the gateway before it registers.
            if rest == "/connectivity" and m == "GET":
                return self.send(200, "Success", kind="text/plain") or 200
            if uid not in demo.keys:
                return self.refuse(404, path, "unknown device")
            if not self.signed(path, body, entry):
                return self.refuse(401, path, "signature %s, digest %s" % (entry.get("signature"), entry.get("digest")))
            demo.table.device_seen(uid)
            if rest == "/status" and m == "PUT":
                demo.table.device_status(uid, json.loads(body).get("status_code", "?"))
                return self.send(200) or 200
            if rest == "/config" and m == "GET":
                if self.headers.get("X-Config-Hash") == demo.config_hash:
                    return self.send(304) or 304
                demo.table.note("configuration sent to %s" % uid)
                return self.send(200, demo.config_text, {"X-Config-Hash": demo.config_hash}) or 200
            if rest == "/procedures/" and m == "GET":
                name = query.get("name", "")
                if name not in BUILT_IN + TESTS:
                    return self.refuse(404, path, "no procedure " + name)
                return self.send(200, gzip.compress(script_text(name, demo.state.url()).encode()),
                                 kind="application/octet-stream") or 200
            if rest.endswith("/actions/generate-direct-upload-url") and m == "POST":
                name = "%s-%d.zip" % (rest.split("/")[1], time.time_ns())
                return self.send(200, {"uid": str(uuid.uuid4()),
                                       "url": demo.addresses.issue(demo.state.url(), uid, name)}) or 200
            if rest == "/ssids" and m == "POST":
                return self.send(201, {"ssid": json.loads(body).get("ssid"), "uid": None, "hidden": False}) or 201
            if m == "POST" and rest == "/path-observation-result":
                return self.path_observations(uid, body, entry)
            if m == "POST" and rest in ("/test-result", "/event", "/issue"):
                try:
                    entities = json.loads(body)
                except ValueError:
                    return self.refuse(400, path, "body is not JSON")
                entities = entities if isinstance(entities, list) else [entities]
                demo.table.count(rest[1:], len(entities))
                if rest == "/test-result":
                    demo.table.results(entities)
                return self.send(200, {}) or 200
            return self.refuse(404, path, "unknown path")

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

        def store(self, path, query, body):
            parts = path.split("/")
            if len(parts) != 4 or parts[2] not in demo.keys or not UPLOAD_NAME.match(parts[3]):
                return self.refuse(404, path, "not an upload address")
            why = demo.addresses.refusal(parts[2], parts[3], query)
            if why:
                return self.refuse(403, path, why)
            try:
                demo.store_upload(parts[3], body)
            except root_files.Refused as e:
                return self.refuse(409, path, "not stored: %s" % e)
            demo.table.count("log archives")
            return self.send(200) or 200

        do_GET = do_POST = do_PUT = do_DELETE = handle_any

    return Handler


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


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
    try:
        server = Server(("127.0.0.1", state.data["port"]), make_handler(demo))
    except OSError as e:
        iperf3.terminate()
        sys.exit("demo backend: cannot listen on 127.0.0.1:%d, the address stored devices know (%s)" % (
            state.data["port"], e))
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(str(cert), str(key))
    ctx.set_alpn_protocols(["http/1.1"])
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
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
