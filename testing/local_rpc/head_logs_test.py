"""The Head device facts, debug logs and log level through local_rpc_serve with the program's
logging started on a temporary log folder; archives are read back with Python's zipfile. The
archives' "context" entry is read on fake machines (--platform-fixture, a scripted WLAN world).

Usage: head_logs_test.py --driver PATH --python-dir DIR
"""
import argparse
import io
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time
import zipfile

import grpc

import debug_logs_memory_bench as bench
import local_rpc_serve_test as base
import pal_handlers_test as pal
import wifi_handlers_test as wifi
from local_rpc_serve_test import check, expect

OK = grpc.StatusCode.OK


def entries(reply_bytes, models):
    archive = models.Logging.DebugLogsResponse.FromString(reply_bytes).result
    with zipfile.ZipFile(io.BytesIO(archive)) as z:
        return [(i.filename, z.read(i).decode("utf-8", "replace")) for i in z.infolist()], len(archive)


def debug_logs(s, models, log_type=None):
    req = models.Logging.DebugLogsRequest()
    if log_type is not None:
        req.options.log_type = log_type
    return s.call("/tarnwick.Head/GetDebugLogs", req.SerializeToString())


def log_level(s, models, level=None):
    req = models.UpdateLogLevelRequest()
    if level is not None:
        req.log_level = level
    return s.call("/tarnwick.Head/UpdateLogLevel", req.SerializeToString())


# Nothing listens there: the public address is never asked of anything beyond loopback.
CLOSED_IP_INFO = "https://127.0.0.1:1/"


def test_device_and_logs(root):
    import services.head.models_pb2 as models
    log_dir = os.path.join(root, "logs")
    os.makedirs(log_dir)
    s = base.Server(env={"QEV_ZERUZ_ID": "head-logs-agent", "TARNWICK_PUBLIC_IP_URL": CLOSED_IP_INFO}, test_methods=False,
                    args=["--log-dir", log_dir])
    try:
        code, text, reply = s.call("/tarnwick.Head/GetDeviceContext")
        if code == OK:
            mac = models.GetDeviceContextResponse.FromString(reply).mac_address
            check("MAC address text", re.fullmatch(r"([0-9A-F]{2}:){5}[0-9A-F]{2}", mac) is not None, mac)
        else:
            check("device context failure is UNKNOWN and logged", code == grpc.StatusCode.UNKNOWN and
                  s.wait_log(lambda e: e["message"] == "Error getting DeviceContext") is not None, f"{code} {text}")
        code, text, reply = s.call("/tarnwick.Head/GetSystemInformation")
        check("system information", code == OK or code == grpc.StatusCode.UNKNOWN, f"{code} {text}")
        expect("app activity", s.call("/tarnwick.Head/GetAppActivity"), OK)
        for path in ("/tarnwick.Head/Shutdown", "/tarnwick.Head/CheckShutdown"):
            expect(path, s.call(path, b"\x08\x05" if path.endswith("/Shutdown") else b""),
                   grpc.StatusCode.UNIMPLEMENTED, "not implemented")

        bad = log_level(s, models, "tarnwick=loud")
        check("bad filter refused", bad[0] == grpc.StatusCode.INTERNAL and
              bad[1].startswith("Failed to update file log level: Invalid log filter 'tarnwick=loud': "), str(bad[:2]))
        err = s.wait_log(lambda e: e["message"] == "Failed to update file log level")
        check("bad filter logged with err", err is not None and err["level"] == "ERROR" and "err" in err["fields"], str(err))
        check("request logged, present",
              s.wait_log(lambda e: e["message"] == 'Received log level update: Some("tarnwick=loud")') is not None)
        expect("trace level", log_level(s, models, "trace"), OK)
        expect("an error notice", s.call("/tarnwick.Head/CreateError", b"\x08\x0d"), OK)

        expect("refused log type with a separator", debug_logs(s, models, "../x"), grpc.StatusCode.INTERNAL)
        expect("refused empty log type", debug_logs(s, models, ""), grpc.StatusCode.INTERNAL)
        expect("refused log type named like a log file", debug_logs(s, models, "logs.merged"), grpc.StatusCode.INTERNAL)
        check("nothing written by refusals", not os.path.exists(os.path.join(root, "x")) and
              all(n.startswith("logs") for n in os.listdir(log_dir)), str(os.listdir(log_dir)))

        # The log files are written by a thread of their own: wait until the trace line is there.
        found = None
        end = time.monotonic() + 30
        while time.monotonic() < end and found is None:
            code, text, reply = debug_logs(s, models)
            if code == OK:
                names, size = entries(reply, models)
                if any("Received Create Error request" in t for n, t in names if n.startswith("logs")):
                    found = (names, size)
            time.sleep(0.2)
        check("trace lines reach the log files after the level change", found is not None)
        if found:
            names, size = found
            check("context entry last", names[-1][0] == "context" and names[-1][1].startswith("{"), names[-1][0])
            check("archive size traced", s.wait_log(lambda e: e["message"] == f"Returning compressed logs with size {size}b")
                  is not None)
        expect("default level restored", log_level(s, models), OK)
        check("request logged, absent", s.wait_log(lambda e: e["message"] == "Received log level update: None") is not None)

        code, text, reply = debug_logs(s, models, "merged.log")
        check("merged archive", code == OK, f"{code} {text}")
        if code == OK:
            names, _ = entries(reply, models)
            check("merged entries", [n for n, _ in names] == ["merged.log", "context"], str([n for n, _ in names]))
            check("merged holds the log text", "Received Create Error request" in names[0][1])
        code, text, reply = debug_logs(s, models)
        check("the merged file stays behind and is archived too",
              code == OK and "merged.log" in [n for n, _ in entries(reply, models)[0]], f"{code} {text}")
    finally:
        s.stop()


WL0 = {"index": 3, "name": "wl0", "if_type": 71, "mac": "02:00:00:00:AB:07", "ipv4": ["10.78.0.2/24"],
       "gateway": {"mac": "0A:0B:0C:0D:0E:07", "ipv4": ["10.78.0.1"]}}
TOP_KEYS = ["all_interfaces", "commit_hash", "log_upload_time", "naive_default_interface", "network_context",
            "system_info", "wifi_context", "zeruz_start_time", "zeruz_version"]
WIFI_KEYS = ["ap_mac", "ap_name", "band", "bit_rate", "channel", "frequency", "mcs_index", "phy_mode", "security",
             "signal_level", "signal_noise", "ssid"]


def fake_machine_server(root, name, interfaces, env=None):
    machine = pal.Machine(os.path.join(root, name))
    # The system knows the wireless link by its name, as it knows eth0.
    machine.write("sys/class/net/wl0/ifindex", "3\n")
    machine.write("sys/class/net/wl0/type", "1\n")
    machine.write("sys/class/net/wl0/operstate", "up\n")
    (machine.root / "sys/class/net/wl0/wireless").mkdir()
    log_dir = os.path.join(root, name, "logs")
    os.makedirs(log_dir)
    full = {"TARNWICK_SYSFS_ROOT": str(machine.root / "sys"), "TARNWICK_PROCFS_ROOT": str(machine.root / "proc"),
            "TARNWICK_LEASE_DIR": str(machine.root / "leases"), "TARNWICK_PUBLIC_IP_URL": CLOSED_IP_INFO,
            "QEV_ZERUZ_ID": "head-logs-agent"}
    full.update(env or {})
    return machine, base.Server(env=full, test_methods=False,
                                args=["--log-dir", log_dir, "--platform-fixture", machine.fixture(interfaces)])


def archived_context(s, models, timeout=30):
    """The raw "context" entry of a GetDebugLogs archive of every log file, or the failed call."""
    req = models.Logging.DebugLogsRequest()
    code, text, reply = s.call("/tarnwick.Head/GetDebugLogs", req.SerializeToString(), timeout=timeout)
    if code != OK:
        return None, f"{code} {text}"
    named = dict(entries(reply, models)[0])
    return named.get("context"), "no context entry"


def pairs(text):
    """The JSON text with every object as its (key, value) pairs, in written order."""
    return json.loads(text, object_pairs_hook=lambda p: p)


def test_context_entries(root):
    """The "context" entry holds what the platform layer gathers on the machine of the fixture."""
    import services.head.models_pb2 as models
    world_file = os.path.join(root, "world.json")
    world = wifi.world()
    world["interfaces"][0]["index"] = WL0["index"]
    with open(world_file, "w") as f:
        json.dump(world, f)
    wireless = {"TARNWICK_WLAN_FIXTURE": world_file}
    system_info = {"CsModel": "Model 9", "CsName": "ws-17", "OsName": "Debian GNU/Linux 12 (bookworm)"}
    wired_network = {"dns_servers": ["10.0.0.53", "10.0.0.54"], "gateway_address": "10.0.0.1", "isp": None,
                     "public_ip_address": None, "wired_dot1x_auth_detected": False}
    wifi_network = dict(wired_network, gateway_address="10.78.0.1")
    no_gateway = dict(pal.ETH0)
    del no_gateway["gateway"]
    # name, interfaces, environment, wifi_context wanted (None: null), network_context wanted
    cases = [
        ("wired", [pal.ETH0], {}, None, wired_network),
        ("wired beside a Wi-Fi world", [pal.ETH0], wireless, None, wired_network),
        ("wifi", [WL0], wireless, {
            "ap_mac": "0A:1B:2C:3D:4E:5F", "ap_name": "AP1", "band": "Five", "bit_rate": {"speed": 866.7, "unit": "Mbps"},
            "channel": "36", "frequency": "5.18", "mcs_index": None, "phy_mode": "802.11ac", "security": "WPA2 Personal",
            "signal_level": -72, "signal_noise": None, "ssid": "CorpNet"}, wifi_network),
        ("nothing connected", [no_gateway], wireless, None, None),
    ]
    for name, interfaces, env, want_wifi, want_network in cases:
        _, s = fake_machine_server(root, name.replace(" ", "-"), interfaces, env)
        try:
            text, why = archived_context(s, models)
            check(f"{name}: the context is an object", text is not None and text.startswith("{"), f"{why} {text!r}")
            if text is None or not text.startswith("{"):
                continue
            tree = pairs(text)
            check(f"{name}: top-level members in byte order", [k for k, _ in tree] == TOP_KEYS, str([k for k, _ in tree]))
            context = json.loads(text)
            check(f"{name}: system information of the platform", context["system_info"] == system_info,
                  str(context["system_info"]))
            check(f"{name}: network context", context["network_context"] == want_network, str(context["network_context"]))
            check(f"{name}: Wi-Fi context", context["wifi_context"] == want_wifi, str(context["wifi_context"]))
            if want_wifi is not None:
                written = dict(tree)["wifi_context"]
                check(f"{name}: Wi-Fi members in byte order", [k for k, _ in written] == WIFI_KEYS, str(written))
        finally:
            check(f"{name}: clean exit", s.stop() == 0)

    # A piece that cannot be gathered: the whole context is the failure's message as a JSON string.
    machine, s = fake_machine_server(root, "no-resolver", [pal.ETH0])
    try:
        machine.remove("resolv.conf")
        text, why = archived_context(s, models)
        message = json.loads(text) if text is not None else None
        check("an unreadable resolver: the context is one JSON string", isinstance(message, str) and
              message.startswith("OS command program failure - ") and "No interfaces are reported as up." in message,
              f"{why} {text!r}")
    finally:
        check("no resolver: clean exit", s.stop() == 0)


class SlowPeer:
    """Takes each connection and closes it after `hold` seconds without a word, so every fetch of
    the public address fails only then, with the shared cache's locks held all the while."""

    def __init__(self, hold):
        self.hold = hold
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.url = "https://127.0.0.1:%d/" % self.sock.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Timer(self.hold, conn.close).start()

    def stop(self):
        self.sock.close()


def test_archives_beside_network_contexts(root):
    """More archives at once than the server has workers, while GetNetworkContext calls hold the
    IP-information cache across slow fetches: every call finishes."""
    import services.head.models_pb2 as models
    from services.pal import network_context_pb2 as nc
    peer = SlowPeer(0.5)
    _, s = fake_machine_server(root, "concurrent", [pal.ETH0], {"TARNWICK_PUBLIC_IP_URL": peer.url})
    results = []
    lock = threading.Lock()

    def archive():
        text, why = archived_context(s, models, timeout=90)
        network = json.loads(text).get("network_context") if text is not None and text.startswith("{") else None
        ok = network is not None and network["gateway_address"] == "10.0.0.1"
        with lock:
            results.append(("GetDebugLogs", ok, why if text is None else text[:200]))

    def network_context():
        code, text, reply = s.call("/tarnwick.Pal/GetNetworkContext", timeout=90)
        ok = code == OK and nc.GetNetworkContextResponse.FromString(reply).network_context.gateway_address == "10.0.0.1"
        with lock:
            results.append(("GetNetworkContext", ok, f"{code} {text}"))

    try:
        calls = [network_context] * 2 + [archive] * 6 + [network_context] * 2
        threads = []
        for call in calls:
            t = threading.Thread(target=call, daemon=True)
            t.start()
            threads.append(t)
            time.sleep(0.05)  # the first network context takes the cache before the archives come
        end = time.monotonic() + 120
        for t in threads:
            t.join(max(0, end - time.monotonic()))
        check("every call finished", len(results) == len(calls), f"{len(results)} of {len(calls)}")
        failed = [r for r in results if not r[1]]
        check("every call answered with the fixture's network", not failed, str(failed))
    finally:
        try:
            check("concurrent: clean exit", s.stop() == 0)
        except subprocess.TimeoutExpired:
            s.proc.kill()  # a server stuck in its calls ends no other way
            s.proc.wait()
            check("concurrent: clean exit", False, "the server did not stop")
        finally:
            peer.stop()


STOPPED = "Stopped a debug-log archive: no caller waits for it"
SIZE_TRACE = "Returning compressed logs with size "


def test_one_archive_at_a_time(root):
    """Archives of a large log file: a call past its deadline ends at once and stops its archive;
    two equal calls at once share one archive; the archive holds the file's text."""
    import services.head.models_pb2 as models
    log_dir = os.path.join(root, "large", "logs")
    os.makedirs(log_dir)
    agent = "head-logs-agent"
    # Not named like the hourly files, which the writer prunes.
    text = bench.write_log_file(os.path.join(log_dir, "earlier.log"), bench.device_key(agent), 24 * bench.MIB)
    s = base.Server(env={"QEV_ZERUZ_ID": agent, "TARNWICK_PUBLIC_IP_URL": CLOSED_IP_INFO}, test_methods=False,
                    args=["--log-dir", log_dir])
    request = models.Logging.DebugLogsRequest().SerializeToString()
    try:
        start = time.monotonic()
        code, _, _ = s.call("/tarnwick.Head/GetDebugLogs", request, timeout=0.5)
        took = time.monotonic() - start
        check("a call past its deadline ends DEADLINE_EXCEEDED at once",
              code == grpc.StatusCode.DEADLINE_EXCEEDED and took < 5, f"{code} after {took:.1f} s")
        check("its archive stops", s.wait_log(lambda e: e["message"] == STOPPED) is not None)

        replies = [None, None]

        def call(i):
            replies[i] = s.call("/tarnwick.Head/GetDebugLogs", request, timeout=120)

        threads = [threading.Thread(target=call, args=(i,)) for i in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        check("two equal calls at once: both answered", all(r[0] == OK for r in replies), str([r[:2] for r in replies]))
        if not all(r[0] == OK for r in replies):
            return
        s.wait_log(lambda e: e["message"].startswith(SIZE_TRACE))
        time.sleep(0.5)  # a second archive's line, if there was one, is read by now
        made = [e for e in s.logs if e["message"].startswith(SIZE_TRACE)]
        check("two equal calls at once share one archive", replies[0][2] == replies[1][2] and len(made) == 1,
              f"{len(made)} archives made")
        named = dict(entries(replies[0][2], models)[0])
        check("the archive holds the large file's text", named.get("earlier.log") == text.decode(),
              f"{len(named.get('earlier.log', ''))} characters, want {len(text)}")
        check("and the context last", list(named)[-1] == "context", str(list(named)))
    finally:
        check("large logs: clean exit", s.stop() == 0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--python-dir", required=True)
    args = parser.parse_args()
    base.ARGS = args
    sys.path.insert(0, args.python_dir)
    # Nothing of the machine the test runs on reaches the fake machines' servers.
    for name in ("https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY",
                 "TARNWICK_MAC_ADDRESS_OVERRIDE", "QEV_ZERUZ_HARDWARE_MODEL", "TARNWICK_WLAN_FIXTURE"):
        os.environ.pop(name, None)
    with tempfile.TemporaryDirectory() as root:
        return base.run_all([(test_device_and_logs, root), (test_context_entries, root),
                             (test_archives_beside_network_contexts, root), (test_one_archive_at_a_time, root)])


if __name__ == "__main__":
    sys.exit(main())
