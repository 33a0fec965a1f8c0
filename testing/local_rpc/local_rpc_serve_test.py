"""The local RPC server through local_rpc_serve, with a gRPC client of its own on raw bytes.

Usage: local_rpc_serve_test.py --driver PATH --python-dir DIR

Every call goes through grpcio's generic stubs with no serializers, so the bytes on the wire are
exactly what each case says; replies are decoded with the classes protoc made (DIR).
"""
import argparse
import json
import os
import pathlib
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback
from concurrent import futures

import grpc

ARGS = None
TOKEN = "3f" * 32
FAILURES = []


class Server:
    """One local_rpc_serve process: its port, its log lines and its EVENT lines."""

    def __init__(self, token=TOKEN, env=None, test_methods=True, args=(), prefix=(), user=None, driver=None):
        """`prefix`: a command the driver runs under (prlimit, say), which must exec it in place.
        `user`: a uid to run the driver as (needs root), with its own folder as its home; `driver`:
        a copy of the driver that uid can run, in place of ARGS.driver."""
        self.dir = tempfile.TemporaryDirectory()
        token_file = pathlib.Path(self.dir.name) / "token"
        token_file.write_text(token + "\n")
        as_user = {}
        if user is not None:
            os.chown(self.dir.name, user, user)
            os.chown(token_file, user, user)
            home = self.dir.name
            env = {"HOME": home, "XDG_CONFIG_HOME": home, "XDG_DATA_HOME": home, "XDG_CACHE_HOME": home,
                   "XDG_STATE_HOME": home, **(env or {})}
            as_user = {"user": user, "group": user, "extra_groups": [], "cwd": "/"}
        cmd = [*prefix, driver or ARGS.driver, "--token-file", str(token_file)]
        if test_methods:
            cmd.append("--test-methods")
        cmd.extend(args)
        full_env = dict(os.environ)
        # No privileged service unless a case starts one.
        full_env["TARNWICK_VORNHELM_SOCKET"] = str(pathlib.Path(self.dir.name) / "no-service.sock")
        full_env.update(env or {})
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=full_env, text=True, **as_user)
        self.logs = []
        self.events = []
        self.lock = threading.Condition()
        threading.Thread(target=self._read_logs, daemon=True).start()
        first = self.proc.stdout.readline().strip()
        assert first.startswith("PORT "), f"first line {first!r}"
        self.port = int(first.split()[1])
        threading.Thread(target=self._read_events, daemon=True).start()
        self.channel = grpc.insecure_channel(f"127.0.0.1:{self.port}")

    def _read_logs(self):
        for line in self.proc.stderr:
            with self.lock:
                self.logs.append(json.loads(line))
                self.lock.notify_all()

    def _read_events(self):
        for line in self.proc.stdout:
            with self.lock:
                self.events.append(line.rstrip("\n"))
                self.lock.notify_all()

    def wait_log(self, predicate, timeout=30):
        end = time.monotonic() + timeout
        with self.lock:
            while True:
                for entry in self.logs:
                    if predicate(entry):
                        return entry
                left = end - time.monotonic()
                if left <= 0:
                    return None
                self.lock.wait(left)

    def call(self, path, body=b"", token=TOKEN, metadata=(), timeout=30, compression=None):
        md = list(metadata)
        if token is not None:
            md.append(("authorization", f"Bearer {token}"))
        stub = self.channel.unary_unary(path)
        try:
            reply = stub(body, metadata=md, timeout=timeout, compression=compression)
            return grpc.StatusCode.OK, "", reply
        except grpc.RpcError as e:
            return e.code(), e.details(), None

    def stream(self, path, messages, token=TOKEN, timeout=30):
        stub = self.channel.stream_unary(path)
        try:
            reply = stub(iter(messages), metadata=[("authorization", f"Bearer {token}")], timeout=timeout)
            return grpc.StatusCode.OK, "", reply
        except grpc.RpcError as e:
            return e.code(), e.details(), None

    def stop(self):
        self.channel.close()
        if self.proc.poll() is None:
            self.proc.stdin.close()
        return self.proc.wait(timeout=30)


def check(name, condition, detail=""):
    if condition:
        print(f"ok   {name}")
    else:
        print(f"FAIL {name} {detail}")
        FAILURES.append(name)


def expect(name, got, code, message=None):
    ok = got[0] == code and (message is None or got[1] == message)
    check(name, ok, f"got {got[0]} {got[1]!r}, want {code} {message!r}")


def empty_compatible(total):
    """A message of exactly `total` bytes that decodes as Empty: one unknown bytes field."""
    for header in range(2, 12):
        n = total - header
        length = n
        varint = bytearray()
        while True:
            b = length & 0x7F
            length >>= 7
            if length:
                varint.append(b | 0x80)
            else:
                varint.append(b)
                break
        if 1 + len(varint) == header:
            return b"\x0a" + bytes(varint) + b"\x00" * n
    raise AssertionError(total)


def test_paths(s):
    expect("Pal method answers", s.call("/tarnwick.Pal/EnableApScan"), grpc.StatusCode.OK)
    expect("query is ignored", s.call("/tarnwick.Pal/EnableApScan?x=1&y"), grpc.StatusCode.OK)
    for path in ["/tarnwick.Pal/enableApScan", "/tarnwick.pal/EnableApScan", "/tarnwick.Pal/EnableApScan/",
                 "/tarnwick.Pal/StartPcap", "/tarnwick.Pal/GetDhcpLeaseInfo", "/tarnwick.Pal/EnableApScanX",
                 "/tarnwick.Pal/", "/tarnwick.Head/shutdown", "/tarnwick.Head/%53etSecret",
                 "/tarnwick.Head/Shutdown/", "/tarnwick.Other/EnableApScan", "/tarnwick.HeadX/Shutdown"]:
        expect(f"unknown path {path}", s.call(path), grpc.StatusCode.UNIMPLEMENTED, "")
    # An unknown path is answered without reading the body, however large.
    expect("unknown path with a large body", s.call("/tarnwick.Nope/X", b"\x00" * 3_000_000),
           grpc.StatusCode.UNIMPLEMENTED, "")
    # No privileged service answers this driver: the secret is unavailable.
    expect("Head method, service missing", s.call("/tarnwick.Head/GetSecret", b"\x0a\x01k"),
           grpc.StatusCode.UNAVAILABLE, "Secret is unavailable")
    expect("Head path with a query", s.call("/tarnwick.Head/Shutdown?now"),
           grpc.StatusCode.UNIMPLEMENTED, "not implemented")


def test_bodies(s):
    from google.protobuf import empty_pb2  # noqa: F401
    import services.pal.http_pb2 as http_pb2
    expect("zero-length message", s.call("/tarnwick.Pal/DisableApScan", b""), grpc.StatusCode.OK)
    expect("empty body", s.stream("/tarnwick.Pal/EnableApScan", []),
           grpc.StatusCode.INTERNAL, "Missing request message.")
    expect("empty body, Head", s.stream("/tarnwick.Head/GetAppActivity", []),
           grpc.StatusCode.INTERNAL, "Missing request message.")
    got = s.stream("/tarnwick.Pal/SslGetCertInfo", [b"\x0a\x01a", b"\x0a\x01b"])
    expect("two messages", got, grpc.StatusCode.OK)
    if got[2] is not None:
        reply = http_pb2.SslGetCertInfoResponse.FromString(got[2])
        check("SslGetCertInfo failure arm", reply.WhichOneof("result") == "failure"
              and reply.failure.message == "Unimplemented", str(reply))
        check("SslGetCertInfo field 6", got[2] == b"\x32\x0f\x0a\x0dUnimplemented", got[2].hex())
    got = s.stream("/tarnwick.Pal/SslGetCertInfo", [b"\x0a\x01a", b"\xff"])
    check("second message undecodable", got[0] == grpc.StatusCode.INTERNAL
          and got[1].startswith("failed to decode Protobuf message: "), str(got[:2]))
    got = s.call("/tarnwick.Pal/IcmpTraceroute", b"\x0a")
    check("undecodable message", got[0] == grpc.StatusCode.INTERNAL
          and got[1].startswith("failed to decode Protobuf message: "), str(got[:2]))
    got = s.call("/tarnwick.Pal/IcmpTraceroute", b"\x0a\x09127.0.0.1\x10\x05")
    check("IcmpTraceroute answers an empty list", got[0] == grpc.StatusCode.OK and got[2] == b"", str(got))


def test_sizes(s):
    expect("4194304 bytes accepted", s.call("/tarnwick.Pal/EnableApScan", empty_compatible(4194304)),
           grpc.StatusCode.OK)
    expect("4194305 bytes refused", s.call("/tarnwick.Pal/EnableApScan", empty_compatible(4194305)),
           grpc.StatusCode.OUT_OF_RANGE,
           "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes")
    # Larger messages are refused by gRPC core before they are buffered.
    got = s.call("/tarnwick.Pal/EnableApScan", empty_compatible(5_000_000))
    check("far over the limit refused", got[0] == grpc.StatusCode.RESOURCE_EXHAUSTED, str(got[:2]))


def test_metadata_and_statuses(s):
    s.call("/tarnwick.Pal/IcmpTraceroute", b"\x0a\x04host", metadata=[("x-probe", "seen-by-handler")])
    entry = s.wait_log(lambda e: e["message"].startswith("Received ICMP Tracertoue request: ")
                       and "seen-by-handler" in e["message"])
    check("metadata reaches the handler", entry is not None)
    if entry:
        check("token masked in the request's debug text",
              TOKEN not in entry["message"] and '"authorization": Sensitive' in entry["message"], entry["message"])
        check("message in the debug text", 'target: "host"' in entry["message"], entry["message"])
    check("token never logged", all(TOKEN not in json.dumps(e) for e in s.logs))
    got = s.call("/tarnwick.Pal/EnableApScan", compression=grpc.Compression.Gzip)
    check("compressed request refused", got[0] == grpc.StatusCode.UNIMPLEMENTED, str(got[:2]))
    check("AP-scan switch logs", s.wait_log(lambda e: e["message"] == "ENABLING AP SCANS"
                                            and e["target"] == "pal::ap_scan::common") is not None)


def test_token(s):
    for path in ["/tarnwick.Pal/EnableApScan", "/tarnwick.Head/GetSecret", "/tarnwick.Other/X"]:
        expect(f"no token {path}", s.call(path, token=None), grpc.StatusCode.UNAUTHENTICATED)
        expect(f"wrong token {path}", s.call(path, token="3f" * 31 + "3e"), grpc.StatusCode.UNAUTHENTICATED)
    expect("token with a different scheme", s.call("/tarnwick.Pal/EnableApScan", token=None,
                                                   metadata=[("authorization", "Basic " + TOKEN)]),
           grpc.StatusCode.UNAUTHENTICATED)
    expect("token with extra text", s.call("/tarnwick.Pal/EnableApScan", token=TOKEN + "0"),
           grpc.StatusCode.UNAUTHENTICATED)


def test_concurrency_and_deadlines(s):
    count = 24
    start = time.monotonic()
    with futures.ThreadPoolExecutor(count) as pool:
        results = list(pool.map(lambda _: s.call("/tarnwick.testing.Frame/Sleep", b"\x08\xdc\x0b"), range(count)))
    elapsed = time.monotonic() - start
    check("concurrent slow calls all served", all(r[0] == grpc.StatusCode.OK for r in results),
          str([r[:2] for r in results if r[0] != grpc.StatusCode.OK]))
    # One after the other they would take 36 s.
    check("slow calls run side by side", elapsed < 20, f"{elapsed:.1f} s")
    # A quick call is not held up by slow ones in flight.
    with futures.ThreadPoolExecutor(2) as pool:
        slow = pool.submit(s.call, "/tarnwick.testing.Frame/Sleep", b"\x08\xb8\x17")
        time.sleep(0.3)
        quick = s.call("/tarnwick.Pal/EnableApScan")
        check("quick call beside a slow one", quick[0] == grpc.StatusCode.OK and not slow.done())
        slow.result()

    got = s.call("/tarnwick.testing.Frame/Sleep", b"\x08\xc0\xbb\x01", timeout=1.5)  # 24000 ms
    expect("client deadline", got, grpc.StatusCode.DEADLINE_EXCEEDED)
    check("operation cancelled at the client's deadline",
          s.wait_log(lambda e: e["message"] == "Sleep cancelled" and e["fields"].get("ms") == "24000") is not None)
    check("cancelled operation never finishes",
          s.wait_log(lambda e: e["message"] == "Sleep finished" and e["fields"].get("ms") == "24000", timeout=1) is None)


def test_server_timeout():
    s = Server(env={"TARNWICK_RPC_REQUEST_TIMEOUT_SECS": "2", "GRPC_VERBOSITY": "DEBUG"})
    try:
        check("gRPC core's lines are log events", s.wait_log(lambda e: e["target"] == "grpc") is not None)
        got = s.call("/tarnwick.testing.Frame/Sleep", b"\x08\xa0\x9c\x01", timeout=60)  # 20000 ms
        expect("request time-out", got, grpc.StatusCode.CANCELLED, "Timeout expired")
        check("operation cancelled at the request time-out",
              s.wait_log(lambda e: e["message"] == "Sleep cancelled" and e["fields"].get("ms") == "20000") is not None)
        expect("served after a time-out", s.call("/tarnwick.Pal/EnableApScan"), grpc.StatusCode.OK)
    finally:
        s.stop()


def test_http1(s):
    with socket.create_connection(("127.0.0.1", s.port), timeout=10) as sock:
        sock.sendall(b"POST /tarnwick.Pal/EnableApScan HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                     b"Content-Type: application/grpc\r\nContent-Length: 5\r\n\r\n\x00\x00\x00\x00\x00")
        data = b""
        try:
            while True:
                chunk = sock.recv(4096)
                if not chunk:
                    break
                data += chunk
        except (socket.timeout, ConnectionResetError):
            pass
    check("HTTP/1.1 request refused", not data.startswith(b"HTTP/1.1 2"), repr(data[:80]))
    expect("served after an HTTP/1.1 request", s.call("/tarnwick.Pal/EnableApScan"), grpc.StatusCode.OK)


def wait_events(s, n, timeout=30):
    end = time.monotonic() + timeout
    with s.lock:
        while len(s.events) < n and time.monotonic() < end:
            s.lock.wait(max(0.0, end - time.monotonic()))
        return [json.loads(e[len("EVENT "):]) for e in s.events]


def test_front_end_events(s):
    import services.head.models_pb2 as m
    ok = grpc.StatusCode.OK
    error = m.ErrorMessage.CreateMessageRequest(message=4).SerializeToString()
    expect("CreateError", s.call("/tarnwick.Head/CreateError", error), ok)
    expect("CreateError repeated", s.call("/tarnwick.Head/CreateError", error), ok)
    expect("CreateError negative", s.call("/tarnwick.Head/CreateError",
                                          m.ErrorMessage.CreateMessageRequest(message=-2).SerializeToString()), ok)
    expect("ClearError negative", s.call("/tarnwick.Head/ClearError",
                                         m.ErrorMessage.ClearMessageRequest(message=-2).SerializeToString()), ok)
    expect("ClearError not showing", s.call("/tarnwick.Head/ClearError",
                                            m.ErrorMessage.ClearMessageRequest(message=7).SerializeToString()), ok)
    expect("CreateWarning outside the enumeration", s.call(
        "/tarnwick.Head/CreateWarning", m.WarningMessage.CreateMessageRequest(message=2).SerializeToString()), ok)
    expect("CreateMessage", s.call("/tarnwick.Head/CreateMessage", b"\x08\x07"), ok)
    states = m.ServiceStateRequest(service_states=[m.ServiceState(
        service_uid="u1", service_title='Quote " and \\ and \n', service_category="c", state="Up",
        state_description="")])
    expect("UpdateServiceStates", s.call("/tarnwick.Head/UpdateServiceStates", states.SerializeToString()), ok)
    expect("UpdateServiceStates empty", s.call("/tarnwick.Head/UpdateServiceStates", b""), ok)
    got = wait_events(s, 2)
    check("service states go out at once, the notices wait for the front end", got == [
        {"event": "service_states", "payload": [{"service_uid": "u1", "service_title": 'Quote " and \\ and \n',
                                                 "service_category": "c", "state": "Up", "state_description": ""}]},
        {"event": "service_states", "payload": []}], str(got))

    s.proc.stdin.write('EMIT {"event": "app-live", "payload": null}\n')
    s.proc.stdin.flush()
    check("app-live handled", s.wait_log(lambda e: e["message"] == "Front end is live") is not None)
    got = wait_events(s, 7)[2:]
    want = [{"event": "runtime_error", "payload": '{"message":4}'},
            {"event": "runtime_error", "payload": '{"message":-2}'},
            {"event": "runtime_error_resolved", "payload": '{"message":-2}'},
            {"event": "warning", "payload": '{"message":2}'},
            {"event": "configured", "payload": '""'}]
    check("notices after app-live, repeats and unmatched ends dropped", got == want, str(got))
    s.proc.stdin.write('EMIT {"event": "app-live", "payload": null}\n')
    s.proc.stdin.flush()
    got = wait_events(s, 9)[7:]
    check("a reloaded page is shown what is still showing", sorted(json.dumps(e) for e in got) == sorted(
        json.dumps(e) for e in [want[0], want[3]]), str(got))
    expect("ClearWarning", s.call("/tarnwick.Head/ClearWarning",
                                  m.WarningMessage.ClearMessageRequest(message=2).SerializeToString()), ok)
    got = wait_events(s, 10)[9:]
    check("ClearWarning delivered", got == [{"event": "warning_resolved", "payload": '{"message":2}'}], str(got))
    time.sleep(0.5)
    check("nothing more", len(wait_events(s, 0)) == 10, str(wait_events(s, 0)))


def test_start_and_stop():
    s = Server()
    line = s.wait_log(lambda e: e["message"].startswith("Starting RPC server at "))
    check("INFO line names the port", line is not None and line["level"] == "INFO"
          and line["message"] == f"Starting RPC server at 127.0.0.1:{s.port}", str(line))
    check("every level logged", s.wait_log(lambda e: e["level"] == "TRACE") is not None)
    check("ends at the end of standard input", s.stop() == 0)
    s = Server()
    s.proc.send_signal(signal.SIGTERM)
    check("ends on SIGTERM", s.proc.wait(timeout=30) == 0)
    with tempfile.NamedTemporaryFile("w") as f:
        f.write("\n")
        f.flush()
        code = subprocess.run([ARGS.driver, "--token-file", f.name], stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=30).returncode
        check("empty token refused", code == 2, str(code))
    code = subprocess.run([ARGS.driver], stdin=subprocess.DEVNULL, capture_output=True, timeout=30).returncode
    check("token file required", code == 2, str(code))


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--python-dir", required=True)
    ARGS = parser.parse_args()
    sys.path.insert(0, ARGS.python_dir)
    s = Server()
    try:
        for test in [test_paths, test_bodies, test_sizes, test_metadata_and_statuses, test_token,
                     test_concurrency_and_deadlines, test_http1, test_front_end_events]:
            try:
                test(s)
            except Exception:
                traceback.print_exc()
                FAILURES.append(test.__name__)
        check("still serving after every case", s.call("/tarnwick.Pal/EnableApScan")[0] == grpc.StatusCode.OK)
    finally:
        check("clean exit", s.stop() == 0)
    for test in [test_server_timeout, test_start_and_stop]:
        try:
            test()
        except Exception:
            traceback.print_exc()
            FAILURES.append(test.__name__)
    return summary()


def summary():
    """The closing line and exit code of a run."""
    if FAILURES:
        print(f"{len(FAILURES)} failed: {FAILURES}")
        return 1
    print("all passed")
    return 0


def run_all(cases):
    """Runs each (test, argument) pair; a test that raises counts as failed. The run's exit code."""
    for test, argument in cases:
        try:
            test(argument)
        except Exception:
            traceback.print_exc()
            FAILURES.append(test.__name__)
    return summary()


def run_in_temp(args, test):
    """Runs test(root) with a temporary folder as root, for scripts that reuse this harness."""
    global ARGS
    ARGS = args
    sys.path.insert(0, args.python_dir)
    with tempfile.TemporaryDirectory() as root:
        return run_all([(test, root)])


if __name__ == "__main__":
    sys.exit(main())
