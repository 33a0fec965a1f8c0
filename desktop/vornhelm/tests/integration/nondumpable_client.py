#!/usr/bin/python3
"""A client of the service that, as the desktop program does, makes itself non-dumpable before
anything else, so that only root with CAP_SYS_PTRACE can read its /proc entries.

Usage: nondumpable_client.py <socket>. Prints "ready" once non-dumpable, then reads one request a
line on stdin and writes, a line each, {"reply": <the service's answer as text>} or {"error": ...}.
"""
import ctypes
import json
import socket
import sys

PR_GET_DUMPABLE, PR_SET_DUMPABLE = 3, 4

libc = ctypes.CDLL(None, use_errno=True)
if libc.prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0 or libc.prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0:
    sys.exit("could not make the client non-dumpable")
print("ready", flush=True)

for line in sys.stdin:
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(120)
            s.connect(sys.argv[1])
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
