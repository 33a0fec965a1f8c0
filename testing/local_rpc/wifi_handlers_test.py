"""The Wi-Fi handlers of the local RPC server, through local_rpc_serve on scripted WLAN worlds.

Usage: wifi_handlers_test.py --driver PATH --python-dir DIR [--script-run PATH]

The server runs inside a network namespace whose one link (wl0) has a default gateway in a second
namespace, so it is the connected interface; a sysfs tree of the test's own makes wl0 a wireless
adapter (or not). The scripted world (TARNWICK_WLAN_FIXTURE) answers for wl0. The test re-runs
itself inside the namespace to reach the server's loopback address; the namespaces are removed
at the end.
"""
import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import local_rpc_serve_test as serve  # noqa: E402

check = serve.check

ARGS = None
TOKEN = "5a" * 32

CONNECTED_BSSID = "0A:1B:2C:3D:4E:5F"
# A WPS element whose Device Name is "AP1".
WPS_IES = "dd0b 0050f204 1011 0003 415031"


def msm(code, bssid=CONNECTED_BSSID, reason=0):
    return {"after_scan": True, "after_ms": 50, "source": 16, "code": code,
            "msm": {"ssid": "CorpNet", "bssid": bssid, "profile": "CorpNet", "reason": reason}}


def world(bss=None, refresh=True, roam=False, connection_bssid=CONNECTED_BSSID):
    notifications = []
    if roam:
        notifications += [msm(5), msm(3), msm(6, bssid="0A:1B:2C:3D:4E:60")]
    if refresh:
        notifications.append({"after_scan": True, "after_ms": 150, "source": 8, "code": 26})
    return {
        "interfaces": [{
            "name": "wl0", "index": 2,
            "connection": {"ssid": "CorpNet", "bssid": connection_bssid, "phy_type": 8,
                           "signal_quality": 55, "tx_rate_kbps": 866700, "rx_rate_kbps": 650000,
                           "auth_algorithm": 7, "cipher_algorithm": 4, "profile": "CorpNet"},
            "channel": 36,
            "bss": bss if bss is not None else [
                {"ssid": "CorpNet", "bssid": CONNECTED_BSSID, "rssi": -58, "frequency_khz": 5180000,
                 "phy_type": 8, "secured": True, "ies": WPS_IES},
                {"ssid": "CorpNet", "bssid": "0A:1B:2C:3D:4E:60", "rssi": -70, "frequency_khz": 5200000,
                 "phy_type": 8, "secured": True, "ies": ""},
                {"ssid": "Lab", "bssid": "02:00:00:00:00:01", "rssi": -40, "frequency_khz": 2437000,
                 "phy_type": 7, "secured": False, "ies": "0003 4c6162"},
                {"ssid": "Odd", "bssid": "02:00:00:00:00:02", "rssi": -80, "frequency_khz": 5900000,
                 "phy_type": 8, "secured": False, "ies": ""},
                {"ssid": "", "bssid": "02:00:00:00:00:03", "rssi": -60, "frequency_khz": 2412000,
                 "phy_type": 7, "secured": False, "ies": ""},
            ],
            "networks": [
                {"ssid": "CorpNet", "auth_algorithm": 7, "cipher_algorithm": 4, "profile": "CorpNet"},
                {"ssid": "CorpNet", "auth_algorithm": 1, "cipher_algorithm": 0},
                {"ssid": "", "auth_algorithm": 1, "cipher_algorithm": 0},
                {"ssid": "Lab", "auth_algorithm": 1, "cipher_algorithm": 0},
                {"ssid": "Odd", "auth_algorithm": 1, "cipher_algorithm": 0},
            ],
        }],
        "notifications": notifications,
    }


class Server:
    """One local_rpc_serve on a scripted world, inside the current (client) namespace."""

    def __init__(self, fixture, sysfs, extra_env=None):
        import grpc
        self.dir = tempfile.TemporaryDirectory()
        base = pathlib.Path(self.dir.name)
        (base / "token").write_text(TOKEN)
        (base / "world.json").write_text(json.dumps(fixture))
        env = dict(os.environ, TARNWICK_WLAN_FIXTURE=str(base / "world.json"), TARNWICK_SYSFS_ROOT=sysfs,
                   TARNWICK_PUBLIC_IP_URL="https://127.0.0.1:1/")
        env.update(extra_env or {})
        self.proc = subprocess.Popen([ARGS.driver, "--token-file", str(base / "token")], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, text=True)
        self.logs = []
        self.lock = threading.Lock()
        threading.Thread(target=self._read_logs, daemon=True).start()
        first = self.proc.stdout.readline().strip()
        assert first.startswith("PORT "), f"first line {first!r}"
        self.channel_target = f"127.0.0.1:{first.split()[1]}"
        self.channel = grpc.insecure_channel(self.channel_target)

    def _read_logs(self):
        for line in self.proc.stderr:
            with self.lock:
                self.logs.append(json.loads(line))

    def logged(self, level, prefix, within=10):
        """Whether such a line was logged; waits up to `within` seconds for it, since the lines are
        read on another thread and may trail the reply."""
        return self.wait_log(lambda e: e["level"] == level and e["message"].startswith(prefix), within)

    def wait_log(self, predicate, timeout=30):
        end = time.monotonic() + timeout
        while True:
            with self.lock:
                if any(predicate(e) for e in self.logs):
                    return True
            if time.monotonic() >= end:
                return False
            time.sleep(0.05)

    def call(self, method, request, reply_type, timeout=60):
        import grpc
        stub = self.channel.unary_unary(f"/tarnwick.Pal/{method}", request_serializer=lambda m: m.SerializeToString(),
                                        response_deserializer=reply_type.FromString)
        try:
            return grpc.StatusCode.OK, "", stub(request, metadata=[("authorization", f"Bearer {TOKEN}")], timeout=timeout)
        except grpc.RpcError as e:
            return e.code(), e.details(), None

    def stop(self):
        self.channel.close()
        self.proc.stdin.close()
        return self.proc.wait(timeout=30)


def pb():
    from services.pal import network_context_pb2, scan_pb2
    from google.protobuf import empty_pb2
    return network_context_pb2, scan_pb2, empty_pb2


def test_wireless_world(sysfs):
    import grpc
    nc, scan, empty = pb()
    s = Server(world(roam=True), sysfs)
    try:
        code, _, reply = s.call("GetWifiContext", empty.Empty(), nc.GetWifiContextResponse)
        check("wifi context answers", code == grpc.StatusCode.OK and reply.HasField("wifi_context"), str(code))
        w = reply.wifi_context
        got = (w.ssid, w.channel, w.frequency, w.band, w.phy_mode, w.bit_rate, w.signal_level, w.ap_mac, w.ap_name)
        want = ("CorpNet", "36", "5.18", "5", "802.11ac", "866.7", "-72", CONNECTED_BSSID, "AP1")
        check("wifi context fields", got == want, f"{got}")
        check("no signal noise", not w.HasField("signal_noise"))

        code, _, reply = s.call("CheckWifiAssociation", nc.AssociationRequest(interface="whatever"), nc.AssociationResponse)
        check("associated", code == grpc.StatusCode.OK and reply.result == "connected", f"{code} {reply}")

        # The start-up scan's notifications (a roam among them) went by before tracking starts.
        check("start-up notifications went unheard", s.wait_log(
            lambda e: e["message"].startswith("Windows notification dropped due to no receivers") and
            "ScanListRefresh" in e["message"]))
        code, _, reply = s.call("GetRoamEvents", empty.Empty(), scan.RoamEvents.Response)
        check("first roam events call is empty", code == grpc.StatusCode.OK and len(reply.events) == 0, f"{code}")

        # The scan's notifications carry a roam (start, authenticating, end) and the refresh.
        code, _, reply = s.call("ApScan", scan.ApScan.Request(), scan.ApScan.Response)
        rows = [(n.ssid, n.bssid, n.channel, n.band, n.frequency, n.rssi, n.security) for n in reply.results] if reply else []
        want_rows = [("CorpNet", CONNECTED_BSSID, 36, "5", 5180, -58, "WPA2 Personal"),
                     ("CorpNet", "0A:1B:2C:3D:4E:60", 40, "5", 5200, -70, "WPA2 Personal"),
                     ("Lab", "02:00:00:00:00:01", 6, "2.4", 2437, -40, "None")]
        check("scan lists each BSS once, hidden and out-of-band ones left out", rows == want_rows, f"{code} {rows}")
        check("scan keeps the raw elements", reply is not None and reply.results[2].information_elements == bytes.fromhex("00034c6162"))
        check("a BSS in no band is logged", s.logged("ERROR", "Error with AP scan entity"))
        check("the refresh ended the wait", not s.logged("WARN", "No scan list refresh within", within=0))

        events = []
        end = time.monotonic() + 30
        while not events and time.monotonic() < end:
            code, _, reply = s.call("GetRoamEvents", empty.Empty(), scan.RoamEvents.Response)
            events = list(reply.events) if reply else []
            if not events:
                time.sleep(0.2)
        check("a roam becomes one event", [(e.reason, e.HasField("message")) for e in events] == [(3, False)],
              f"{events}")
        code, _, reply = s.call("GetRoamEvents", empty.Empty(), scan.RoamEvents.Response)
        check("taken events are gone", reply is not None and len(reply.events) == 0)

        kept = scan.PreserveRequest(events=[scan.RoamEvent(reason=1, message="a"), scan.RoamEvent(reason=4, message="b")])
        code, _, _ = s.call("PreserveRoamEvents", kept, empty.Empty)
        code, _, reply = s.call("GetRoamEvents", empty.Empty(), scan.RoamEvents.Response)
        got = [(e.reason, e.message) for e in reply.events] if reply else None
        check("preserved events come back first, in order", got == [(1, "a"), (4, "b")], f"{got}")

        code, _, reply = s.call("ApScan", scan.ApScan.Request(active_scan=True, ssid="Lab"), scan.ApScan.Response)
        # The listing reads the BSS list with the scan's filter, so only that SSID's BSSs remain.
        check("a directed scan lists its SSID's BSSs", code == grpc.StatusCode.OK and
              [n.bssid for n in reply.results] == ["02:00:00:00:00:01"], f"{code} {reply}")
        code, detail, _ = s.call("ApScan", scan.ApScan.Request(active_scan=True, ssid="x" * 33), scan.ApScan.Response)
        check("an SSID over 32 bytes is refused", code == grpc.StatusCode.INVALID_ARGUMENT, f"{code} {detail}")

        s.call("DisableApScan", empty.Empty(), empty.Empty)
        code, _, reply = s.call("ApScan", scan.ApScan.Request(), scan.ApScan.Response)
        check("scans disabled: empty list", code == grpc.StatusCode.OK and len(reply.results) == 0, f"{code}")
        s.call("EnableApScan", empty.Empty(), empty.Empty)

        code, _, reply = s.call("GetNetworkContext", empty.Empty(), nc.GetNetworkContextResponse)
        check("network context of a Wi-Fi connection", code == grpc.StatusCode.OK and
              reply.network_context.gateway_address == "10.78.0.1" and
              not reply.network_context.wired_dot1x_auth_detected, f"{code} {reply}")
    finally:
        check("clean exit", s.stop() == 0)


def test_worlds_without_refresh_or_match(sysfs):
    import grpc
    nc, scan, empty = pb()
    # No refresh ever comes: the scan still answers, after its bound, with what the system holds.
    s = Server(world(refresh=False, connection_bssid="0A:1B:2C:3D:4E:99"), sysfs, {"TARNWICK_AP_SCAN_WAIT_SECS": "1"})
    try:
        code, _, reply = s.call("ApScan", scan.ApScan.Request(), scan.ApScan.Response, timeout=30)
        check("a scan without refresh answers after its bound", code == grpc.StatusCode.OK and len(reply.results) == 3,
              f"{code}")
        check("the bound is logged", s.logged("WARN", "No scan list refresh within 1000 ms"))
        code, _, reply = s.call("GetWifiContext", empty.Empty(), nc.GetWifiContextResponse)
        w = reply.wifi_context if reply else None
        check("a BSSID not in the list: no band, frequency or name", w is not None and w.ssid == "CorpNet" and
              not w.HasField("band") and not w.HasField("frequency") and not w.HasField("ap_name") and
              w.channel == "36" and w.signal_level == "-72", f"{code} {w}")
    finally:
        check("clean exit (no refresh)", s.stop() == 0)


def test_wired_world(sysfs):
    import grpc
    nc, scan, empty = pb()
    s = Server(world(), sysfs)
    try:
        code, _, reply = s.call("GetWifiContext", empty.Empty(), nc.GetWifiContextResponse)
        check("wired: no wifi context", code == grpc.StatusCode.OK and not reply.HasField("wifi_context"), f"{code}")
        code, detail, _ = s.call("ApScan", scan.ApScan.Request(), scan.ApScan.Response)
        check("wired: no scan", code == grpc.StatusCode.FAILED_PRECONDITION and
              detail == "No connected wireless network interface, skipping AP scan", f"{code} {detail}")
        code, _, reply = s.call("CheckWifiAssociation", nc.AssociationRequest(), nc.AssociationResponse)
        check("wired: associated", reply is not None and reply.result == "connected")
    finally:
        check("clean exit (wired)", s.stop() == 0)


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {field} for {pid}")


# Hands back 100 events of a megabyte each (a three-byte character repeated), two a call, each call
# awaited before the next.
PRESERVING_SCRIPT = """
function varint(n, out) { while (n > 127) { out.push((n & 127) | 128); n = Math.floor(n / 128); } out.push(n); }
const message = [];
for (let i = 0; i < 333334; ++i) message.push(0xe2, 0x82, 0xac);
const event = [0x08, 7, 0x12];
varint(message.length, event);
for (let i = 0; i < message.length; ++i) event.push(message[i]);
// Two events a call; the first one's reason changes from call to call.
const request = [];
const reasonAt = [];
for (let k = 0; k < 2; ++k) {
  request.push(0x0a);
  varint(event.length, request);
  reasonAt.push(request.length + 1);
  for (let i = 0; i < event.length; ++i) request.push(event[i]);
}
async function main() {
  for (let call = 0; call < 50; ++call) {
    request[reasonAt[0]] = 1 + (call % 4);
    const r = JSON.parse(await _tarnwickCallPal('PreserveRoamEvents', request));
    if (!r.success) throw new Error('call ' + call + ': ' + r.error_message);
  }
  _tarnwickSetExecutionResult({success: true});
}
main();
"""


def test_script_preserved_events(sysfs):
    """A script hands back 100 events of 1 MB: the server keeps a kilobyte of each, grows by about a
    megabyte, keeps it no longer than the events, and every line that repeats them stays within
    16 KiB, the bridge's in the script's process included."""
    import grpc
    nc, scan, empty = pb()
    s = Server(world(), sysfs)
    try:
        code, _, _ = s.call("GetRoamEvents", empty.Empty(), scan.RoamEvents.Response)
        check("tracking started", code == grpc.StatusCode.OK)
        rest = status_kib(s.proc.pid, "VmRSS")
        doc = {"script": PRESERVING_SCRIPT, "arguments": None, "timeout_secs": 120, "procedure": None,
               "context": {"network_key": "net"}}
        began = time.monotonic()
        out = subprocess.run([ARGS.script_run, "--pal", s.channel_target, "--rpc-token", TOKEN],
                             input=json.dumps(doc), capture_output=True, text=True, timeout=300)
        took = time.monotonic() - began
        lines = [json.loads(l) for l in out.stdout.splitlines() if l.startswith("{")]
        check("the script ran to its end", lines and lines[-1] == {"result": {"success": True}},
              f"{lines[-1:] if lines else out.stdout[-500:]}")
        bridge = [l["log"]["message"] for l in lines if "log" in l and l["log"]["message"].startswith("Preserving ")]
        check("the bridge wrote one line a call", len(bridge) == 50, f"{len(bridge)}")
        check("each bridge line within 16 KiB", max(len(m.encode()) for m in bridge) <= 16384,
              f"{max(len(m.encode()) for m in bridge)}")
        # The server hands a burst's freed memory back once the burst is over.
        time.sleep(1.5)
        grown = status_kib(s.proc.pid, "VmRSS") - rest
        with s.lock:
            listed = [e["message"] for e in s.logs if e["message"].startswith("New events list ")]
        check("the store wrote one line a call", len(listed) == 50, f"{len(listed)}")
        longest = max(len(m.encode()) for m in listed)
        check("each store line within 16 KiB", longest <= 16384, f"{longest}")
        print(f"preserving 100 events of 1 MB: {took:.1f} s, the server {grown} KiB above its start, "
              f"peak {status_kib(s.proc.pid, 'VmHWM') - rest} KiB, longest lines {longest} B (store), "
              f"{max(len(m.encode()) for m in bridge)} B (bridge)")
        # gRPC keeps a few request buffers of its own; the events themselves are 100 KiB.
        check("the server grows by about a megabyte", grown <= 3 * 1024, f"{grown} KiB")
        code, _, reply = s.call("GetRoamEvents", empty.Empty(), scan.RoamEvents.Response)
        got = [(e.reason, e.message) for e in reply.events] if reply else []
        kept = "\u20ac" * 341 + " [cut]"
        # Each call's events go ahead of those handed back before: the last call's come first.
        check("the events come back cut", len(got) == 100 and all(m == kept for _, m in got) and
              [r for r, _ in got[:4]] == [2, 7, 1, 7], f"{len(got)} {got[:1]}")
    finally:
        check("clean exit (preserved events)", s.stop() == 0)


def inner():
    sys.path.insert(0, ARGS.python_dir)
    tests = [(test_wireless_world, ARGS.wireless_sysfs),
             (test_worlds_without_refresh_or_match, ARGS.wireless_sysfs),
             (test_wired_world, ARGS.wired_sysfs)]
    if ARGS.script_run:
        tests.append((test_script_preserved_events, ARGS.wireless_sysfs))
    return serve.run_all(tests)


def outer():
    tag = str(os.getpid())
    client, gateway = f"tw27c{tag}", f"tw27g{tag}"
    with tempfile.TemporaryDirectory() as d:
        wireless, wired = pathlib.Path(d) / "wireless", pathlib.Path(d) / "wired"
        (wireless / "class/net/wl0/wireless").mkdir(parents=True)
        (wired / "class/net/wl0").mkdir(parents=True)
        try:
            for cmd in [f"ip netns add {client}", f"ip netns add {gateway}",
                        f"ip link add wl0 netns {client} type veth peer name gw0 netns {gateway}",
                        f"ip -n {client} link set lo up", f"ip -n {client} addr add 10.78.0.2/24 dev wl0",
                        f"ip -n {client} link set wl0 up", f"ip -n {gateway} addr add 10.78.0.1/24 dev gw0",
                        f"ip -n {gateway} link set gw0 up", f"ip -n {client} route add default via 10.78.0.1"]:
                subprocess.run(cmd.split(), check=True, capture_output=True)
            # The gateway's hardware address is known before the server looks for it.
            subprocess.run(["ip", "netns", "exec", client, "ping", "-c", "1", "-W", "5", "10.78.0.1"], capture_output=True)
            return subprocess.run(["ip", "netns", "exec", client, sys.executable, __file__, "--inner",
                                   "--driver", ARGS.driver, "--python-dir", ARGS.python_dir,
                                   "--wireless-sysfs", str(wireless), "--wired-sysfs", str(wired)] +
                                  (["--script-run", ARGS.script_run] if ARGS.script_run else [])).returncode
        finally:
            for ns in (client, gateway):
                subprocess.run(["ip", "netns", "del", ns], capture_output=True)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--python-dir", required=True)
    parser.add_argument("--inner", action="store_true")
    parser.add_argument("--wireless-sysfs")
    parser.add_argument("--wired-sysfs")
    parser.add_argument("--script-run")
    ARGS = parser.parse_args()
    return inner() if ARGS.inner else outer()


if __name__ == "__main__":
    sys.exit(main())
