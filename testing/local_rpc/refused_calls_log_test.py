"""Calls without a valid bearer token, from another client of the loopback port, through
local_rpc_serve with the program's logging on a temporary folder: 20,000 refused calls, as fast as
they go, grow the encrypted log files and the program's standard output by at most 64 KiB each,
and every one of them is still refused.

Usage: refused_calls_log_test.py --driver PATH --python-dir DIR
"""
import argparse
import os
import sys
import tempfile
import time

import grpc

import local_rpc_serve_test as base
from local_rpc_serve_test import check, expect

CALLS = 20_000
IN_FLIGHT = 500
BOUND = 64 * 1024
WARNING = "Refused calls without a valid bearer token"
FIRST_PATH = "/tarnwick.Head/GetSecret"


def sizes(log_dir, stdout_log):
    files = sum(os.path.getsize(os.path.join(log_dir, n)) for n in os.listdir(log_dir))
    return files, os.path.getsize(stdout_log)


def flood(s):
    """CALLS refused calls, IN_FLIGHT at a time: without a token, with another token, with another
    scheme. Their status codes, counted."""
    refusals = [[], [("authorization", "Bearer " + "3e" * 32)], [("authorization", "Basic " + base.TOKEN)]]
    paths = ["/tarnwick.Pal/EnableApScan", "/tarnwick.Head/GetSecret", "/tarnwick.Other/X"]
    codes = {}
    sent = 0
    while sent < CALLS:
        batch = []
        for _ in range(min(IN_FLIGHT, CALLS - sent)):
            stub = s.channel.unary_unary(paths[sent % len(paths)])
            batch.append(stub.future(b"", metadata=refusals[sent % len(refusals)], timeout=30))
            sent += 1
        for call in batch:
            try:
                call.result()
                code = grpc.StatusCode.OK
            except grpc.RpcError as e:
                code = e.code()
            codes[code] = codes.get(code, 0) + 1
    return codes


def test_refused_calls_do_not_fill_the_log(root):
    log_dir = os.path.join(root, "logs")
    os.makedirs(log_dir)
    stdout_log = os.path.join(root, "stdout.log")
    s = base.Server(env={"QEV_ZERUZ_ID": "refused-calls-agent"}, test_methods=False,
                    args=["--log-dir", log_dir, "--stdout-log", stdout_log])
    try:
        check("server started", s.wait_log(lambda e: e["message"].startswith("Starting RPC server at ")) is not None)
        expect("a first refused call", s.call(FIRST_PATH, token=None), grpc.StatusCode.UNAUTHENTICATED)
        first = s.wait_log(lambda e: e["message"] == WARNING)
        check("the first refused call is logged at once, with its path",
              first is not None and first["level"] == "WARN" and first["fields"] == {"count": "1", "path": FIRST_PATH},
              str(first))
        # The log files are written by a thread of their own; the start-up's lines are there by now.
        time.sleep(1)
        before = sizes(log_dir, stdout_log)

        start = time.monotonic()
        codes = flood(s)
        elapsed = time.monotonic() - start
        print(f"     {CALLS} refused calls in {elapsed:.1f} s")
        check("every call refused", codes == {grpc.StatusCode.UNAUTHENTICATED: CALLS}, str(codes))
        expect("a call with the token is still served", s.call("/tarnwick.Pal/EnableApScan"), grpc.StatusCode.OK)
        warnings = [e for e in s.logs if e["message"] == WARNING]
        check("within the minute no further warning", len(warnings) == 1, f"{len(warnings)} warnings")
    finally:
        # The driver writes the log lines still queued before it ends.
        check("clean exit", s.stop() == 0)
    after = sizes(log_dir, stdout_log)
    grown = [a - b for a, b in zip(after, before)]
    print(f"     grown: log files {grown[0]} B, standard output {grown[1]} B")
    check("log files grow by at most 64 KiB", grown[0] <= BOUND, f"{grown[0]} bytes")
    check("standard output grows by at most 64 KiB", grown[1] <= BOUND, f"{grown[1]} bytes")
    with open(stdout_log, encoding="utf-8", errors="replace") as f:
        shown = [line for line in f if WARNING in line]
    check("standard output shows the one warning", len(shown) == 1 and FIRST_PATH in shown[0],
          f"{len(shown)} lines, the first {shown[:1]}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--python-dir", required=True)
    return base.run_in_temp(parser.parse_args(), test_refused_calls_do_not_fill_the_log)


if __name__ == "__main__":
    sys.exit(main())
