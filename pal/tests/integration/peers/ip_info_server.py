#!/usr/bin/python3
"""A loopback HTTPS stand-in for the public IP-information service.

Usage: ip_info_server.py --cert PEM --key PEM --record FILE
Prints "PORT <n>" once listening. Each request's path is appended to FILE, one a line, before the
reply. Replies by path: /good a JSON answer with status 500 (the status is not examined), /html a
captive-portal page, /noorg JSON without "org", /big 100 KiB of JSON, /slow nothing for 30 s.
"""
import argparse
import http.server
import json
import ssl
import sys
import time


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--record", required=True)
    args = p.parse_args()

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, fmt, *a):
            pass

        def do_GET(self):
            with open(args.record, "a") as f:
                f.write(self.path + "\n")
            if self.path == "/slow":
                time.sleep(30)
                return
            status, body, kind = 200, b"", "application/json"
            if self.path == "/good":
                status = 500
                body = json.dumps({"ip": "203.0.113.7", "org": "AS64500 Example", "city": None}).encode()
            elif self.path == "/html":
                body, kind = b"<html><body>Log in to the portal</body></html>", "text/html"
            elif self.path == "/noorg":
                body = b'{"ip": "203.0.113.7"}'
            elif self.path == "/big":
                body = b'{"ip": "1", "org": "' + b"x" * 100000 + b'"}'
            self.send_response(status)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
