"""An iperf3 server whose results reply is crafted, chosen by --mode:

  huge      a well-formed results reply of --size bytes: the usual object with a "pad" array of zeros
  declared  a results reply that declares 0xFFFFFFF0 bytes, then blanks: --size bytes of them, or
            until the client goes
  streams   a well-formed results reply whose "streams" array holds zeros, --size bytes of them

It follows the protocol of iperf3 -s up to the results exchange (control connection on --port, one
data connection per stream on the same port, every state a byte, JSON with a 4-byte length before
it), drains what the client sends, and serves one client after another on 127.0.0.1.
"""
import argparse
import json
import socket
import struct
import threading

TEST_START, TEST_RUNNING, TEST_END = 1, 2, 4
PARAM_EXCHANGE, CREATE_STREAMS, EXCHANGE_RESULTS, DISPLAY_RESULTS = 9, 10, 13, 14
COOKIE_SIZE = 37

parser = argparse.ArgumentParser()
parser.add_argument("--port", type=int, required=True)
parser.add_argument("--mode", choices=("huge", "declared", "streams"), required=True)
parser.add_argument("--size", type=int, required=True)
args = parser.parse_args()


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    return data


def read_json(sock):
    (n,) = struct.unpack(">I", recv_exact(sock, 4))
    return json.loads(recv_exact(sock, n))


def drain(sock):
    try:
        while sock.recv(1 << 17):
            pass
    except OSError:
        pass
    finally:
        sock.close()


def results_header():
    return b'{"cpu_util_total":0,"cpu_util_user":0,"cpu_util_system":0,"sender_has_retransmits":0,'


def send_results(ctrl):
    if args.mode == "declared":
        ctrl.sendall(struct.pack(">I", 0xFFFFFFF0))
        blanks, sent = b" " * (1 << 20), 0
        while sent < args.size:
            ctrl.sendall(blanks)
            sent += len(blanks)
        return
    zeros = b"0," * (args.size // 2) + b"0"
    if args.mode == "huge":
        body = results_header() + b'"streams":[],"pad":[' + zeros + b"]}"
    else:
        body = results_header() + b'"streams":[' + zeros + b"]}"
    ctrl.sendall(struct.pack(">I", len(body)) + body)


def serve(listener, ctrl):
    recv_exact(ctrl, COOKIE_SIZE)
    ctrl.sendall(bytes([PARAM_EXCHANGE]))
    params = read_json(ctrl)
    ctrl.sendall(bytes([CREATE_STREAMS]))
    for _ in range(params.get("parallel", 1)):
        data, _ = listener.accept()
        recv_exact(data, COOKIE_SIZE)
        threading.Thread(target=drain, args=(data,), daemon=True).start()
    ctrl.sendall(bytes([TEST_START]) + bytes([TEST_RUNNING]))
    while recv_exact(ctrl, 1)[0] != TEST_END:
        pass
    ctrl.sendall(bytes([EXCHANGE_RESULTS]))
    read_json(ctrl)  # the client's own results
    send_results(ctrl)
    ctrl.sendall(bytes([DISPLAY_RESULTS]))
    while ctrl.recv(4096):
        pass


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(16)
    while True:
        ctrl, _ = listener.accept()
        try:
            serve(listener, ctrl)
        except (OSError, ValueError):
            pass
        finally:
            ctrl.close()


main()
