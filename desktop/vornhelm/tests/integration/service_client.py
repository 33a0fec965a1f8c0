#!/usr/bin/python3
"""Drives the vornhelm service through its socket, as an allowed (or refused) client.

Usage: service_client.py <vornhelm binary> <scenario>. Exits 0 when the scenario holds; prints what
failed otherwise. Each scenario starts its own service processes in a temporary folder.
"""
import json
import os
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time

BINARY = sys.argv[1]
SCENARIO = sys.argv[2]
PREFS_KEY = "SOFTWARE\\Morvane\\QEV Zeruz\\Preferences"
PROV_KEY = "SOFTWARE\\Morvane\\QEV Zeruz\\Provisioning"


def check(cond, what):
    if not cond:
        raise AssertionError(what)


class Service:
    def __init__(self, root, allowed=None, extra_env=None):
        self.root = root
        self.socket = os.path.join(root, "run", "vornhelm.sock")
        self.vault = os.path.join(root, "data", "com.zelvo.ostrelnet.qev.zeruz.desktop")
        self.settings = os.path.join(root, "etc")
        os.makedirs(self.settings, exist_ok=True)
        env = dict(os.environ)
        env.update({
            "TARNWICK_VORNHELM_SOCKET": self.socket,
            "TARNWICK_VORNHELM_ALLOWED_CLIENTS": allowed if allowed is not None else sys.executable,
            "TARNWICK_MACHINE_SETTINGS_DIR": self.settings,
            "TARNWICK_PROGRAM_DATA_DIR": os.path.join(root, "data"),
            "QEV_ZERUZ_ID": "test-agent-1",
        })
        env.update(extra_env or {})
        self.env = env
        self.stderr_path = os.path.join(root, "stderr-%d.log" % time.monotonic_ns())
        self.proc = subprocess.Popen([BINARY], env=env, stdout=subprocess.PIPE,
                                     stderr=open(self.stderr_path, "wb"))
        deadline = time.monotonic() + 30
        while not os.path.exists(self.socket):
            check(self.proc.poll() is None, "service exited early: " + self.stderr())
            check(time.monotonic() < deadline, "service did not create its socket")
            time.sleep(0.02)

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def exchange(self, request, chunks=1):
        data = request if isinstance(request, bytes) else request.encode()
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(60)
            s.connect(self.socket)
            step = max(1, len(data) // chunks)
            try:
                for i in range(0, len(data), step):
                    s.sendall(data[i:i + step])
                    if chunks > 1:
                        time.sleep(0.05)
                s.shutdown(socket.SHUT_WR)
            except OSError:
                # A service that refuses a client answers and closes without reading the request;
                # its answer is still there to read, as the agent's own client reads it.
                pass
            out = b""
            while True:
                try:
                    b = s.recv(65536)
                except ConnectionResetError:
                    break
                if not b:
                    break
                out += b
            return out

    def call(self, request):
        """The envelope's result and logs of one request."""
        reply = self.exchange(json.dumps(request, separators=(",", ":")))
        envelope = json.loads(reply)
        check(list(envelope) == ["json_string", "execution_logs"], "envelope members: %r" % reply)
        return json.loads(envelope["json_string"]), envelope["execution_logs"]

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        out, _ = self.proc.communicate(timeout=30)
        check(self.proc.returncode == 0, "exit code %r" % self.proc.returncode)
        return out.decode()


def write_key(service, name, values):
    with open(os.path.join(service.settings, name + ".json"), "w") as f:
        json.dump(values, f)


def operational(text):
    return {"Err": {"OperationalError": text}}


def scenario_handlers(root):
    s = Service(root)
    try:
        result, logs = s.call({"GetPreferences": None})
        check(result == operational("Failed to retrieve subkey (%s) from HKEY_LOCAL_MACHINE registry: "
                                    "The system cannot find the file specified. (os error 2)" % PREFS_KEY), result)
        check("vornhelm::server::common: Handling request: GetPreferences\n" in logs, logs)
        write_key(s, "Preferences", {"ShowAdvancedSection": {"type": "REG_DWORD", "hex": "02000000"},
                                     "CustomLogoUrl": {"type": "REG_SZ", "text": "https://logo.test/x.png"}})
        check(s.call({"GetPreferences": None})[0] ==
              {"Ok": {"showAdvancedSection": True, "customLogoUrl": "https://logo.test/x.png"}}, "preferences")
        check(s.call({"ReadMdmProvisioningToken": None})[0] == {"Ok": None}, "no token")
        write_key(s, "Provisioning", {"ProvisioningToken": {"type": "REG_SZ", "text": "gAAAAtoken"}})
        check(s.call({"ReadMdmProvisioningToken": None})[0] == {"Ok": "gAAAAtoken"}, "token")
        check(s.call({"ClearMdmProvisioningToken": None})[0] == {"Ok": ""}, "clear")
        check(not os.path.exists(os.path.join(s.settings, "Provisioning.json")), "token key deleted")
        check(s.call({"ClearMdmProvisioningToken": None})[0] == {"Ok": ""}, "second clear")
        check(s.call({"ReadMdmProvisioningToken": None})[0] == {"Ok": None}, "token gone")
        check(s.call({"StopPacketCapture": {"interface_name": "eth9"}})[0] == {"Ok": None}, "stop")
        q = {"QueryPacketCapture": {"interface_name": "eth9", "start_time": 0, "end_time": 1}}
        check(s.call(q)[0] == {"Ok": None}, "query while stopped")
        for field, value in (("start_time", 4294967296), ("start_time", -1), ("end_time", 4294967296)):
            q2 = {"QueryPacketCapture": {"interface_name": "e", "start_time": 0, "end_time": 0}}
            q2["QueryPacketCapture"][field] = value
            which = "start" if field == "start_time" else "end"
            check(s.call(q2)[0] == operational("Unable to convert %s time %d: out of range integral type conversion "
                                               "attempted" % (which, value)), (field, value))
        # Times past 2038 are fine: unsigned 32-bit seconds.
        check(s.call({"QueryPacketCapture": {"interface_name": "e", "start_time": 2147483648, "end_time": 4294967295}})[0]
              == {"Ok": None}, "after 2038")
        start = s.call({"StartPacketCapture": {"interface_name": "no-such-if0"}})
        if os.geteuid() == 0:
            check(start[0] == operational("Could not find the Network Adapter with name no-such-if0"), start)
        else:
            check(start[0] == {"Ok": None} and "Failed to load packet filter driver AF_PACKET" in start[1], start)
        bare = s.exchange('"GetPreferences"')
        check(bare == b'{"Err":{"UnexpectedError":"Failed to serialize response: Unexpected error: Could not deserialise '
                      b'request: invalid type: unit variant, expected newtype variant"}}' and len(bare) == 161, bare)
        big = '{"StoreSecret":{"stronghold_path":"x","key":"k","value":"' + "a" * 256001 + '"}}'
        reply = json.loads(s.exchange(big))
        check(reply["Err"]["UnexpectedError"].startswith("Failed to serialize response: Operational error: Request size "
                                                         "256001 exceeds maximum request size 256000"), reply)
    finally:
        out = s.stop()
    check("Creating named pipe server with name: " + s.socket in out, out)
    check("Shutdown signal received, stopping server..." in out, out)


def scenario_vault(root):
    s = Service(root)
    vault = s.vault
    try:
        check(s.call({"GetSecret": {"stronghold_path": vault, "key": "device"}})[0] == {"Ok": None}, "empty")
        check(not os.path.exists(vault), "a read creates nothing")
        secret = 'he said "hi"\n\u00e9'
        check(s.call({"StoreSecret": {"stronghold_path": vault, "key": "device", "value": "first"}})[0] ==
              {"Ok": "Secret stored successfully"}, "store")
        result, logs = s.call({"StoreSecret": {"stronghold_path": vault, "key": "device", "value": secret}})
        check("first" not in logs and secret not in logs and "Handling request: StoreSecret" in logs, logs)
        check(stat.S_IMODE(os.stat(vault).st_mode) == 0o700, "folder mode")
        snapshot = os.path.join(vault, "stronghold")
        check(stat.S_IMODE(os.stat(snapshot).st_mode) == 0o600, "snapshot mode")
        with open(snapshot, "rb") as f:
            data = f.read()
        check(data[:7] == b"PARTI\x02\x00" and secret.encode() not in data, "snapshot container")
    finally:
        s.stop()
    check(secret not in s.stderr(), "secret in the journal")
    second = Service(root)
    try:
        check(second.call({"GetSecret": {"stronghold_path": vault, "key": "device"}})[0] == {"Ok": secret}, "read back")
        check(second.call({"GetSecret": {"stronghold_path": vault + "/", "key": "other"}})[0] == {"Ok": None}, "other key")
        check(second.call({"DestroyStronghold": {"stronghold_path": vault}})[0] ==
              {"Ok": "Stronghold destroyed successfully"}, "destroy")
        check(second.call({"DestroyStronghold": {"stronghold_path": vault}})[0] ==
              {"Err": {"UnexpectedError": "Could not destroy stronghold: No such file or directory (os error 2)"}}, "again")
        check(second.call({"GetSecret": {"stronghold_path": vault, "key": "device"}})[0] == {"Ok": None}, "after destroy")
        check(not os.path.exists(os.path.join(vault, "stronghold")), "no file after a read")
    finally:
        second.stop()
    # Another agent id cannot open the snapshot.
    third = Service(root, extra_env={"QEV_ZERUZ_ID": "test-agent-2"})
    try:
        check(third.call({"StoreSecret": {"stronghold_path": vault, "key": "a", "value": "b"}})[0] ==
              {"Ok": "Secret stored successfully"}, "store as agent 2")
    finally:
        third.stop()
    fourth = Service(root)
    try:
        r = fourth.call({"GetSecret": {"stronghold_path": vault, "key": "a"}})[0]
        check(r["Err"]["UnexpectedError"].startswith("Could not initiate or load stronghold while getting secret: "), r)
    finally:
        fourth.stop()


def scenario_vault_paths(root):
    s = Service(root)
    try:
        outside = os.path.join(root, "elsewhere")
        link = os.path.join(root, "data", "link")
        os.makedirs(s.vault, mode=0o700)
        os.symlink(s.vault, link)
        for path in (outside, link, "", s.vault + "/../x", "/etc"):
            for req in ({"StoreSecret": {"stronghold_path": path, "key": "k", "value": "v"}},
                        {"GetSecret": {"stronghold_path": path, "key": "k"}},
                        {"DestroyStronghold": {"stronghold_path": path}}):
                r = s.call(req)[0]
                check(list(r["Err"]) == ["NotAllowed"], (path, r))
        check(not os.path.exists(outside), "nothing written outside")
        os.rmdir(s.vault)
        os.symlink(outside, s.vault)  # the vault folder itself is a link
        r = s.call({"StoreSecret": {"stronghold_path": s.vault, "key": "k", "value": "v"}})[0]
        check(list(r["Err"]) == ["NotAllowed"], r)
    finally:
        s.stop()


def scenario_refused(root):
    s = Service(root, allowed="/usr/bin/true")
    try:
        for _ in range(2):  # the service goes on serving after a refusal
            check(s.exchange('{"GetPreferences":null}') == b"Connection rejected", "refusal")
    finally:
        s.stop()
    name = os.path.basename(os.path.realpath(sys.executable))
    check("Client connection rejected: Operation not allowed: Client process %s (" % name in s.stderr(), s.stderr())


def scenario_socket_taken(root):
    """A second service on a live socket fails, with its error, and leaves the first serving."""
    first = Service(root)
    try:
        second = subprocess.Popen([BINARY], env=first.env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            _, err = second.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            second.kill()
            second.communicate()
            raise AssertionError("a second service on a taken socket did not end")
        err = err.decode("utf-8", "replace")
        check(second.returncode > 0, "a failed server run ends with a failure exit status, not %r: %s" % (second.returncode, err))
        check("Error running vornhelm server: Unexpected error: Error creating server: Address already in use "
              "(os error 98)\n" in err, err)
        result, _ = first.call({"ReadMdmProvisioningToken": None})
        check(result == {"Ok": None}, "the first service still serves: %r" % result)
    finally:
        first.stop()  # a stop is a normal end: exit status 0


def scenario_connections(root):
    s = Service(root)
    try:
        # A request written in several parts is read to its end.
        result, logs = None, None
        reply = s.exchange('{"ReadMdmProvisioningToken":null}', chunks=4)
        check(json.loads(json.loads(reply)["json_string"]) == {"Ok": None}, reply)
        # A client that sends invalid UTF-8 loses its connection; the service goes on.
        check(s.exchange(b'{"GetSecret":"\xff"}') == b"", "invalid UTF-8 gets no reply")
        result, logs = s.call({"GetPreferences": None})
        check("Handling request: GetPreferences" in logs, logs)
        # Each reply holds its own connection's lines only.
        check("ReadMdmProvisioningToken" not in logs and "Could not decode message" not in logs, logs)
        check(logs.count("Handling request:") == 1, logs)
    finally:
        s.stop()
    err = s.stderr()
    check("Client connection failed: Unexpected error: Could not decode message: invalid utf-8 sequence from index 14" in err, err)
    check(err.count("Handling request: GetPreferences") == 1 and "Handling request: ReadMdmProvisioningToken" in err, err)


def scenario_settings_types(root):
    s = Service(root)
    cases = [
        ({"type": "REG_DWORD", "hex": "00000000"}, {"Ok": {"showAdvancedSection": False, "customLogoUrl": None}}),
        ({"type": "REG_DWORD_BIG_ENDIAN", "hex": "00000002"}, {"Ok": {"showAdvancedSection": True, "customLogoUrl": None}}),
        ({"type": "REG_QWORD", "hex": "0100000000000000"}, operational(
            "Failed to get preferences from registry: The file type being saved or retrieved has been blocked. (os error 222)")),
        ({"type": "REG_SZ", "text": "1"}, operational(
            "Failed to get preferences from registry: The file type being saved or retrieved has been blocked. (os error 222)")),
        ({"type": "REG_DWORD", "hex": "010000"}, operational(
            "Failed to get preferences from registry: The data is invalid. (os error 13)")),
        (None, operational("Failed to get preferences from registry: The system cannot find the file specified. (os error 2)")),
    ]
    logos = [
        ({"type": "REG_EXPAND_SZ", "text": "%LOGO%"}, "%LOGO%"),
        ({"type": "REG_MULTI_SZ", "text": "a\nb"}, "a\nb"),
        ({"type": "REG_SZ", "hex": "00000000"}, None),
        ({"type": "REG_BINARY", "hex": "41004200"}, None),
        ({"type": "REG_NONE", "hex": ""}, None),
        ({"type": "REG_LINK", "hex": "4100"}, None),
    ]
    tokens = [
        ({"type": "REG_MULTI_SZ", "text": "a\nb"}, {"Ok": "a\nb"}),
        ({"type": "REG_SZ", "hex": "610062000000"}, {"Ok": "ab"}),
        ({"type": "REG_SZ", "text": ""}, {"Ok": None}),
        ({"type": "REG_NONE", "hex": "6100"}, operational(
            "Failed to get provisioning (ProvisioningToken) token from registry: The file type being saved or retrieved "
            "has been blocked. (os error 222)")),
        (None, operational("Failed to get provisioning (ProvisioningToken) token from registry: The system cannot find "
                           "the file specified. (os error 2)")),
    ]
    try:
        for value, expected in cases:
            write_key(s, "Preferences", {"ShowAdvancedSection": value} if value else {"Other": {"type": "REG_SZ", "text": "x"}})
            got = s.call({"GetPreferences": None})[0]
            check(got == expected, (value, got))
        for value, expected in logos:
            write_key(s, "Preferences", {"ShowAdvancedSection": {"type": "REG_DWORD", "hex": "01000000"}, "CustomLogoUrl": value})
            got = s.call({"GetPreferences": None})[0]
            check(got == {"Ok": {"showAdvancedSection": True, "customLogoUrl": expected}}, (value, got))
        for value, expected in tokens:
            write_key(s, "Provisioning", {"ProvisioningToken": value} if value else {})
            got = s.call({"ReadMdmProvisioningToken": None})[0]
            check(got == expected, (value, got))
        with open(os.path.join(s.settings, "Preferences.json"), "w") as f:
            f.write("{not json")
        got = s.call({"GetPreferences": None})[0]
        check(got["Err"]["OperationalError"].startswith("Failed to retrieve subkey (%s) from HKEY_LOCAL_MACHINE registry: "
                                                        "The configuration registry database is corrupt." % PREFS_KEY), got)
    finally:
        s.stop()


def scenario_capture(root):
    import io
    import shutil
    import zipfile
    if os.geteuid() != 0:
        print("SKIP: capture needs root to make network namespaces")
        sys.exit(77)
    tag = "vh%d" % (os.getpid() % 100000)
    ns_a, ns_b = tag + "a", tag + "b"
    def ip(*args, check_rc=True):
        r = subprocess.run(["ip"] + list(args), capture_output=True, text=True)
        if check_rc and r.returncode != 0:
            raise RuntimeError("ip %s: %s" % (" ".join(args), r.stderr.strip()))
        return r
    try:
        try:
            ip("netns", "add", ns_a)
            ip("netns", "add", ns_b)
            ip("link", "add", ns_a, "type", "veth", "peer", "name", ns_b)
        except RuntimeError as e:
            print("SKIP: network namespaces cannot be made here:", e)
            sys.exit(77)
        ip("link", "set", ns_a, "netns", ns_a)
        ip("link", "set", ns_b, "netns", ns_b)
        ip("-n", ns_a, "addr", "add", "192.0.2.1/24", "dev", ns_a)
        ip("-n", ns_b, "addr", "add", "192.0.2.2/24", "dev", ns_b)
        for ns in (ns_a, ns_b):
            ip("-n", ns, "link", "set", ns, "up")
            ip("-n", ns, "link", "set", "lo", "up")
        global BINARY
        binary = BINARY
        # The service runs inside the first namespace; its socket is a file, reachable from here.
        wrapper = os.path.join(root, "in-netns.sh")
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\nexec ip netns exec %s %s\n" % (ns_a, binary))
        os.chmod(wrapper, 0o755)
        BINARY = wrapper
        s = Service(root)
        try:
            check(s.call({"StartPacketCapture": {"interface_name": ns_a}})[0] == {"Ok": None}, "start")
            result, logs = s.call({"StartPacketCapture": {"interface_name": "other0"}})
            check(result == {"Ok": None} and "Packet capture is already in progress, not starting again." in logs, logs)
            before = int(time.time()) - 1
            subprocess.run(["ip", "netns", "exec", ns_b, "ping", "-c", "3", "-i", "0.2", "-W", "2", "192.0.2.1"],
                           capture_output=True, timeout=60)
            after = int(time.time()) + 2
            time.sleep(0.3)
            q = {"QueryPacketCapture": {"interface_name": ns_a, "start_time": before, "end_time": after}}
            result, logs = s.call(q)
            archive = bytes(result["Ok"])
            check("Compressing pcap bytes, starting size: " in logs and "Compressed pcap file to %db" % len(archive) in logs, logs)
            z = zipfile.ZipFile(io.BytesIO(archive))
            infos = z.infolist()
            check([i.filename for i in infos] == ["packet_capture.pcap"] and infos[0].compress_type == 12,
                  [(i.filename, i.compress_type) for i in infos])
            pcap = z.read("packet_capture.pcap")
            check(pcap[:4] == bytes.fromhex("d4c3b2a1") and pcap[16:24] == bytes.fromhex("ea05000001000000"), pcap[:24])
            path = os.path.join(root, "capture.pcap")
            with open(path, "wb") as f:
                f.write(pcap)
            tshark = shutil.which("tshark")
            check(tshark is not None, "tshark is not installed")
            r = subprocess.run([tshark, "-r", path, "-Y", "icmp", "-T", "fields", "-e", "ip.src", "-e", "icmp.type"],
                               capture_output=True, text=True, timeout=120)
            lines = [l.split("\t") for l in r.stdout.split("\n") if l]
            check(["192.0.2.2", "8"] in lines and ["192.0.2.1", "0"] in lines, r.stdout + r.stderr)
            # A span without packets, then the stop.
            empty = {"QueryPacketCapture": {"interface_name": ns_a, "start_time": 1, "end_time": 2}}
            check(s.call(empty)[0] == {"Ok": None}, "no packets in span")
            check(s.call({"StopPacketCapture": {"interface_name": ns_a}})[0] == {"Ok": None}, "stop")
            check(s.call(q)[0] == {"Ok": None}, "query after stop")
        finally:
            s.stop()
    finally:
        ip("netns", "del", ns_a, check_rc=False)
        ip("netns", "del", ns_b, check_rc=False)


def main():
    with tempfile.TemporaryDirectory(prefix="vornhelm-") as root:
        globals()["scenario_" + SCENARIO](root)
    print("ok")


def run_reporting(scenarios):
    """Runs `scenarios`: exit 0 when it holds, 1 with what failed."""
    try:
        scenarios()
    except AssertionError as e:
        print("FAILED:", e)
        sys.exit(1)


if __name__ == "__main__":
    run_reporting(main)
