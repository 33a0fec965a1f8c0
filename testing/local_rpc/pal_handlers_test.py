"""The Pal network-context and device-information handlers through local_rpc_serve, by gRPC.

Usage: pal_handlers_test.py --driver PATH --python-dir DIR --source-dir DIR

Each server runs the platform's Linux back ends on a fake machine in a temporary folder (sysfs and
procfs trees, a resolver file, a lease folder, an os-release file) with the interface listing from
a fixture file, and asks a loopback HTTPS stand-in for the public IP-information service. The
back ends read their files on every call, so one server serves several states of the machine.
"""
import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile

import grpc

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import local_rpc_serve_test as serve  # noqa: E402

ARGS = None
check = serve.check


class Machine:
    """A fake machine's files; `write` replaces one of them."""

    def __init__(self, root):
        self.root = pathlib.Path(root)
        self.write("sys/class/net/eth0/ifindex", "2\n")
        self.write("sys/class/net/eth0/type", "1\n")
        self.write("sys/class/net/eth0/operstate", "up\n")
        self.write("sys/class/net/eth0/carrier", "1\n")
        self.write("sys/class/net/eth0/duplex", "full\n")
        self.write("sys/class/net/eth0/speed", "1000\n")
        self.write("sys/class/net/eth0/device/driver/module/version", "5.1-k\n")
        self.write("sys/class/net/lo/ifindex", "1\n")
        self.write("sys/class/net/lo/type", "772\n")
        self.write("sys/class/dmi/id/product_name", "Model 9\n")
        self.write("sys/class/dmi/id/sys_vendor", "Vendor Inc.\n")
        self.write("sys/class/thermal/thermal_zone0/temp", "40000\n")
        self.write("sys/class/thermal/thermal_zone1/temp", "50000\n")
        self.write("proc/stat", "cpu  10 0 10 80 0 0 0 0\ncpu0 10 0 10 80 0 0 0 0\n")
        self.write("proc/meminfo", "MemTotal:       16777216 kB\nMemFree:         1000 kB\nMemAvailable:    4194304 kB\n")
        self.write("proc/cpuinfo", "processor\t: 0\nmodel name\t: Test CPU @ 2.0GHz\n")
        self.write("proc/sys/kernel/osrelease", "6.1.0-test\n")
        self.write("proc/sys/kernel/hostname", "ws-17\n")
        self.write("os-release", 'PRETTY_NAME="Debian GNU/Linux 12 (bookworm)"\nVERSION_ID="12"\n')
        self.write("resolv.conf", "# written by the test\nnameserver 10.0.0.53\nnameserver 10.0.0.54\n")
        (self.root / "leases").mkdir()

    def write(self, relative, text):
        path = self.root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
        return path

    def remove(self, relative):
        path = self.root / relative
        if path.is_dir():
            import shutil
            shutil.rmtree(path)
        elif path.exists():
            path.unlink()

    def networkd_lease(self, index, server, lifetime, written):
        path = self.write(f"leases/{index}", f"# This is private data.\nADDRESS=10.0.0.5\nSERVER_ADDRESS={server}\n"
                                             f"LIFETIME={lifetime}\n")
        os.utime(path, (written, written))

    def battery(self, name, status, energy_now, scope=None):
        d = f"sys/class/power_supply/{name}/"
        for f, v in [("type", "Battery"), ("present", "1"), ("status", status), ("energy_now", energy_now),
                     ("energy_full", "50000000"), ("energy_full_design", "60000000"),
                     ("voltage_now", "12000000"), ("power_now", "7500000"), ("technology", "Li-ion")]:
            self.write(d + f, f"{v}\n")
        if scope:
            self.write(d + "scope", scope + "\n")

    def fixture(self, interfaces):
        path = self.root / "platform.json"
        path.write_text(json.dumps({"interfaces": interfaces, "resolv_conf": str(self.root / "resolv.conf"),
                                    "os_release": str(self.root / "os-release")}))
        return str(path)


ETH0 = {"index": 2, "name": "eth0", "if_type": 6, "mac": "02:00:00:00:AB:02", "ipv4": ["10.0.0.5/24"],
        "gateway": {"mac": "0A:0B:0C:0D:0E:01", "ipv4": ["10.0.0.1"]}}


class IpInfoPeer:
    """pal's IP-information stand-in with a throw-away CA."""

    def __init__(self, root):
        ca = os.path.join(root, "ca")
        subprocess.run(["sh", os.path.join(ARGS.source_dir, "testing/peers/make_test_ca.sh"), ca], check=True)
        self.ca_file = os.path.join(ca, "ca.pem")
        self.record = os.path.join(root, "ip-info-requests")
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(ARGS.source_dir, "pal/tests/integration/peers/ip_info_server.py"),
             "--cert", os.path.join(ca, "server.pem"), "--key", os.path.join(ca, "server.key"),
             "--record", self.record], stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().strip()
        assert line.startswith("PORT "), line
        self.port = int(line.split()[1])

    def url(self, path):
        return f"https://127.0.0.1:{self.port}{path}"

    def requests(self):
        try:
            return pathlib.Path(self.record).read_text().split()
        except FileNotFoundError:
            return []

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)


def start(machine, interfaces, peer, env=None):
    full = {"TARNWICK_SYSFS_ROOT": str(machine.root / "sys"), "TARNWICK_PROCFS_ROOT": str(machine.root / "proc"),
            "TARNWICK_LEASE_DIR": str(machine.root / "leases"), "TARNWICK_PUBLIC_IP_URL": peer.url("/good"),
            "TARNWICK_EXTRA_CA_FILE": peer.ca_file}
    full.update(env or {})
    return serve.Server(env=full, test_methods=False, args=["--platform-fixture", machine.fixture(interfaces)])


def call(server, method, reply_type, request=None):
    """(code, message, decoded reply or None)."""
    body = request.SerializeToString() if request is not None else b""
    code, details, raw = server.call("/tarnwick.Pal/" + method, body)
    return code, details, (reply_type.FromString(raw) if raw is not None else None)


def test_connected_machine(root):
    from services.pal import network_context_pb2 as nc
    from services.pal import system_pb2 as sysm
    machine = Machine(os.path.join(root, "m1"))
    peer = IpInfoPeer(root)
    s = start(machine, [ETH0], peer)
    try:
        code, _, reply = call(s, "GetNetworkInterface", nc.GetNetworkInterfaceResponse)
        i = reply.network_interface if reply else None
        check("interface: eth0, Ethernet, its address and MAC",
              code == grpc.StatusCode.OK and (i.name, i.friendly_name, i.interface_type, i.ip_address, i.mac_address)
              == ("eth0", "eth0", "ethernet", "10.0.0.5", "02:00:00:00:AB:02"), f"{code} {reply}")

        code, _, reply = call(s, "GetNetworkContext", nc.GetNetworkContextResponse)
        c = reply.network_context if reply else None
        check("network context: gateway, DNS servers in order, public address over verified HTTPS, no 802.1X",
              code == grpc.StatusCode.OK and c.gateway_address == "10.0.0.1"
              and list(c.dns_servers) == ["10.0.0.53", "10.0.0.54"] and c.public_ip_address == "203.0.113.7"
              and c.isp == "AS64500 Example" and not c.wired_dot1x_auth_detected, f"{code} {reply}")
        # Only IPv6 servers: an empty list, not a failed context.
        machine.write("resolv.conf", "nameserver 2001:db8::53\n")
        code, _, reply = call(s, "GetNetworkContext", nc.GetNetworkContextResponse)
        check("IPv6-only DNS servers: the context without servers",
              code == grpc.StatusCode.OK and reply.network_context.gateway_address == "10.0.0.1"
              and list(reply.network_context.dns_servers) == [], f"{code} {reply}")
        check("IPv6-only DNS servers: a WARN", s.wait_log(
            lambda e: e["level"] == "WARN" and "IPv6" in e["message"], timeout=5) is not None)
        check("the public address asked once for the gateway", peer.requests() == ["/good"], peer.requests())

        # Link speeds, duplex and carrier from sysfs, through the adapter query's JSON.
        for speed in ["10", "100", "1000", "2500", "5000", "10000"]:
            machine.write("sys/class/net/eth0/speed", speed + "\n")
            code, details, reply = call(s, "GetEthernetContext", nc.GetEthernetContextResponse)
            e = reply.ethernet_context if reply else None
            check(f"Ethernet context at {speed} Mbit/s", code == grpc.StatusCode.OK and e.link_speed_bps ==
                  int(speed) * 1000000 and e.duplex_mode == "full" and e.carrier_present, f"{code} {details} {reply}")
        machine.write("sys/class/net/eth0/duplex", "half\n")
        code, _, reply = call(s, "GetEthernetContext", nc.GetEthernetContextResponse)
        check("half duplex", code == grpc.StatusCode.OK and reply.ethernet_context.duplex_mode == "half", f"{reply}")
        failures = [
            ("40000", "1", "Failure to retrieve the Network Interface: Unrecognized ethernet link speed: 40000000000"),
            ("-1", "1", "Failure to retrieve the Network Interface: Cannot create ethernet context from NetAdapter "
                        "(missing link speed): "),
            ("1000", "0", "Failure to retrieve the Network Interface: Cannot create ethernet context from NetAdapter "
                          "(missing duplex mode): "),
        ]
        for speed, carrier, text in failures:
            machine.write("sys/class/net/eth0/speed", speed + "\n")
            machine.write("sys/class/net/eth0/carrier", carrier + "\n")
            code, details, _ = call(s, "GetEthernetContext", nc.GetEthernetContextResponse)
            check(f"Ethernet context fails (speed {speed}, carrier {carrier})",
                  code == grpc.StatusCode.UNKNOWN and details.startswith(text), f"{code} {details!r}")
        machine.write("sys/class/net/eth0/carrier", "1\n")
        machine.write("sys/class/net/eth0/speed", "1000\n")

        # The lease of the connected interface, whatever interface the request names.
        request = nc.GetDhcpLeaseInfoRequest(interface="no-such-interface")
        code, details, _ = call(s, "GetDHCPLeaseInfo", nc.GetDhcpLeaseInfoResponse, request)
        check("no lease file", code == grpc.StatusCode.UNKNOWN and details ==
              "There was an error when trying to read the DHCP lease file: Windows API Error -> "
              "No Adapters with an active dhcp lease found", f"{code} {details!r}")
        machine.networkd_lease(2, "10.0.0.1", 3600, 1700000000)
        code, _, reply = call(s, "GetDHCPLeaseInfo", nc.GetDhcpLeaseInfoResponse, request)
        check("networkd lease: obtained when written, expiry after its lifetime", code == grpc.StatusCode.OK and
              reply.dhcp_lease_info == "DHCP Server: 10.0.0.1\nLease Obtained: 2023-11-14 22:13:20 UTC\n"
                                       "Lease Expires: 2023-11-14 23:13:20 UTC", f"{code} {reply}")
        machine.networkd_lease(2, "10.0.0.999", 3600, 1700000000)
        code, details, _ = call(s, "GetDHCPLeaseInfo", nc.GetDhcpLeaseInfoResponse, request)
        check("a lease server that is no address", code == grpc.StatusCode.UNKNOWN and details ==
              "There was an error when trying to read the DHCP lease file: Windows API Error -> "
              "Failed to parse IP address from string: invalid IPv4 address syntax", f"{code} {details!r}")
        machine.remove("leases/2")

        code, _, reply = call(s, "GetSystemInformation", sysm.SystemInformation.Response)
        check("system information from the fake trees", code == grpc.StatusCode.OK and
              (reply.cpu_information, reply.memory_information, reply.model, reply.manufacturer, reply.os_type,
               reply.os_version, reply.wifi_driver_version) ==
              ("Test CPU @ 2.0GHz", "16 GB", "Model 9", "Vendor Inc.", "Linux", "12 (6.1.0-test)", "5.1-k"),
              f"{code} {reply}")

        # Battery levels; the CPU and memory figures beside them.
        cases = [
            ("no battery", None, None),
            ("half charged", [("BAT0", "Discharging", "25000000", None)], 50.0),
            ("charging", [("BAT0", "Charging", "40000000", None)], 80.0),
            ("more than full is full", [("BAT0", "Full", "99000000", None)], 100.0),
            ("a mouse's battery is not the machine's", [("BAT0", "Discharging", "1000", "Device")], None),
        ]
        for name, batteries, level in cases:
            machine.remove("sys/class/power_supply")
            for b in batteries or []:
                machine.battery(*b)
            code, details, reply = call(s, "GetSystemActivity", sysm.SystemActivity.Response)
            ok = code == grpc.StatusCode.OK
            if ok and level is None:
                ok = not reply.HasField("battery_level")
            elif ok:
                ok = reply.HasField("battery_level") and abs(reply.battery_level - level) < 1e-3
            check(f"system activity, {name}", ok, f"{code} {details} {reply}")
            check(f"system activity, {name}: CPU, memory and temperature", ok and reply.HasField("cpu_utilization")
                  and reply.cpu_utilization == 0.0 and abs(reply.memory_utilization - 75.0) < 1e-3
                  and abs(reply.device_temperature - 318.15) < 1e-2, f"{reply}")
    finally:
        check("clean exit", s.stop() == 0)
        peer.stop()


def test_no_connected_interface(root):
    from services.pal import network_context_pb2 as nc
    machine = Machine(os.path.join(root, "m2"))
    peer = IpInfoPeer(os.path.join(root, "m2"))
    # Up but without a gateway: not connected.
    s = start(machine, [{"index": 2, "name": "eth0", "if_type": 6, "mac": "02:00:00:00:00:02", "ipv4": ["10.0.0.5/24"]}],
              peer)
    try:
        for method, reply_type, field in [("GetNetworkInterface", nc.GetNetworkInterfaceResponse, "network_interface"),
                                          ("GetNetworkContext", nc.GetNetworkContextResponse, "network_context"),
                                          ("GetEthernetContext", nc.GetEthernetContextResponse, "ethernet_context")]:
            code, details, reply = call(s, method, reply_type)
            check(f"{method} without a connected interface: an empty reply",
                  code == grpc.StatusCode.OK and not reply.HasField(field), f"{code} {details} {reply}")
        code, details, _ = call(s, "GetDHCPLeaseInfo", nc.GetDhcpLeaseInfoResponse, nc.GetDhcpLeaseInfoRequest())
        check("lease without a connected interface", code == grpc.StatusCode.UNKNOWN and details ==
              "There was an error when trying to read the DHCP lease file: Windows API Error -> Windows API Error -> "
              "No connected network interface found", f"{code} {details!r}")
        check("nothing asked of the IP-information service", peer.requests() == [], peer.requests())
    finally:
        check("clean exit", s.stop() == 0)
        peer.stop()


def test_mac_override(root):
    from services.pal import network_context_pb2 as nc
    machine = Machine(os.path.join(root, "m3"))
    peer = IpInfoPeer(os.path.join(root, "m3"))
    cases = [("0a-1b-2c-3d-4e-5f", grpc.StatusCode.OK, "0A:1B:2C:3D:4E:5F"),
             ("0G:1A:2B:3C:4D:5E", grpc.StatusCode.UNAVAILABLE, "invalid digit"),
             ("00:1A:2B:3C:4D", grpc.StatusCode.UNAVAILABLE, "invalid length")]
    try:
        for override, code_wanted, text in cases:
            s = start(machine, [ETH0], peer, {"TARNWICK_MAC_ADDRESS_OVERRIDE": override})
            try:
                code, details, reply = call(s, "GetNetworkInterface", nc.GetNetworkInterfaceResponse)
                got = reply.network_interface.mac_address if code == grpc.StatusCode.OK else details
                check(f"MAC override {override}", (code, got) == (code_wanted, text), f"{code} {got!r}")
                if code_wanted != grpc.StatusCode.OK:
                    code, details, _ = call(s, "GetNetworkContext", nc.GetNetworkContextResponse)
                    check(f"MAC override {override} fails the network context",
                          (code, details) == (grpc.StatusCode.UNKNOWN, text), f"{code} {details!r}")
            finally:
                check("clean exit", s.stop() == 0)
    finally:
        peer.stop()


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--python-dir", required=True)
    parser.add_argument("--source-dir", required=True)
    ARGS = parser.parse_args()
    serve.ARGS = ARGS
    # Nothing of the machine the test runs on reaches the server.
    for name in ("https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY",
                 "TARNWICK_MAC_ADDRESS_OVERRIDE", "QEV_ZERUZ_HARDWARE_MODEL"):
        os.environ.pop(name, None)
    sys.path.insert(0, ARGS.python_dir)
    with tempfile.TemporaryDirectory(prefix="pal-handlers-") as root:
        return serve.run_all([(test, root) for test in [test_connected_machine, test_no_connected_interface,
                                                        test_mac_override]])


if __name__ == "__main__":
    sys.exit(main())
