"""A DNS peer with crafted behaviour, chosen by the query name:

  silent.*    never answers (UDP or TCP); so do reverse names of x.x.x.99
  servfail.*  answers SERVFAIL
  trunc.*     over UDP a truncated answer without records; over TCP the A record 10.2.0.1
  tcponly.*   never answers over UDP; over TCP the A record 10.2.0.2
  name<N>.*   a CNAME whose target is N octets long on the wire (labels of x, then a jump to the
              question's name), and the target's A record 10.2.0.4
  anything else: the A record 10.2.0.3

It serves UDP and TCP on every address given with --both, TCP only on those given with --tcp-only
(port 53), and appends one line per query to the log file: "<udp|tcp> <name> opt=<0|1>".
"""
import argparse
import socket
import struct
import threading

parser = argparse.ArgumentParser()
parser.add_argument("--both", action="append", default=[])
parser.add_argument("--tcp-only", action="append", default=[])
parser.add_argument("--log", required=True)
args = parser.parse_args()
lock = threading.Lock()


def parse_question(msg):
    pos, labels = 12, []
    while msg[pos] != 0:
        n = msg[pos]
        labels.append(msg[pos + 1:pos + 1 + n].decode())
        pos += 1 + n
    end = pos + 5
    arcount = struct.unpack(">H", msg[10:12])[0]
    return ".".join(labels).lower(), msg[12:end], arcount > 0


def answer(msg, question, rcode=0, tc=False, address=None):
    flags = 0x8000 | 0x0400 | (msg[2] & 0x01) << 8 | rcode
    if tc:
        flags |= 0x0200
    ancount = 1 if address else 0
    out = msg[:2] + struct.pack(">HHHHH", flags, 1, ancount, 0, 0) + question
    if address:
        out += b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 60, 4) + socket.inet_aton(address)
    return out


def long_cname(msg, question, octets):
    """A CNAME whose target's wire form is `octets` long, counted across its jump, and its A record."""
    rest = octets - (len(question) - 4)  # the question's name ends the target
    labels = b""
    while rest > 0:
        n = min(63, rest - 1)
        if rest - 1 - n == 1:  # a lone octet left over could not be a label
            n -= 1
        labels += bytes([n]) + b"x" * n
        rest -= 1 + n
    rdata = labels + b"\xc0\x0c"
    flags = 0x8000 | 0x0400 | (msg[2] & 0x01) << 8
    out = msg[:2] + struct.pack(">HHHHH", flags, 1, 2, 0, 0) + question
    out += b"\xc0\x0c" + struct.pack(">HHIH", 5, 1, 60, len(rdata))
    target = len(out)
    out += rdata
    return out + struct.pack(">HHHIH", 0xC000 | target, 1, 1, 60, 4) + socket.inet_aton("10.2.0.4")


def respond(transport, msg):
    name, question, has_opt = parse_question(msg)
    with lock, open(args.log, "a") as log:
        log.write(f"{transport} {name} opt={int(has_opt)}\n")
    first = name.split(".")[0]
    if first in ("silent", "99") or (first == "tcponly" and transport == "udp"):
        return None
    if first == "servfail":
        return answer(msg, question, rcode=2)
    if first == "trunc":
        return answer(msg, question, tc=True) if transport == "udp" else answer(msg, question, address="10.2.0.1")
    if first == "tcponly":
        return answer(msg, question, address="10.2.0.2")
    if first.startswith("name") and first[4:].isdigit():
        return long_cname(msg, question, int(first[4:]))
    return answer(msg, question, address="10.2.0.3")


def serve_udp(address):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((address, 53))
    while True:
        msg, peer = s.recvfrom(4096)
        reply = respond("udp", msg)
        if reply:
            s.sendto(reply, peer)


def serve_tcp_client(conn):
    held = []
    try:
        while True:
            head = conn.recv(2)
            if len(head) < 2:
                return
            (n,) = struct.unpack(">H", head)
            msg = b""
            while len(msg) < n:
                chunk = conn.recv(n - len(msg))
                if not chunk:
                    return
                msg += chunk
            reply = respond("tcp", msg)
            if reply is None:
                held.append(conn)  # keep the connection open and silent
                continue
            conn.sendall(struct.pack(">H", len(reply)) + reply)
    finally:
        if not held:
            conn.close()


def serve_tcp(address):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((address, 53))
    s.listen(16)
    while True:
        conn, _ = s.accept()
        threading.Thread(target=serve_tcp_client, args=(conn,), daemon=True).start()


threads = []
for a in args.both:
    threads += [threading.Thread(target=serve_udp, args=(a,), daemon=True),
                threading.Thread(target=serve_tcp, args=(a,), daemon=True)]
for a in args.tcp_only:
    threads.append(threading.Thread(target=serve_tcp, args=(a,), daemon=True))
for t in threads:
    t.start()
with open(args.log, "a") as log:
    log.write("ready\n")
for t in threads:
    t.join()
