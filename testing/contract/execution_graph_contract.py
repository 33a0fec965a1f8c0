#!/usr/bin/python3
"""The execution_graph driver's contract: GRAPH / ITER / DONE on stdout, ERR and stop on a build error,
JSON log lines on stderr, exit 0 whatever the input, exit 2 with a usage line when called wrongly.

Usage: execution_graph_contract.py DRIVER
"""

import json
import subprocess
import sys

BUILT_IN = ["gateway", "dns_resolve", "connectivity", "ap_scan", "wifi_stats", "device_information",
            "device_gateway_connectivity"]


def device_config(names):
    return {"global": {"procedures": [{"name": n, "version": "3"} for n in names], "restrictions": [],
                       "test_unmanaged_networks": False}, "wifi": {}, "ethernet": {}}


def run(driver, stdin, *args):
    r = subprocess.run([driver, *args], input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    return r.returncode, r.stdout.decode(), r.stderr.decode()


def main():
    driver = sys.argv[1]
    failures = []

    def check(name, cond, detail=""):
        if not cond:
            failures.append(f"{name}: {detail}")

    base = {"tests": [{"service": "s1", "service_category": "internal", "target": "t", "host": "t", "type": "ping"},
                      {"service": "s2", "service_category": "internal", "target": "t", "host": "t", "type": "dns"}],
            "interface_type": "ethernet", "gateway_url": "https://gw.test",
            "device_uid": "00000000-0000-3000-8000-000000000001"}
    cases = [
        ("all succeed", [], ["ITER gateway wifi_stats device_information", "ITER dns_resolve",
                             "ITER connectivity device_gateway_connectivity icmp_ping", "DONE"]),
        ("gateway fails", ["gateway"], ["ITER gateway wifi_stats device_information", "DONE"]),
    ]
    for name, fail, expected in cases:
        doc = dict(base, device_config=device_config(BUILT_IN + ["icmp_ping"]), fail=fail)
        rc, out, err = run(driver, json.dumps(doc).encode())
        lines = out.splitlines()
        check(name, rc == 0 and lines[0].startswith("GRAPH ExecutionGraph { vertices: [DagVertex {")
              and lines[1:] == expected, out)
        events = [json.loads(line) for line in err.splitlines()]
        check(name + " log", all(set(e) == {"level", "target", "message", "fields"} for e in events), err)
        check(name + " left out", any(e["level"] == "WARN" and "(dns)" in e["message"] for e in events), err)

    errs = [
        ("missing manifest", dict(base, device_config=device_config(BUILT_IN)),
         "ERR Missing procedure manifest for script icmp_ping"),
        ("no global state", {"device_config": device_config(BUILT_IN), "tests": [], "interface_type": "wifi"},
         "ERR Tried to use global state before it was initialized"),
    ]
    for name, doc, expected in errs:
        rc, out, _ = run(driver, json.dumps(doc).encode())
        # A test's missing script only leaves that test out; the built-in one stops the build.
        if name == "missing manifest":
            check(name, rc == 0 and out.splitlines()[-1] == "DONE", out)
        else:
            check(name, rc == 0 and out == expected + "\n", out)
    doc = {"device_config": device_config(BUILT_IN[1:]), "tests": [], "interface_type": "wifi",
           "gateway_url": "g", "device_uid": "00000000-0000-3000-8000-000000000001"}
    rc, out, _ = run(driver, json.dumps(doc).encode())
    check("built-in missing", rc == 0 and out == "ERR Missing procedure manifest for script gateway\n", out)

    for garbage in [b"", b"\xff", b"[1]", b'{"device_config": 5}', b'{"a":' * 300]:
        rc, out, _ = run(driver, garbage)
        check(f"garbage {garbage[:10]!r}", rc == 0 and out.startswith("ERR "), out)
    rc, _, err = run(driver, b"{}", "extra")
    check("wrong call", rc != 0 and "usage:" in err, err)

    for f in failures:
        print("FAIL", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
