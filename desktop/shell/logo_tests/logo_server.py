"""Loopback origin for the custom-logo download tests: the same routes over HTTP and HTTPS.

Usage: logo_server.py CERT KEY. Prints "PORTS <http> <https>" once both listen, then serves until
killed.
"""
import http.server
import socketserver
import ssl
import sys
import threading
import time

PNG = b"\x89PNG\r\n\x1a\n" + b"logo-bytes"
LIMIT = 5242880


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        path = self.path
        if path == "/logo.png":
            self.send(200, PNG, [("Content-Type", "image/png")])
        elif path == "/page.html":
            self.send(200, b"<html><body>not an image</body></html>", [("Content-Type", "text/html")])
        elif path == "/missing":
            self.send(404, b"no such logo")
        elif path == "/refused-large":
            self.send(500, b"x" * (LIMIT + 10))
        elif path == "/exact":
            self.send(200, PNG + b"p" * (LIMIT - len(PNG)))
        elif path == "/too-large":
            self.send(200, PNG + b"p" * (LIMIT + 1 - len(PNG)))
        elif path.startswith("/chain/"):
            left = int(path[len("/chain/"):])
            if left == 0:
                self.send(200, PNG)
            else:
                self.send(302, b"", [("Location", "/chain/%d" % (left - 1))])
        elif path == "/to-ftp":
            self.send(302, b"", [("Location", "ftp://127.0.0.1/logo.png")])
        elif path == "/to-file":
            self.send(302, b"", [("Location", "file:///etc/hostname")])
        elif path == "/slow":
            time.sleep(3)
            self.send(200, PNG)
        elif path == "/cut":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(PNG)
            self.wfile.flush()
            self.close_connection = True
        else:
            self.send(404)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    cert, key = sys.argv[1], sys.argv[2]
    plain = Server(("127.0.0.1", 0), Handler)
    secure = Server(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    secure.socket = context.wrap_socket(secure.socket, server_side=True)
    for server in (plain, secure):
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print("PORTS %d %d" % (plain.server_address[1], secure.server_address[1]), flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main()
