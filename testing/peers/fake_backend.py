#!/usr/bin/python3
"""A fake device gateway on loopback HTTPS, for the backend client's tests.

It checks what the real backend would: every signed request's "Signature" is verified with
python3-cryptography against the device's public key over the signature base rebuilt from the
method, the request's own path and the "Signature-Input" parameters; "content-digest" is checked
over the decoded (gunzipped when Content-Encoding is gzip) body; unsigned routes must carry no
signature; unknown paths are refused with 404. Every request is recorded whole (method, path,
query, headers, body) as one JSON line in the record file, with the verdicts.

Replies come from a script file, read again on every request so a test can change it between
requests:
  {"routes": [{"method": "GET", "path": "/device/<uid>/config", "signed": true,
               "replies": [{"status": 200, "headers": {"X-Config-Hash": "h1"}, "body": "..."},
                           {"status": 304}]}]}
Each route answers its replies in order and repeats the last; routes count their requests by
method and path, or by the route's "counter" name when it gives one (a new name starts again). A reply may give "body" (text),
"body_json" (written compactly), "body_gzip" (text, sent gzip-compressed), "body_hex" (raw bytes,
for bodies that are no UTF-8), "delay_ms", "close"
(drop the connection without answering) or "truncate" (announce a longer body than is sent).
Large bodies are made as they are sent, never held whole: "pad_to": N fills the body with blanks up
to N bytes ("body_gzip" with it: the text is filled up to N bytes before it is compressed), and
"chunked": true sends the body in chunks without a Content-Length. A client that stops reading
ends the reply there.
Paths are matched after removing --base-path; a route with "query" ({"name": "gateway"}) matches
only requests whose query holds those pairs. A route with "learn_key": true (the provisioning
request) takes the body's "authentication_public_key" as the key of the device its "uid" names, so
the device's later signed requests verify. Prints "PORT <n>" once listening.
"""
import argparse
import base64
import gzip
import hashlib
import http.server
import json
import re
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse
import zlib

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding

SIG_INPUT = re.compile(
    r'^pyhms=\("@method" "@path"\);created=(\d{1,15});keyid="rsa-pss";alg="rsa-v1_5-sha256"$')
SIG = re.compile(r'^pyhms=:([A-Za-z0-9+/]*={0,2}):$')
DIGEST = re.compile(r'^sha-256=:([A-Za-z0-9+/]*={0,2}):$')


class Backend:
    def __init__(self, args):
        self.args = args
        self.keys = {}
        for entry in args.device:
            uid, _, path = entry.partition("=")
            with open(path, "rb") as f:
                self.keys[uid] = serialization.load_pem_public_key(f.read())
        self.counters = {}
        self.lock = threading.Lock()

    def routes(self):
        with open(self.args.script) as f:
            return json.load(f).get("routes", [])

    def record(self, entry):
        with self.lock:
            with open(self.args.record, "a") as f:
                f.write(json.dumps(entry, sort_keys=True) + "\n")

    def learn_key(self, body):
        try:
            doc = json.loads(body)
            key = serialization.load_pem_public_key(doc["authentication_public_key"].encode())
            uid = doc["uid"]
        except (ValueError, KeyError, TypeError, AttributeError) as e:
            return "refused: %s" % e
        with self.lock:
            self.keys[uid] = key
        return "learned"

    def key_for(self, path):
        m = re.match(r"^/device/([^/]+)/", path)
        if m:
            return self.keys.get(m.group(1))
        return next(iter(self.keys.values()), None)

    def verify_signature(self, method, path, headers, key=None):
        sig_input = headers.get("Signature-Input")
        sig = headers.get("Signature")
        if sig_input is None and sig is None:
            return "missing"
        if sig_input is None or sig is None:
            return "invalid: only one of Signature and Signature-Input"
        m = SIG_INPUT.match(sig_input)
        if not m:
            return "invalid: Signature-Input form " + sig_input
        s = SIG.match(sig)
        if not s:
            return "invalid: Signature form"
        key = key or self.key_for(path)
        if key is None:
            return "invalid: no key for this device"
        base = '"@method": %s\n"@path": %s\n"@signature-params": %s' % (
            method, path, sig_input[len("pyhms="):])
        try:
            key.verify(base64.b64decode(s.group(1), validate=True), base.encode(),
                       padding.PKCS1v15(), hashes.SHA256())
        except (InvalidSignature, ValueError) as e:
            return "invalid: " + (str(e) or "signature does not verify")
        return "valid"

    @staticmethod
    def verify_digest(headers, decoded):
        value = headers.get("content-digest")
        if value is None:
            return "missing"
        m = DIGEST.match(value)
        if not m:
            return "invalid: form"
        expected = hashlib.sha256(decoded).digest()
        return "valid" if base64.b64decode(m.group(1)) == expected else "invalid: digest mismatch"


def make_handler(backend):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *args):
            pass

        def handle_any(self):
            url = urllib.parse.urlsplit(self.path)
            full_path = url.path
            base = backend.args.base_path
            path = full_path[len(base):] if base and full_path.startswith(base) else full_path
            length = int(self.headers.get("Content-Length") or 0)
            raw = self.rfile.read(length) if length else b""
            decoded = raw
            if (self.headers.get("Content-Encoding") or "").lower() == "gzip":
                try:
                    decoded = gzip.decompress(raw)
                except OSError:
                    decoded = b"<not gzip>"
            entry = {
                "method": self.command, "path": full_path, "route_path": path, "query": url.query,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body_b64": base64.b64encode(raw).decode(),
                "body": decoded.decode("utf-8", "replace"),
                "time": time.monotonic(),
            }
            route = None
            query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
            for r in backend.routes():
                if (r.get("method", "GET") == self.command and r["path"] == path
                        and all(query.get(k) == v for k, v in r.get("query", {}).items())):
                    route = r
                    break
            if route is None:
                entry["known"] = False
                backend.record(entry)
                self.reply({"status": 404, "body": "unknown path"})
                return
            entry["known"] = True
            if route.get("learn_key"):
                entry["learned_key"] = backend.learn_key(decoded)
            signed = route.get("signed", True)
            verdict = backend.verify_signature(self.command, path, self.headers)
            if not signed:
                verdict = "unsigned" if verdict == "missing" else "unexpected signature"
            entry["signature"] = verdict
            if signed:
                entry["digest"] = (backend.verify_digest(self.headers, decoded) if raw
                                   else ("unexpected" if self.headers.get("content-digest") else "none"))
            key = route.get("counter", route["method"] + " " + route["path"])
            with backend.lock:
                n = backend.counters.get(key, 0)
                backend.counters[key] = n + 1
            replies = route.get("replies") or [{"status": 200}]
            reply = replies[min(n, len(replies) - 1)]
            backend.record(entry)
            self.reply(reply)

        def reply(self, reply):
            try:
                self.send_reply(reply)
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                self.close_connection = True  # the client stopped reading

        def send_reply(self, reply):
            if reply.get("delay_ms"):
                time.sleep(reply["delay_ms"] / 1000.0)
            if reply.get("close"):
                self.close_connection = True
                self.connection.close()
                return
            if "body_json" in reply:
                body = json.dumps(reply["body_json"], separators=(",", ":")).encode()
            elif "body_hex" in reply:
                body = bytes.fromhex(reply["body_hex"])
            elif "body_gzip" in reply:
                body = gzip.compress(reply["body_gzip"].encode())
            else:
                body = reply.get("body", "").encode()
            if "pad_to" in reply or reply.get("chunked"):
                self.send_streamed(reply, body)
                return
            self.send_response(reply.get("status", 200))
            for k, v in reply.get("headers", {}).items():
                self.send_header(k, v)
            if reply.get("truncate"):
                self.send_header("Content-Length", str(len(body) + 100))
                self.end_headers()
                self.wfile.write(body)
                self.wfile.flush()
                self.close_connection = True
                self.connection.shutdown(2)
                return
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if self.command != "HEAD" and reply.get("status", 200) not in (204, 304):
                self.wfile.write(body)

        def send_streamed(self, reply, body):
            size = reply.get("pad_to", 0)
            if "body_gzip" in reply:
                pieces = self.gzip_pieces(reply["body_gzip"].encode(), size)
                length = None
            else:
                pieces = self.padded_pieces(body, size)
                length = max(size, len(body))
            self.send_response(reply.get("status", 200))
            for k, v in reply.get("headers", {}).items():
                self.send_header(k, v)
            chunked = reply.get("chunked") or length is None
            if chunked:
                self.send_header("Transfer-Encoding", "chunked")
            else:
                self.send_header("Content-Length", str(length))
            self.end_headers()
            for piece in pieces:
                if not piece:
                    continue
                if chunked:
                    self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
                else:
                    self.wfile.write(piece)
            if chunked:
                self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()

        @staticmethod
        def padded_pieces(head, size, step=1 << 20):
            yield head
            left = size - len(head)
            while left > 0:
                n = min(step, left)
                yield b" " * n
                left -= n

        @classmethod
        def gzip_pieces(cls, text, size):
            packer = zlib.compressobj(6, zlib.DEFLATED, 31)
            for piece in cls.padded_pieces(text, size):
                yield packer.compress(piece)
            yield packer.flush()

        do_GET = do_POST = do_PUT = do_DELETE = handle_any

    return Handler


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--script", required=True)
    p.add_argument("--record", required=True)
    p.add_argument("--device", action="append", default=[], help="UID=public-key.pem")
    p.add_argument("--base-path", default="")
    p.add_argument("--port", type=int, default=0)
    args = p.parse_args()
    backend = Backend(args)
    server = Server(("127.0.0.1", args.port), make_handler(backend))
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    ctx.set_alpn_protocols(["http/1.1"])
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print("PORT %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
