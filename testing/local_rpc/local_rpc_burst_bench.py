#!/usr/bin/python3
"""Threads and resident memory of the local RPC server (local_rpc_serve, started as the program
starts it) before, during and after two bursts:

  1. 100 concurrent slow calls: `Curl` of a loopback page that answers after 3 s, each holding a
     thread of the blocking pool;
  2. 30 concurrent 4 MiB requests: `Curl` calls whose request carries a 4 MiB field.

After each burst it samples for 30 s. The pool keeps a small core and ends the other threads 10 s
after their last work; resident memory should come back near the idle figure.

    local_rpc_burst_bench.py [--driver build/testing/local_rpc_serve] [--after 30]

Run by hand; it prints figures and sets no pass/fail bound."""
import argparse
import http.server
import os
import pathlib
import socketserver
import subprocess
import sys
import tempfile
import threading
import time
from concurrent import futures

import grpc

ROOT = pathlib.Path(__file__).resolve().parents[2]
TOKEN = "b1" * 32


def varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def curl_request(url, max_time=30, padding=0):
    """A `CurlRequest`: url (1), request (7) "GET", max_time (9) and, for the large requests,
    data_binary (17), which the probe does not send."""
    body = b"\x0a" + varint(len(url)) + url.encode() + b"\x3a\x03GET" + b"\x48" + varint(max_time)
    if padding:
        body += varint(17 << 3 | 2) + varint(padding) + b"x" * padding
    return body


class Page(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        if self.path.startswith("/slow"):
            time.sleep(3)
        body = b"ok"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class PageServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    request_queue_size = 256


def figures(pid):
    """(threads, resident MiB) of the process."""
    threads = rss = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                threads = int(line.split()[1])
            elif line.startswith("VmRSS:"):
                rss = int(line.split()[1]) / 1024
    return threads, rss


def show(label, value):
    print("%-34s threads %4d   resident %7.1f MiB" % (label, value[0], value[1]), flush=True)


def burst(name, pid, calls, after):
    peak = [0, 0.0]
    done = threading.Event()

    def sample():
        while not done.wait(0.1):
            t, r = figures(pid)
            peak[0], peak[1] = max(peak[0], t), max(peak[1], r)

    sampler = threading.Thread(target=sample)
    sampler.start()
    with futures.ThreadPoolExecutor(len(calls)) as pool:
        outcomes = list(pool.map(lambda call: call(), calls))
    done.set()
    sampler.join()
    failed = [o for o in outcomes if o != grpc.StatusCode.OK]
    show("%s: during (peak)" % name, peak)
    if failed:
        print("  %d of %d calls failed: %s" % (len(failed), len(calls), sorted(set(map(str, failed)))))
    start = time.monotonic()
    for mark in range(5, after + 1, 5):
        time.sleep(max(0.0, start + mark - time.monotonic()))
        show("%s: %2d s after" % (name, mark), figures(pid))


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--driver", default=str(ROOT / "build" / "testing" / "local_rpc_serve"))
    p.add_argument("--after", type=int, default=30, help="seconds to sample after each burst")
    args = p.parse_args()

    page = PageServer(("127.0.0.1", 0), Page)
    threading.Thread(target=page.serve_forever, daemon=True).start()
    base = "http://127.0.0.1:%d" % page.server_address[1]

    tmp = tempfile.TemporaryDirectory()
    token_file = pathlib.Path(tmp.name) / "token"
    token_file.write_text(TOKEN)
    env = dict(os.environ, TARNWICK_VORNHELM_SOCKET=str(pathlib.Path(tmp.name) / "no-service.sock"))
    server = subprocess.Popen([args.driver, "--token-file", str(token_file)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, text=True)
    try:
        first = server.stdout.readline().split()
        if not first or first[0] != "PORT":
            sys.exit("local_rpc_serve did not start")
        channel = grpc.insecure_channel("127.0.0.1:%s" % first[1],
                                        options=[("grpc.max_send_message_length", 8 << 20)])
        stub = channel.unary_unary("/tarnwick.Pal/Curl")
        metadata = [("authorization", "Bearer " + TOKEN)]

        def call(body):
            def run():
                try:
                    stub(body, metadata=metadata, timeout=60)
                    return grpc.StatusCode.OK
                except grpc.RpcError as e:
                    return e.code()
            return run

        # One call first, so that what every call loads once (libcurl, OpenSSL) is in the idle figure.
        call(curl_request(base + "/fast"))()
        time.sleep(2)
        show("idle", figures(server.pid))
        burst("100 slow calls", server.pid, [call(curl_request(base + "/slow")) for _ in range(100)], args.after)
        large = curl_request(base + "/fast", padding=4 * 1024 * 1024 - 64)
        burst("30 requests of 4 MiB", server.pid, [call(large) for _ in range(30)], args.after)
        channel.close()
    finally:
        server.stdin.close()
        try:
            server.wait(30)
        except subprocess.TimeoutExpired:
            server.kill()
        page.shutdown()
        tmp.cleanup()


if __name__ == "__main__":
    main()
