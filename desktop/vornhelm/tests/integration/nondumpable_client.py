#!/usr/bin/python3
"""A client of the service that, as the desktop program does, makes itself non-dumpable before
anything else, so that only root with CAP_SYS_PTRACE can read its /proc entries.

Usage: nondumpable_client.py [--dumpable] <socket>. Prints "ready" once non-dumpable (with
--dumpable it stays dumpable, as a program is before its main runs: a preloaded library's
constructor, say), then reads one request a line on stdin and writes, a line each,
{"reply": <the service's answer as text>} or {"error": ...}.
"""
import ctypes
import json
import socket
import sys

PR_GET_DUMPABLE, PR_SET_DUMPABLE = 3, 4

dumpable = sys.argv[1:2] == ["--dumpable"]
socket_path = sys.argv[-1]
libc = ctypes.CDLL(None, use_errno=True)
if not dumpable and (libc.prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0 or libc.prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0):
    sys.exit("could not make the client non-dumpable")
print("ready", flush=True)

for line in sys.stdin:
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(120)
            s.connect(socket_path)
            s.sendall(line.rstrip("\n").encode())
            s.shutdown(socket.SHUT_WR)
            out = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                out += chunk
        print(json.dumps({"reply": out.decode("utf-8", "replace")}), flush=True)
    except OSError as e:
        print(json.dumps({"error": str(e)}), flush=True)
