"""A loopback HTTP server of crafted answers, and a crafted CONNECT proxy, for the probe tests.

Usage: crafted_server.py http [--host ADDRESS] [--tls CERT KEY] RECORD_FILE
     | crafted_server.py proxy MODE RECORD_FILE
Prints "PORT <n>" once listening on 127.0.0.1 (or ADDRESS). With --tls, a connection that opens
with a TLS handshake is served over TLS on the same port. Every request head received is appended to
RECORD_FILE as one JSON line {"hex": "<the bytes in hex>"}, so tests can see what went on the wire.
"/to?LOCATION" answers 302 with the percent-decoded LOCATION.
Proxy modes: 407, bare200 (status line without a reason), overlong (8193 bytes, no blank line),
exact (a header block ending exactly at byte 8193, then a working tunnel), tunnel (a working tunnel).
"""
import json
import socket
import ssl
import sys
import threading
import time
import urllib.parse


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(1)
        if not chunk:
            return None
        data += chunk
    return data


def record(path, head):
    with open(path, "a", encoding="utf-8") as f:
        f.write(json.dumps({"hex": head.hex()}) + "\n")


def answer(conn, status, headers=(), body=b""):
    lines = ["HTTP/1.1 %s" % status] + ["%s: %s" % h for h in headers]
    if not any(h[0].lower() == "content-length" for h in headers):
        lines.append("Content-Length: %d" % len(body))
    lines.append("Connection: close")
    conn.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body)


def serve_http(conn, record_file):
    head = read_head(conn)
    if head is None:
        return
    record(record_file, head)
    target = head.split(b" ")[1].decode()
    path = target.split("://", 1)[-1]
    path = "/" + path.split("/", 1)[1] if "://" in target else target
    if path.startswith("/to?"):
        answer(conn, "302 Found", [("Location", urllib.parse.unquote(path[len("/to?"):]))], b"")
    elif path.startswith("/redirect/"):
        n = int(path.rsplit("/", 1)[1])
        if n == 0:
            answer(conn, "200 OK", [("Content-Type", "text/plain")], b"end of chain")
        else:
            answer(conn, "302 Found", [("Location", "/redirect/%d" % (n - 1))], b"hop")
    elif path == "/latin1":
        answer(conn, "200 OK", [("Content-Type", "text/plain; charset=iso-8859-1")], "café €".encode("cp1252"))
    elif path == "/utf16":
        answer(conn, "200 OK", [("Content-Type", "text/plain; charset=latin1")], b"\xff\xfe" + "hé".encode("utf-16-le"))
    elif path == "/unknown-charset":
        answer(conn, "200 OK", [("Content-Type", "text/plain; charset=nonsense")], "ok ✓".encode("utf-8"))
    elif path == "/bad-utf8":
        answer(conn, "200 OK", [("Content-Type", "text/plain")], b"a\xffb")
    elif path == "/headers":
        conn.sendall(b"HTTP/1.1 200 OK\r\nX-A: 1\r\nX-B: 2\r\nx-a: 3\r\nX-Bin: caf\xe9\r\nX-Empty:\r\n"
                     b"Content-Length: 2\r\nConnection: close\r\n\r\nok")
    elif path == "/split-status":
        conn.sendall(b"HTTP/1.1 2")
        time.sleep(0.2)
        conn.sendall(b"00 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nsplit")
    elif path == "/slow-head":
        time.sleep(30)
    elif path == "/stall-body":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\npartial")
        time.sleep(30)
    elif path == "/cut-body":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\npartial")
    elif path == "/big":
        answer(conn, "200 OK", [("Content-Type", "application/octet-stream")], b"x" * (3 * 1024 * 1024 // 2))
    elif path == "/404":
        answer(conn, "404 Not Found", [], b"missing")
    elif path == "/301":
        answer(conn, "301 Moved Permanently", [("Location", "/ok")], b"moved")
    elif path == "/304":
        answer(conn, "304 Not Modified", [("Content-Length", "0")])
    elif path == "/noloc":
        answer(conn, "302 Found", [], b"")
    elif path == "/binloc":
        conn.sendall(b"HTTP/1.1 302 Found\r\nLocation: /caf\xe9\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
    else:
        answer(conn, "200 OK", [("Content-Type", "text/plain")], b"hello")


def tunnel(conn, head):
    target = head.split(b" ")[1].decode()
    host, port = target.rsplit(":", 1)
    upstream = socket.create_connection((host.strip("[]"), int(port)))

    def pump(a, b):
        try:
            while True:
                data = a.recv(65536)
                if not data:
                    break
                b.sendall(data)
        except OSError:
            pass
        finally:
            try:
                b.shutdown(socket.SHUT_WR)
            except OSError:
                pass

    t = threading.Thread(target=pump, args=(upstream, conn), daemon=True)
    t.start()
    pump(conn, upstream)
    t.join(10)
    upstream.close()


def serve_proxy(conn, mode, record_file):
    head = read_head(conn)
    if head is None:
        return
    record(record_file, head)
    if mode == "407":
        conn.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n")
    elif mode == "bare200":
        conn.sendall(b"HTTP/1.1 200\r\n\r\n")
    elif mode == "overlong":
        conn.sendall(b"HTTP/1.1 200 OK\r\nX-Pad: " + b"a" * (8193 - 26) + b"\r\n")
        time.sleep(5)
    elif mode == "exact":
        start = b"HTTP/1.1 200 Connection established\r\nX-Pad: "
        pad = 8193 - len(start) - 4
        conn.sendall(start + b"a" * pad + b"\r\n\r\n")
        tunnel(conn, head)
    else:
        conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        tunnel(conn, head)


def main():
    kind = sys.argv[1]
    mode = sys.argv[2] if kind == "proxy" else None
    record_file = sys.argv[-1]
    options = sys.argv[2:-1] if kind == "http" else []
    host = options[options.index("--host") + 1] if "--host" in options else "127.0.0.1"
    tls = None
    if "--tls" in options:
        at = options.index("--tls")
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(options[at + 1], options[at + 2])
    server = socket.socket()
    server.bind((host, 0))
    server.listen(64)
    print("PORT %d" % server.getsockname()[1], flush=True)
    while True:
        conn, _ = server.accept()

        def run(c=conn):
            try:
                if tls is not None and c.recv(1, socket.MSG_PEEK) == b"\x16":
                    c = tls.wrap_socket(c, server_side=True)
                if kind == "http":
                    serve_http(c, record_file)
                else:
                    serve_proxy(c, mode, record_file)
            except OSError:
                pass
            finally:
                c.close()

        threading.Thread(target=run, daemon=True).start()


if __name__ == "__main__":
    main()
