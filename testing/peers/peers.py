"""Python handles on the loopback test peers, shared by the runtime's end-to-end test and its
benchmark: the scriptable gRPC peer (rpc_peer.py), the fake device gateway (fake_backend.py) and a
one-answer SNTP server. Nothing here reaches beyond 127.0.0.1."""
import json
import os
import pathlib
import socket
import struct
import subprocess
import sys
import threading
import time

HERE = pathlib.Path(__file__).resolve().parent


def make_ca(directory):
    """A throw-away CA and a server certificate for 127.0.0.1: (ca.pem, server.pem, server.key)."""
    subprocess.run(["sh", str(HERE / "make_test_ca.sh"), str(directory)], check=True)
    d = pathlib.Path(directory)
    return d / "ca.pem", d / "server.pem", d / "server.key"


def _port_line(proc):
    line = proc.stdout.readline()
    if not line.startswith("PORT "):
        raise RuntimeError("peer did not start: %r" % line)
    return int(line.split()[1])


class RpcPeer:
    """rpc_peer.py: every Pal and Head method answered as scripted, every call recorded."""

    def __init__(self, python_dir, token):
        self.proc = subprocess.Popen([sys.executable, str(HERE / "rpc_peer.py"), str(python_dir), "--token", token],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.port = _port_line(self.proc)
        self.lock = threading.Lock()

    def command(self, **cmd):
        with self.lock:
            self.proc.stdin.write(json.dumps(cmd) + "\n")
            self.proc.stdin.flush()
            answer = json.loads(self.proc.stdout.readline())
        if "error" in answer:
            raise RuntimeError(answer["error"])
        return answer

    def reply(self, method, reply, once=False):
        self.command(cmd="reply", method=method, reply=reply, once=once)

    def message(self, method, type_name, fields=None):
        self.reply(method, {"type": type_name, "fields": fields or {}})

    def calls(self, method=None):
        calls = self.command(cmd="calls")["calls"]
        return [c for c in calls if method is None or c["method"] == method]

    def decode(self, type_name, hex_text):
        return self.command(cmd="decode", type=type_name, hex=hex_text)["fields"]

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(10)


class FakeBackend:
    """fake_backend.py on HTTPS: routes from a script file, every request recorded."""

    def __init__(self, workdir, cert, key):
        self.script = pathlib.Path(workdir) / "backend_script.json"
        self.record = pathlib.Path(workdir) / "backend_record.jsonl"
        self.script.write_text('{"routes": []}')
        self.record.write_text("")
        self.proc = subprocess.Popen([sys.executable, str(HERE / "fake_backend.py"), "--cert", str(cert), "--key",
                                      str(key), "--script", str(self.script), "--record", str(self.record)],
                                     stdout=subprocess.PIPE, text=True)
        self.port = _port_line(self.proc)
        self.url = "https://127.0.0.1:%d" % self.port

    def routes(self, routes):
        tmp = self.script.with_suffix(".tmp")
        tmp.write_text(json.dumps({"routes": routes}))
        os.replace(tmp, self.script)

    def requests(self):
        return [json.loads(line) for line in self.record.read_text().splitlines() if line.strip()]

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)


class NtpPeer:
    """Answers every SNTP request with this machine's own time, so the clock check passes."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                request, sender = self.sock.recvfrom(512)
            except OSError:
                return
            if len(request) != 48:
                continue
            now = time.time() + 2208988800
            seconds, fraction = int(now), int((now % 1) * 2**32)
            reply = bytearray(48)
            reply[0] = (4 << 3) | 4  # version 4, server
            reply[1] = 1  # stratum
            reply[24:32] = request[40:48]  # originate = the client's transmit time
            reply[32:40] = struct.pack("!II", seconds, fraction)
            reply[40:48] = struct.pack("!II", seconds, fraction)
            self.sock.sendto(bytes(reply), sender)

    def close(self):
        self.sock.close()
