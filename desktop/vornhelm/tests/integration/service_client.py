#!/usr/bin/python3
"""Drives the vornhelm service through its socket, as an allowed (or refused) client.

Usage: service_client.py <vornhelm binary> <scenario>. Exits 0 when the scenario holds; prints what
failed otherwise. Each scenario starts its own service processes in a temporary folder.
"""
import grp
import json
import os
import pwd
import re
import shutil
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
        self.socket = (extra_env or {}).get("TARNWICK_VORNHELM_SOCKET", os.path.join(root, "run", "vornhelm.sock"))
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


def scenario_settings_links(root):
    """The settings folder is reached afresh for each request without following a link: a link at
    the folder, at a folder above it or at a settings file reads as a file that cannot be read, and
    a clear through such a link deletes nothing it points to (a link at the file is itself removed)."""
    machine = os.path.join(root, "machine")
    settings = os.path.join(machine, "etc")
    os.makedirs(settings)
    outside = os.path.join(root, "outside")
    os.makedirs(os.path.join(outside, "etc"))
    prefs = {"ShowAdvancedSection": {"type": "REG_DWORD", "hex": "01000000"}}
    token = {"ProvisioningToken": {"type": "REG_SZ", "text": "outside-token"}}
    for folder in (settings, os.path.join(outside, "etc")):
        for name, values in (("Preferences", prefs), ("Provisioning", token)):
            with open(os.path.join(folder, name + ".json"), "w") as f:
                json.dump(values, f)
    outside_files = sorted(os.path.join(d, n) for d, _, fs in os.walk(outside) for n in fs)
    unreadable = "The configuration registry database is corrupt. Too many levels of symbolic links (os error 1009)"
    read_fails = [({"GetPreferences": None}, operational(
                      "Failed to retrieve subkey (%s) from HKEY_LOCAL_MACHINE registry: %s" % (PREFS_KEY, unreadable))),
                  ({"ReadMdmProvisioningToken": None}, operational(
                      "Failed to retrieve domain (%s) from HKEY_LOCAL_MACHINE registry: %s" % (PROV_KEY, unreadable)))]
    clear_fails = operational("Failed to delete subkey (%s) from HKEY_LOCAL_MACHINE registry: Os { code: 40, kind: "
                              "Uncategorized, message: \"Too many levels of symbolic links\" }" % PROV_KEY)
    s = Service(root, extra_env={"TARNWICK_MACHINE_SETTINGS_DIR": settings})
    try:
        check(s.call({"ReadMdmProvisioningToken": None})[0] == {"Ok": "outside-token"}, "the real folder is read")
        # A link swapped in for the folder, then for the folder above it.
        for swapped, target in ((settings, os.path.join(outside, "etc")), (machine, outside)):
            os.rename(swapped, swapped + ".real")
            os.symlink(target, swapped)
            for request, expected in read_fails + [({"ClearMdmProvisioningToken": None}, clear_fails)]:
                got = s.call(request)[0]
                check(got == expected, (swapped, request, got))
            os.unlink(swapped)
            os.rename(swapped + ".real", swapped)
        # The settings files themselves links to files elsewhere.
        for name in ("Preferences", "Provisioning"):
            os.unlink(os.path.join(settings, name + ".json"))
            os.symlink(os.path.join(outside, "etc", name + ".json"), os.path.join(settings, name + ".json"))
        for request, expected in read_fails:
            got = s.call(request)[0]
            check(got == expected, ("linked file", request, got))
        check(s.call({"ClearMdmProvisioningToken": None})[0] == {"Ok": ""}, "clear of a linked file")
        check(not os.path.lexists(os.path.join(settings, "Provisioning.json")), "the link is removed")
        check(sorted(os.path.join(d, n) for d, _, fs in os.walk(outside) for n in fs) == outside_files,
              "nothing outside is deleted")
        # A missing folder above reads as a missing key, as before.
        shutil.rmtree(machine)
        check(s.call({"ReadMdmProvisioningToken": None})[0] == {"Ok": None}, "missing folder")
        check(s.call({"ClearMdmProvisioningToken": None})[0] == {"Ok": ""}, "clear in a missing folder")
    finally:
        s.stop()


class CapturedLink:
    """A veth pair between two network namespaces of the test's own, with the service started in
    the first (its socket is a file, reachable from here); removed at the end."""

    def __init__(self, root):
        if os.geteuid() != 0:
            print("SKIP: capture needs root to make network namespaces")
            sys.exit(77)
        self.root = root
        tag = "vh%d" % (os.getpid() % 100000)
        self.ns_a, self.ns_b = tag + "a", tag + "b"

    def ip(self, *args, check_rc=True):
        r = subprocess.run(["ip"] + list(args), capture_output=True, text=True)
        if check_rc and r.returncode != 0:
            raise RuntimeError("ip %s: %s" % (" ".join(args), r.stderr.strip()))
        return r

    def __enter__(self):
        ns_a, ns_b = self.ns_a, self.ns_b
        try:
            self.ip("netns", "add", ns_a)
            self.ip("netns", "add", ns_b)
            self.ip("link", "add", ns_a, "type", "veth", "peer", "name", ns_b)
        except RuntimeError as e:
            self.__exit__()
            print("SKIP: network namespaces cannot be made here:", e)
            sys.exit(77)
        self.ip("link", "set", ns_a, "netns", ns_a)
        self.ip("link", "set", ns_b, "netns", ns_b)
        self.ip("-n", ns_a, "addr", "add", "192.0.2.1/24", "dev", ns_a)
        self.ip("-n", ns_b, "addr", "add", "192.0.2.2/24", "dev", ns_b)
        for ns in (ns_a, ns_b):
            self.ip("-n", ns, "link", "set", ns, "up")
            self.ip("-n", ns, "link", "set", "lo", "up")
        global BINARY
        wrapper = os.path.join(self.root, "in-netns.sh")
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\nexec ip netns exec %s %s\n" % (ns_a, BINARY))
        os.chmod(wrapper, 0o755)
        BINARY = wrapper
        return self

    def __exit__(self, *exc):
        self.ip("netns", "del", self.ns_a, check_rc=False)
        self.ip("netns", "del", self.ns_b, check_rc=False)


def scenario_capture(root):
    import io
    import shutil
    import zipfile
    with CapturedLink(root) as link:
        ns_a, ns_b = link.ns_a, link.ns_b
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


# Sends COUNT broadcast frames of LENGTH bytes on the interface NAME, from a pool of random ones
# (random source address; random payload past the 14-byte header). Prints how many it sent.
FLOODER = r"""
import os, socket, sys
name, count, length = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
s.bind((name, 0))
pool = []
for _ in range(4096):
    source = bytearray(os.urandom(6))
    source[0] &= 0xFC
    pool.append(b"\xff" * 6 + bytes(source) + b"\x88\xb5" + os.urandom(length - 14))
sent = 0
for i in range(count):
    try:
        s.send(pool[i & 4095])
        sent += 1
    except OSError:
        pass
print(sent)
"""

BUFFER_BOUND = 104857600


def status_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError("no %s for %d" % (field, pid))


def scenario_capture_flood(root):
    """A flood of 60-byte and then 14-byte frames on the captured link: the service's memory at rest
    stays within about the buffer's bound; a query of the whole buffer is measured, its reply
    included, and the memory it freed goes back to the system."""
    import re
    with CapturedLink(root) as link:
        s = Service(root)
        try:
            pid = s.proc.pid
            check(s.call({"StartPacketCapture": {"interface_name": link.ns_a}})[0] == {"Ok": None}, "start")
            idle = status_kib(pid, "VmRSS")
            started = int(time.time()) - 1

            def buffered():
                _, logs = s.call({"StartPacketCapture": {"interface_name": link.ns_a}})
                found = re.search(r"not starting again\. (\d+) packets in buffer", logs)
                check(found, logs)
                return int(found.group(1))

            figures = {}
            for length in (60, 14):
                # Until the buffer is full: the count stops rising.
                last = -1
                for _ in range(12):
                    subprocess.run(["ip", "netns", "exec", link.ns_b, sys.executable, "-c", FLOODER, link.ns_b,
                                    "400000", str(length)], check=True, capture_output=True, timeout=120)
                    now = buffered()
                    if now <= last * 1.01:
                        break
                    last = now
                rest = status_kib(pid, "VmRSS") - idle
                figures[length] = (last, rest)
                print("%d-byte frames: %d packets kept, %d KiB above idle at rest" % (length, last, rest))
                check(rest * 1024 <= BUFFER_BOUND * 1.1, "%d-byte frames: %d KiB above idle at rest" % (length, rest))

            # The whole buffer, read as the agent's client reads it.
            request = json.dumps({"QueryPacketCapture": {"interface_name": link.ns_a, "start_time": started,
                                                         "end_time": int(time.time()) + 5}}, separators=(",", ":"))
            hwm_before = status_kib(pid, "VmHWM")
            began = time.monotonic()
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as c:
                c.settimeout(300)
                c.connect(s.socket)
                c.sendall(request.encode())
                c.shutdown(socket.SHUT_WR)
                reply = bytearray()
                while True:
                    b = c.recv(1 << 20)
                    if not b:
                        break
                    reply += b
            took = time.monotonic() - began
            check(reply.startswith(b'{"json_string":"{\\"Ok\\":[80,75,3,4,'), bytes(reply[:80]))
            time.sleep(0.5)
            peak = status_kib(pid, "VmHWM") - idle
            after = status_kib(pid, "VmRSS") - idle
            released = re.findall(r"Returned free memory to the system in (\d+) us", s.stderr())
            print("query of the whole buffer: reply %d bytes in %.1f s; peak %d KiB above idle (%d before the query); "
                  "%d KiB above idle after it; release took %s us" % (len(reply), took, peak, hwm_before - idle, after,
                                                                     released[-1] if released else "?"))
            check(released, "the release after the reply is logged")
            # At rest again: the file, the archive and the reply went back to the system.
            check(after * 1024 <= BUFFER_BOUND * 1.1, "%d KiB above idle after the query" % after)
        finally:
            s.stop()


# The client the account scenarios run: a program of the test's own (root's, in a folder every
# account may enter), which the service allows. It connects to argv[1], sends one request and prints
# what the service did ("reply: ..." or "connect: <error>"). CLIENT_MODULE: a library it loads first,
# as the desktop program loads its window module; CLIENT_WAIT: it says "ready" and waits for a line
# before it connects. CLIENT_BECOME: once connected it says "connected", waits for a line and execs
# that program with the connection open, named by CLIENT_FD, over which the program then talks.
# Built with -DPRELOADED it is instead a library whose constructor does the same with TALK_SOCKET,
# before the program it is loaded into reaches its main, and then ends that program.
CLIENT_SOURCE = r"""
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
static void talk(const char* path) {
  const char* inherited = getenv("CLIENT_FD");
  int s = inherited ? atoi(inherited) : socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un a = {.sun_family = AF_UNIX};
  strncpy(a.sun_path, path, sizeof a.sun_path - 1);
  if (!inherited && connect(s, (struct sockaddr*)&a, sizeof a) != 0) { printf("connect: %s\n", strerror(errno)); return; }
  const char* become = getenv("CLIENT_BECOME");
  if (become) {
    char line[16], fd[16];
    printf("connected\n");
    fflush(stdout);
    if (!fgets(line, sizeof line, stdin)) exit(3);
    snprintf(fd, sizeof fd, "%d", s);
    setenv("CLIENT_FD", fd, 1);
    unsetenv("CLIENT_BECOME");
    execl(become, become, path, (char*)NULL);
    printf("exec: %s\n", strerror(errno));
    exit(4);
  }
  const char* request = "{\"ReadMdmProvisioningToken\":null}";
  send(s, request, strlen(request), MSG_NOSIGNAL);
  shutdown(s, SHUT_WR);
  char buffer[65536];
  ssize_t n;
  printf("reply: ");
  while ((n = recv(s, buffer, sizeof buffer, 0)) > 0) fwrite(buffer, 1, (size_t)n, stdout);
}
#ifdef PRELOADED
static void __attribute__((constructor)) preloaded(void) {
  const char* path = getenv("TALK_SOCKET");
  if (!path) return;
  talk(path);
  fflush(stdout);
  _exit(0);
}
#else
int main(int argc, char** argv) {
  const char* module = getenv("CLIENT_MODULE");
  if (module && !dlopen(module, RTLD_NOW)) { fprintf(stderr, "dlopen: %s\n", dlerror()); return 2; }
  if (getenv("CLIENT_WAIT")) {
    char line[16];
    printf("ready\n");
    fflush(stdout);
    if (!fgets(line, sizeof line, stdin)) return 3;
  }
  talk(argv[1]);
  return 0;
}
#endif
"""

# A tracer that stays attached (PTRACE_SEIZE) until its tracee ends, passing on its signals.
TRACER_SOURCE = r"""
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
int main(int argc, char** argv) {
  pid_t pid = atoi(argv[1]);
  if (ptrace(PTRACE_SEIZE, pid, 0, 0) != 0) { perror("PTRACE_SEIZE"); return 1; }
  printf("attached\n");
  fflush(stdout);
  int status;
  while (waitpid(pid, &status, __WALL) == pid && !WIFEXITED(status) && !WIFSIGNALED(status)) {
    int sig = WIFSTOPPED(status) && (status >> 16) == 0 && WSTOPSIG(status) != SIGTRAP ? WSTOPSIG(status) : 0;
    ptrace(PTRACE_CONT, pid, 0, sig);
  }
  return 0;
}
"""

LIBRARY_SOURCE = "void __attribute__((constructor)) loaded(void) {}\n"


# The service under a seccomp notifier: held_service CONTROL PROGRAM... connects to the listening
# socket CONTROL, then runs PROGRAM with its file-system calls (open, stat, readlink and their
# relatives) and socket reads and writes passed to a supervisor, a child forked first. The
# supervisor lets every call go on at once but one: the first after a readlinkat of "exe" (the
# service reading a client's executable through its /proc folder). Before that call goes on it
# writes "held" to CONTROL and waits for a line back.
HOLD_SOURCE = r"""
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>
static const int passed[] = {
#ifdef __NR_open
  __NR_open, __NR_stat, __NR_lstat, __NR_readlink,
#endif
  __NR_openat, __NR_newfstatat, __NR_statx, __NR_readlinkat, __NR_sendto, __NR_recvfrom};
enum { kPassed = sizeof passed / sizeof passed[0] };
static void fail(const char* what) { perror(what); exit(1); }
static int names_exe(pid_t pid, unsigned long long address) {
  char path[32], name[4] = {0};
  snprintf(path, sizeof path, "/proc/%d/mem", pid);
  int mem = open(path, O_RDONLY | O_CLOEXEC);
  if (mem < 0) return 0;
  ssize_t n = pread(mem, name, sizeof name, (off_t)address);
  close(mem);
  return n == (ssize_t)sizeof name && memcmp(name, "exe", 4) == 0;
}
static int supervise(int pair, const char* control_path) {
  char byte, space[CMSG_SPACE(sizeof(int))];
  struct iovec io = {&byte, 1};
  struct msghdr m = {.msg_iov = &io, .msg_iovlen = 1, .msg_control = space, .msg_controllen = sizeof space};
  if (recvmsg(pair, &m, 0) != 1 || !CMSG_FIRSTHDR(&m)) fail("recvmsg");
  int listener;
  memcpy(&listener, CMSG_DATA(CMSG_FIRSTHDR(&m)), sizeof listener);
  int control = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un a = {.sun_family = AF_UNIX};
  strncpy(a.sun_path, control_path, sizeof a.sun_path - 1);
  if (connect(control, (struct sockaddr*)&a, sizeof a) != 0) fail("connect");
  // The service's standard output ends with the service, not with this process.
  int null = open("/dev/null", O_RDWR);
  dup2(null, 0);
  dup2(null, 1);
  struct seccomp_notif_sizes sizes;
  if (syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) fail("SECCOMP_GET_NOTIF_SIZES");
  struct seccomp_notif* req = calloc(1, sizes.seccomp_notif);
  struct seccomp_notif_resp* resp = calloc(1, sizes.seccomp_notif_resp);
  int armed = 0;
  for (;;) {
    struct pollfd p = {listener, POLLIN, 0};
    if (poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      fail("poll");
    }
    if (!(p.revents & POLLIN)) return 0;  // the service has ended
    memset(req, 0, sizes.seccomp_notif);
    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, req) != 0) {
      if (errno == EINTR || errno == ENOENT) continue;
      fail("SECCOMP_IOCTL_NOTIF_RECV");
    }
    if (req->data.nr == __NR_readlinkat && names_exe(req->pid, req->data.args[1])) {
      armed = 1;
    } else if (armed) {
      armed = 0;
      char line[16];
      size_t got = 0;
      // A test that has gone lets the call go on, as every other.
      if (send(control, "held\n", 5, MSG_NOSIGNAL) == 5)
        while (got < sizeof line && read(control, line + got, 1) == 1 && line[got++] != '\n') {}
    }
    memset(resp, 0, sizes.seccomp_notif_resp);
    resp->id = req->id;
    resp->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, resp);  // ENOENT: the caller is gone
  }
}
int main(int argc, char** argv) {
  if (argc < 3) return 2;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) fail("socketpair");
  pid_t child = fork();
  if (child < 0) fail("fork");
  if (child == 0) return supervise(pair[1], argv[1]);
  struct sock_filter code[kPassed + 3];
  code[0] = (struct sock_filter)BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr));
  for (int i = 0; i < kPassed; ++i) code[1 + i] = (struct sock_filter)BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, passed[i], kPassed - i, 0);
  code[kPassed + 1] = (struct sock_filter)BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  code[kPassed + 2] = (struct sock_filter)BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF);
  struct sock_fprog program = {kPassed + 3, code};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) fail("PR_SET_NO_NEW_PRIVS");
  int listener = (int)syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program);
  if (listener < 0) fail("SECCOMP_SET_MODE_FILTER");
  char byte = 0, space[CMSG_SPACE(sizeof(int))];
  struct iovec io = {&byte, 1};
  struct msghdr m = {.msg_iov = &io, .msg_iovlen = 1, .msg_control = space, .msg_controllen = sizeof space};
  struct cmsghdr* c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(c), &listener, sizeof listener);
  if (sendmsg(pair[0], &m, 0) != 1) fail("sendmsg");
  close(listener);
  close(pair[0]);
  execv(argv[2], argv + 2);
  fail("execv");
}
"""


def refusal(name, pid_text, reason):
    return ("Client connection rejected: Operation not allowed: Client process %s (%s) is not allowed to connect: %s"
            % (name, pid_text, reason))


NOT_ADMITTED = "user %d is not root, the service's user or in an allowed group"
WRITABLE_CODE = "it maps %s, which is not owned by root or is writable by group or others"


class Accounts:
    """What the account scenarios share: as root, a folder every account may enter (not under the
    clone, nor a TMPDIR others cannot pass: /tmp), two accounts known only by number, a group of the
    scenario's own, the client program and its libraries, built here. Removed by `close`."""

    def __init__(self):
        if os.geteuid() != 0:
            print("SKIP: the account scenarios need root: they run clients as other users and the service as root")
            sys.exit(77)
        for tool in ("cc", "setpriv", "groupadd"):
            if shutil.which(tool) is None:
                print("SKIP: %s is not installed" % tool)
                sys.exit(77)
        self.root = tempfile.mkdtemp(prefix="vornhelm-accounts-", dir="/tmp")
        os.chmod(self.root, 0o755)
        # What a killed run of the same scenario left, then the group; another test's account
        # changes may hold the group file's lock a moment.
        self.group = "vhtest-" + SCENARIO[:20]
        subprocess.run(["groupdel", self.group], capture_output=True)
        for _ in range(30):
            r = subprocess.run(["groupadd", self.group], capture_output=True, text=True)
            if r.returncode == 0:
                break
            time.sleep(1)
        check(r.returncode == 0, "groupadd: " + r.stderr)
        self.gid = grp.getgrnam(self.group).gr_gid
        taken = {p.pw_uid for p in pwd.getpwall()} | {g.gr_gid for g in grp.getgrall()}
        self.member, self.other = [n for n in range(64000, 60000, -1) if n not in taken][:2]
        self.client = self.compile("client", CLIENT_SOURCE, "-ldl")
        self.tracer = self.compile("tracer", TRACER_SOURCE)

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def compile(self, name, source, *flags, shared=False):
        src = self.path(name + ".c")
        with open(src, "w") as f:
            f.write(source)
        out = self.path(name)
        args = ["cc", "-O1", "-o", out, src, *flags]
        if shared:
            args[1:1] = ["-shared", "-fPIC"]
        r = subprocess.run(args, capture_output=True, text=True)
        check(r.returncode == 0, "cc %s: %s" % (name, r.stderr))
        os.chmod(out, 0o755)
        return out

    def desktop_program(self):
        """A root-owned copy of the built desktop program in the scenario's folder (the build may
        lie where the member cannot enter); the scenario is skipped when it is not built."""
        built = os.path.join(os.path.dirname(os.path.abspath(BINARY)), "..", "shell", "qev_zeruz")
        if not os.path.exists(built):
            print("SKIP: the desktop program is not built beside the service (%s)" % built)
            sys.exit(77)
        program = self.path("qev_zeruz")
        shutil.copy(built, program)
        os.chmod(program, 0o755)
        return program

    def library(self, name):
        return self.compile(name, LIBRARY_SOURCE, shared=True)

    def service(self, groups=None):
        """The root service allowing the test's client; `groups`: TARNWICK_VORNHELM_ALLOWED_GROUPS
        (None: the scenario's group, False: unset)."""
        env = {"TARNWICK_VORNHELM_ALLOWED_GROUPS": self.group if groups is None else groups}
        if groups is False:
            env = {}
            os.environ.pop("TARNWICK_VORNHELM_ALLOWED_GROUPS", None)
        folder = tempfile.mkdtemp(prefix="s", dir=self.root)
        os.chmod(folder, 0o755)
        return Service(folder, allowed=self.client, extra_env=env)

    def as_account(self, uid, groups=()):
        if groups:
            return ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--groups=" + ",".join(map(str, groups))]
        return ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups"]

    def run_client(self, service, account, client=None, env=None, traced=False):
        """What the client printed, and its pid."""
        argv = [*account, "env", *("%s=%s" % kv for kv in (env or {}).items()), client or self.client, service.socket]
        proc = subprocess.Popen(argv, cwd=self.root, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=dict(os.environ, CLIENT_WAIT="1"))
        tracer = None
        try:
            if proc.stdout.readline() != b"ready\n":
                raise AssertionError("the client did not start: %r" % proc.stderr.read())
            if traced:
                tracer = subprocess.Popen([self.tracer, str(proc.pid)], stdout=subprocess.PIPE)
                check(tracer.stdout.readline() == b"attached\n", "the tracer did not attach")
            out, err = proc.communicate(b"go\n", timeout=60)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            if tracer:
                tracer.wait(30)
        check(proc.returncode == 0, "client: %r %r" % (out, err))
        return out.decode("utf-8", "replace"), proc.pid, tracer.pid if tracer else None

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)
        subprocess.run(["groupdel", self.group], capture_output=True)


def served(out):
    return out.startswith("reply: {") and json.loads(json.loads(out[len("reply: "):])["json_string"]) == {"Ok": None}


def with_accounts(scenario):
    def run(root):
        accounts = Accounts()
        try:
            scenario(accounts)
        finally:
            accounts.close()
    return run


NOT_DUMPABLE_SOURCE = ("#include <sys/prctl.h>\n"
                       "void __attribute__((constructor)) undumpable(void) { prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }\n")


@with_accounts
def scenario_member(a):
    """A member of the allowed group is served, by a supplementary or its primary group; root too.
    Also by a service holding only the capabilities its work and checks need (no CAP_KILL, no
    CAP_DAC_*), when the client is not dumpable, as the desktop program makes itself."""
    global BINARY
    not_dumpable = a.compile("not-dumpable.so", NOT_DUMPABLE_SOURCE, shared=True)
    confined = a.path("confined.sh")
    with open(confined, "w") as f:
        f.write("#!/bin/sh\nexec setpriv --bounding-set=-all,+net_raw,+net_admin,+sys_ptrace,+chown,+checkpoint_restore "
                "--inh-caps=-all %s\n" % BINARY)
    os.chmod(confined, 0o755)
    binary = BINARY
    for wrapper, env in ((binary, {}), (confined, {"LD_PRELOAD": not_dumpable})):
        BINARY = wrapper
        try:
            s = a.service()
        finally:
            BINARY = binary
        try:
            for account in (a.as_account(a.member, groups=[a.gid]),
                            ["setpriv", "--reuid=%d" % a.member, "--regid=%d" % a.gid, "--clear-groups"], []):
                out, _, _ = a.run_client(s, account, env=env)
                check(served(out), (wrapper, account, out))
        finally:
            s.stop()
        check("rejected" not in s.stderr() and "failed" not in s.stderr(), s.stderr())


@with_accounts
def scenario_other_account(a):
    """Another account is refused by the socket's mode; with the mode opened, by the service."""
    s = a.service()
    try:
        st = os.stat(s.socket)
        check((st.st_gid, stat.S_IMODE(st.st_mode)) == (a.gid, 0o660), "socket group %d mode %o" % (st.st_gid, st.st_mode))
        out, _, _ = a.run_client(s, a.as_account(a.other, groups=[100]))
        check(out == "connect: Permission denied\n", out)
        os.chmod(s.socket, 0o666)
        out, pid, _ = a.run_client(s, a.as_account(a.other, groups=[100]))
        check(out == "reply: Connection rejected", out)
        out, _, _ = a.run_client(s, a.as_account(a.member, groups=[a.gid]))
        check(served(out), "the service goes on serving: %r" % out)
    finally:
        s.stop()
    check(refusal("client", pid, NOT_ADMITTED % a.other) + "\n" in s.stderr(), s.stderr())


@with_accounts
def scenario_socket_group(a):
    """The socket belongs to the first allowed group that exists (0660), else it is 0600; an unknown
    name is said once; a chown that fails ends the start, leaving no socket."""
    try:
        default = (grp.getgrnam("qev-zeruz").gr_gid, 0o660, [])  # installed on this machine
    except KeyError:
        default = (0, 0o600, ["qev-zeruz"])
    cases = [("vh-missing:" + a.group, a.gid, 0o660, ["vh-missing"]),
             ("", 0, 0o600, []),
             (False, *default)]  # unset: the default group
    for groups, gid, mode, unknown in cases:
        s = a.service(groups=groups)
        try:
            st = os.stat(s.socket)
            check((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (0, gid, mode),
                  "%r: socket %d:%d mode %o" % (groups, st.st_uid, st.st_gid, st.st_mode))
            for _ in range(2):
                check(served(a.run_client(s, [])[0]), groups)
        finally:
            s.stop()
        said = [l for l in s.stderr().splitlines() if "does not exist" in l]
        check([l.split(": ", 1)[1] for l in said] == ["Allowed group %s does not exist: it admits nobody" % n for n in unknown],
              (groups, said))
    folder = tempfile.mkdtemp(prefix="s", dir=a.root)
    socket_path = os.path.join(folder, "run", "vornhelm.sock")
    env = dict(os.environ, TARNWICK_VORNHELM_SOCKET=socket_path, TARNWICK_VORNHELM_ALLOWED_CLIENTS=a.client,
               TARNWICK_VORNHELM_ALLOWED_GROUPS=a.group, TARNWICK_MACHINE_SETTINGS_DIR=folder,
               TARNWICK_PROGRAM_DATA_DIR=folder)
    r = subprocess.run(["setpriv", "--inh-caps=-chown", "--bounding-set=-chown", BINARY],
                       env=env, capture_output=True, text=True, timeout=60)
    check(r.returncode == 1 and "Error running vornhelm server: Unexpected error: Error creating server: Operation not "
          "permitted (os error 1)\n" in r.stderr, (r.returncode, r.stderr))
    check(os.listdir(os.path.dirname(socket_path)) == [], os.listdir(os.path.dirname(socket_path)))


def python_client(a, service, uid, groups, dumpable):
    """nondumpable_client.py (from a copy in the scenario's folder) as `uid` with `groups`: its pid
    and what the service answered to one request ("" when it closed without a word, or when a
    refusal reached the client as a reset or a broken pipe)."""
    script = a.path("nondumpable_client.py")
    if not os.path.exists(script):
        shutil.copyfile(os.path.join(os.path.dirname(os.path.abspath(__file__)), "nondumpable_client.py"), script)
        os.chmod(script, 0o644)
    proc = subprocess.Popen([*a.as_account(uid, groups), os.path.realpath(sys.executable), "-I", script,
                             *(["--dumpable"] if dumpable else []), service.socket],
                            cwd=a.root, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        check(proc.stdout.readline().strip() == "ready", "the client did not start")
        # A non-dumpable process's /proc entries are root's; a dumpable one's are its user's.
        owner = os.stat("/proc/%d/status" % proc.pid).st_uid
        check(owner == (uid if dumpable else 0), "the client's /proc is owned by %d" % owner)
        proc.stdin.write('{"ReadMdmProvisioningToken":null}\n')
        proc.stdin.flush()
        answer = json.loads(proc.stdout.readline())
        check("reply" in answer or any(e in answer["error"] for e in ("reset", "Broken pipe")),
              "the client could not reach the service: %r" % answer)
    finally:
        proc.stdin.close()
        proc.wait(timeout=30)
    return proc.pid, answer.get("reply", "")


@with_accounts
def scenario_own_account(a):
    """A service that is not root may not read a non-dumpable client's executable: a client of the
    service's own user is served unchecked; a dumpable one of that user is still judged by the
    allowed list, and a non-dumpable one of another user in an allowed group still fails."""
    global BINARY
    program = a.path("vornhelm")
    shutil.copy(BINARY, program)
    os.chmod(program, 0o755)
    wrapper = a.path("as-member.sh")
    with open(wrapper, "w") as f:
        f.write("#!/bin/sh\nexec %s --inh-caps=-all --bounding-set=-all %s\n"
                % (" ".join(a.as_account(a.member, groups=[a.gid])), program))
    os.chmod(wrapper, 0o755)
    folder = tempfile.mkdtemp(prefix="s", dir=a.root)
    os.chown(folder, a.member, a.member)
    os.chmod(folder, 0o755)
    binary = BINARY
    BINARY = wrapper
    try:
        s = Service(folder, allowed=a.client, extra_env={"TARNWICK_VORNHELM_ALLOWED_GROUPS": a.group})
    finally:
        BINARY = binary
    try:
        with open("/proc/%d/status" % s.proc.pid) as f:
            uids = [l.split()[1:] for l in f if l.startswith("Uid:")][0]
        check(uids == [str(a.member)] * 4, "the service runs as %r" % uids)
        _, reply = python_client(a, s, a.member, [a.gid], dumpable=False)
        check(served("reply: " + reply), "the service's own non-dumpable client: %r" % reply)
        # Refused, the client may see the answer or a reset: the service's log tells what it did.
        own_dumpable, reply = python_client(a, s, a.member, [a.gid], dumpable=True)
        check(not reply.startswith("{"), "a dumpable client not on the list: %r" % reply)
        _, reply = python_client(a, s, a.other, [a.gid], dumpable=False)
        check(not reply.startswith("{"), "a non-dumpable client of another user: %r" % reply)
    finally:
        s.stop()
    said = [l.split(": ", 1)[1] for l in s.stderr().splitlines() if "Client connection" in l]
    check(said == ["Client connection rejected: Operation not allowed: Client process %s (%d) is not allowed to connect."
                   % (os.path.basename(os.path.realpath(sys.executable)), own_dumpable),
                   "Client connection failed: Unexpected error: Failed to query process image name: Permission denied "
                   "(os error 13)"], said)


# The folders the root service uses, each with the variable that names it and the start error's
# name for it.
ROOT_FOLDERS = {"socket": ("TARNWICK_VORNHELM_SOCKET", "its folder "),
                "vault": ("TARNWICK_VORNHELM_VAULT_DIR", "the vault folder "),
                "settings": ("TARNWICK_MACHINE_SETTINGS_DIR", "the machine settings folder ")}


@with_accounts
def scenario_root_folders(a):
    """As root, the service starts only when its socket, vault and settings folders, and every folder
    above them, are root's and writable by nobody else; a sticky folder (like /tmp) is excused above
    a folder, never as the folder itself, and a folder still missing is judged by the deepest one of
    it that exists. The vault and settings folders, unlike a missing one, may not lie below a plain
    file either (another account's in a sticky folder could become a folder of its own). The error
    names the folder and the one to blame, and nothing is made first."""
    # Each case: the folders to make below the case's own folder (path, mode, owner; "->" a link
    # to the case's folder, "file" a plain file), the one folder (socket, vault, settings) that is
    # put at `at`, and the folder to blame with what is said of it (%s: that folder), or None when
    # the service starts.
    writable = "may be changed by another user: %s is writable by group or others"
    others = "may be changed by another user: %%s is owned by user %d" % a.member
    linked, not_folder = "passes through a symbolic link: %s", "cannot be reached: %s is not a folder"
    cases = []
    for which in ROOT_FOLDERS:
        cases += [(which, [("x", 0o1777, 0)], "x", ("x", writable)),
                  (which, [("own", 0o755, a.member), ("own/x", 0o755, 0)], "own/x", ("own", others)),
                  (which, [("tmp", 0o1777, 0)], "tmp/x", ("tmp", writable)),
                  (which, [("x", 0o775, 0), ("x/y", 0o755, 0)], "x/y", ("x", writable)),
                  (which, [("x", 0o755, 0), ("link", "->", "x")], "link/y", ("link", linked))]
    for which in ("vault", "settings"):
        # Another account's plain file in a sticky folder, then that file swapped for its folder.
        cases += [(which, [("tmp", 0o1777, 0), ("tmp/P", "file", a.member)], "tmp/P/etc", ("tmp/P", not_folder)),
                  (which, [("tmp", 0o1777, 0), ("tmp/P", 0o755, a.member), ("tmp/P/etc", 0o755, a.member)], "tmp/P/etc",
                   ("tmp/P", others))]
    cases += [("socket", [("x", 0o775, 0)], "x", ("x", writable)),
              ("socket", [("x", 0o755, a.member)], "x", ("x", others)),
              (None, [("tmp", 0o1777, 0), ("tmp/a", 0o755, 0), ("tmp/b", 0o700, 0)], None, None)]
    for which, made, at, blamed in cases:
        folder = tempfile.mkdtemp(prefix="f", dir=a.root)
        for path, mode, owner in made:
            full = os.path.join(folder, path)
            if mode == "->":
                os.symlink(os.path.join(folder, owner), full)
                continue
            if mode == "file":
                with open(full, "w") as f:
                    json.dump({"ProvisioningToken": {"type": "REG_SZ", "text": "planted"}}, f)
            else:
                os.mkdir(full)
                os.chmod(full, mode)
            os.chown(full, owner, 0)
        places = {"socket": "tmp/a/run", "vault": "tmp/a/vault", "settings": "tmp/b/etc"} if which is None else \
            {"socket": "run", "vault": "vault", "settings": "etc"}
        if which is not None:
            places[which] = at
        paths = {k: os.path.join(folder, v) for k, v in places.items()}
        env = {ROOT_FOLDERS[k][0]: paths[k] + ("/vornhelm.sock" if k == "socket" else "") for k in paths}
        before = sorted(os.path.join(d, n) for d, ds, fs in os.walk(folder) for n in ds + fs)
        if blamed is None:
            s = Service(folder, allowed=a.client, extra_env=dict(env, TARNWICK_VORNHELM_ALLOWED_GROUPS=a.group))
            try:
                check(served(a.run_client(s, [])[0]), "the service in root's folders below a sticky one serves")
            finally:
                s.stop()
            continue
        try:
            r = subprocess.run([BINARY], env=dict(os.environ, TARNWICK_VORNHELM_ALLOWED_CLIENTS=a.client, **env),
                               capture_output=True, text=True, timeout=20)
        except subprocess.TimeoutExpired:
            raise AssertionError("the service started: %r" % ((which, at),))
        said = blamed[1] % os.path.join(folder, blamed[0])
        expected = ("Error running vornhelm server: Unexpected error: Error creating server: %s%s %s\n"
                    % (ROOT_FOLDERS[which][1], paths[which], said))
        check(r.returncode == 1 and expected in r.stderr, (which, at, r.returncode, r.stderr))
        after = sorted(os.path.join(d, n) for d, ds, fs in os.walk(folder) for n in ds + fs)
        check(after == before, ("something was made", which, at, sorted(set(after) - set(before))))


# Run as another account: makes the folders and files given (path, mode, the file's bytes in hex or
# None for a folder), in that order.
ACCOUNT_TREE_SOURCE = r"""
import json, os, sys
for path, mode, content in json.loads(sys.argv[1]):
    if content is None:
        os.mkdir(path)
    else:
        with open(path, "wb") as f:
            f.write(bytes.fromhex(content))
    os.chmod(path, mode)
"""


def tree(top):
    """Every entry below `top`: owner, mode and, for a file, its bytes."""
    out = {}
    for d, ds, fs in os.walk(top):
        for n in ds + fs:
            p = os.path.join(d, n)
            st = os.lstat(p)
            content = None
            if stat.S_ISREG(st.st_mode):
                with open(p, "rb") as f:
                    content = f.read()
            out[p] = (st.st_uid, st.st_mode, content)
    return out


@with_accounts
def scenario_swapped_folders(a):
    """As root, every request judges the vault and settings folders as the start does. The service
    starts on root's folder P in a sticky folder; P is then removed, as a cleaner of /tmp would, and
    made again by another account, first with its own etc/, then with its vault folder too, and at
    last removed again. Each settings request gives its refusal and each vault request NotAllowed,
    naming the folder and why; nothing is read, made, written or deleted there. With root's P back,
    the service serves again."""
    sticky = a.path("sticky")
    os.mkdir(sticky)
    os.chmod(sticky, 0o1777)
    P = os.path.join(sticky, "P")
    settings, vault = os.path.join(P, "etc"), os.path.join(P, "vault")

    def settings_files(token, logo):
        return {"Provisioning": {"ProvisioningToken": {"type": "REG_SZ", "text": token}},
                "Preferences": {"ShowAdvancedSection": {"type": "REG_DWORD", "hex": "01000000"},
                                "CustomLogoUrl": {"type": "REG_SZ", "text": logo}}}

    def roots_P(token, logo):
        os.makedirs(settings, mode=0o755)
        for name, values in settings_files(token, logo).items():
            with open(os.path.join(settings, name + ".json"), "w") as f:
                json.dump(values, f)

    store = lambda value: {"StoreSecret": {"stronghold_path": vault, "key": "device", "value": value}}
    get = {"GetSecret": {"stronghold_path": vault, "key": "device"}}
    roots_P("root-token", "https://root.test/logo.png")
    base = tempfile.mkdtemp(prefix="s", dir=a.root)
    os.chmod(base, 0o755)
    s = Service(base, extra_env={"TARNWICK_MACHINE_SETTINGS_DIR": settings, "TARNWICK_VORNHELM_VAULT_DIR": vault})
    try:
        check(s.call({"ReadMdmProvisioningToken": None})[0] == {"Ok": "root-token"}, "root's token")
        check(s.call(store("planted-secret"))[0] == {"Ok": "Secret stored successfully"}, "root's store")
        with open(os.path.join(vault, "stronghold"), "rb") as f:
            planted = f.read()  # a snapshot the other account could make: the key derives from the agent id
        check(s.call(store("root-secret"))[0] == {"Ok": "Secret stored successfully"}, "root's store")
        check(s.call(get)[0] == {"Ok": "root-secret"}, "root's secret")

        denied = "Access is denied. (os error 5)"
        refusals = [({"ReadMdmProvisioningToken": None}, operational(
                         "Failed to retrieve domain (%s) from HKEY_LOCAL_MACHINE registry: %s" % (PROV_KEY, denied))),
                    ({"GetPreferences": None}, operational(
                         "Failed to retrieve subkey (%s) from HKEY_LOCAL_MACHINE registry: %s" % (PREFS_KEY, denied))),
                    ({"ClearMdmProvisioningToken": None}, operational(
                         "Failed to delete subkey (%s) from HKEY_LOCAL_MACHINE registry: Os { code: 13, kind: "
                         "PermissionDenied, message: \"Permission denied\" }" % PROV_KEY))]
        vault_requests = [store("root-secret-2"), get, {"DestroyStronghold": {"stronghold_path": vault}}]
        theirs = [(d, 0o755, None) for d in (P, settings)] + \
                 [(os.path.join(settings, name + ".json"), 0o644, json.dumps(values).encode().hex())
                  for name, values in settings_files("other-token", "https://other.test/logo.png").items()]
        with_vault = [(vault, 0o700, None), (os.path.join(vault, "stronghold"), 0o600, planted.hex())]
        owned = "is owned by user %d" % a.other
        # Removed by a cleaner and made again by the other account, without and with a vault folder;
        # then removed again, and not yet made by anyone.
        shutil.rmtree(P)
        for made, culprit, why in ((theirs, P, owned), (with_vault, P, owned),
                                   ([], sticky, "is writable by group or others")):
            if not made:
                shutil.rmtree(P)
            else:
                r = subprocess.run([*a.as_account(a.other), sys.executable, "-I", "-c", ACCOUNT_TREE_SOURCE,
                                    json.dumps(made)], cwd=a.root, capture_output=True, text=True)
                check(r.returncode == 0, "the other account's tree: " + r.stderr)
            before = tree(sticky)
            changeable = "may be changed by another user: %s %s" % (culprit, why)
            for request, expected in refusals:
                got, logs = s.call(request)
                check(got == expected, (culprit, request, got))
                check("The machine settings folder %s %s; it is not used" % (settings, changeable) in logs, logs)
            for request in vault_requests:
                got, logs = s.call(request)
                check(got == {"Err": {"NotAllowed": "The vault folder %s %s" % (vault, changeable)}}, (culprit, request, got))
            check(tree(sticky) == before, ("something changed in the other account's folder", culprit))
            check(not [t for t in ("other-token", "other.test", "planted-secret") if t in s.stderr()],
                  "the other account's values in the journal")
        # Root's folder again: served, from its fresh state.
        roots_P("root-token-2", "https://root.test/logo.png")
        check(s.call({"GetPreferences": None})[0] ==
              {"Ok": {"showAdvancedSection": True, "customLogoUrl": "https://root.test/logo.png"}}, "root's preferences")
        check(s.call({"ReadMdmProvisioningToken": None})[0] == {"Ok": "root-token-2"}, "root's new token")
        check(s.call(get)[0] == {"Ok": None}, "root's new vault is empty")
        check(s.call(store("root-secret-3"))[0] == {"Ok": "Secret stored successfully"}, "root's new store")
        check(s.call(get)[0] == {"Ok": "root-secret-3"}, "root's new secret")
        check(s.call({"ClearMdmProvisioningToken": None})[0] == {"Ok": ""}, "root's clear")
        check(not os.path.exists(os.path.join(settings, "Provisioning.json")), "root's token deleted")
    finally:
        s.stop()


@with_accounts
def scenario_mapped_code(a):
    """As root, a client that maps code of a file not root's, or writable by group or others, is
    refused: a library of the test user's preloaded into the allowed root-owned program, a module it
    loads (as the desktop program loads its window module) that is group-writable or the user's. The
    file mapped is judged, not what stands at its path now."""
    own = a.library("own.so")
    os.chown(own, a.member, a.member)
    writable = a.library("writable.so")
    os.chmod(writable, 0o775)
    root_lib = a.library("root.so")
    s = a.service()
    member = a.as_account(a.member, groups=[a.gid])
    try:
        for env, file in (({"LD_PRELOAD": own}, own), ({"CLIENT_MODULE": writable}, writable),
                          ({"CLIENT_MODULE": own}, own), ({"LD_PRELOAD": root_lib}, None)):
            out, pid, _ = a.run_client(s, member, env=env)
            if file is None:
                check(served(out), (env, out))
            else:
                check(out == "reply: Connection rejected", (env, out))
                check(refusal("client", pid, WRITABLE_CODE % file) + "\n" in s.stderr(), (env, s.stderr()))
        # A root-owned library replaced by another user's file after it was mapped: the mapped one
        # (now deleted) passes. And the reverse: the user's library replaced by a root-owned file.
        for first_owner, then_owner, refused in ((0, a.member, False), (a.member, 0, True)):
            path = a.library("swapped.so")
            os.chown(path, first_owner, first_owner)
            proc = subprocess.Popen([*member, "env", "LD_PRELOAD=" + path, a.client, s.socket], cwd=a.root,
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=dict(os.environ, CLIENT_WAIT="1"))
            check(proc.stdout.readline() == b"ready\n", "the client did not start")
            replacement = path + ".new"
            shutil.copy(root_lib, replacement)
            os.chown(replacement, then_owner, then_owner)
            os.rename(replacement, path)
            out, _ = proc.communicate(b"go\n", timeout=60)
            out = out.decode()
            if refused:
                check(out == "reply: Connection rejected", out)
                check(refusal("client", proc.pid, WRITABLE_CODE % (path + " (deleted)")) + "\n" in s.stderr(), s.stderr())
            else:
                check(served(out), out)
            os.unlink(path)
    finally:
        s.stop()


@with_accounts
def scenario_real_program(a):
    """The desktop program itself, root-owned and the one allowed client, started by a member with
    a library of the member's own preloaded that talks to the service from its constructor: refused,
    naming the library. The same library root's is served, so nothing the program maps of its own is
    taken for injected code."""
    program = a.desktop_program()
    own = a.compile("talk-own.so", CLIENT_SOURCE, "-DPRELOADED", shared=True)
    os.chown(own, a.member, a.member)
    root_owned = a.compile("talk-root.so", CLIENT_SOURCE, "-DPRELOADED", shared=True)
    folder = tempfile.mkdtemp(prefix="s", dir=a.root)
    os.chmod(folder, 0o755)
    s = Service(folder, allowed=program, extra_env={"TARNWICK_VORNHELM_ALLOWED_GROUPS": a.group})
    member = a.as_account(a.member, groups=[a.gid])
    try:
        for library, refused in ((own, True), (root_owned, False)):
            proc = subprocess.run([*member, "env", "LD_PRELOAD=" + library, "TALK_SOCKET=" + s.socket, program],
                                  cwd=a.root, capture_output=True, timeout=60)
            out = proc.stdout.decode("utf-8", "replace")
            if refused:
                check(out == "reply: Connection rejected", (library, out, proc.stderr))
                check(re.search(re.escape(refusal("qev_zeruz", "PID", WRITABLE_CODE % library)).replace("PID", r"\d+"),
                                s.stderr()), s.stderr())
            else:
                check(out.startswith("reply: {") and "json_string" in out, (library, out, proc.stderr))
    finally:
        s.stop()


# An account's listener at the service's socket name: it takes every connection, reads each to its
# end, never answers, and when its input ends prints how many connections and bytes it had.
IMPOSTOR_SOURCE = r"""
import json, os, select, socket, sys
os.umask(0)
listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
listener.bind(sys.argv[1])
listener.listen(64)
print("ready", flush=True)
seen = {"connections": 0, "bytes": 0}
while True:
    ready = select.select([listener, sys.stdin], [], [], 120)[0]
    if listener not in ready:
        break
    conn = listener.accept()[0]
    seen["connections"] += 1
    conn.settimeout(5)
    try:
        for data in iter(lambda: conn.recv(65536), b""):
            seen["bytes"] += len(data)
    except OSError:
        pass
    conn.close()
print(json.dumps(seen), flush=True)
"""


class MemberProgram:
    """The desktop program, headless, as `account`, with folders of its own under `home`, talking
    to the service at `socket_path` with the vault under `data_dir`."""

    def __init__(self, program, uid, account, home, socket_path, data_dir):
        env = {"PATH": "/usr/bin:/bin", "HOME": home, "NO_COLOR": "1", "TARNWICK_SHELL": "headless",
               "QEV_ZERUZ_ID": "test-agent-1", "TARNWICK_VORNHELM_SOCKET": socket_path,
               "TARNWICK_VORNHELM_CLIENT_TIMEOUT_SECONDS": "5", "TARNWICK_PROGRAM_DATA_DIR": data_dir,
               "XDG_DATA_HOME": os.path.join(home, "data"), "XDG_CONFIG_HOME": os.path.join(home, "config"),
               "XDG_CONFIG_DIRS": os.path.join(home, "etc-xdg"), "XDG_RUNTIME_DIR": os.path.join(home, "run")}
        for folder in (home, *(env["XDG_" + k] for k in ("DATA_HOME", "CONFIG_HOME", "CONFIG_DIRS", "RUNTIME_DIR"))):
            os.makedirs(folder, mode=0o700)
            os.chown(folder, uid, -1)
        self.out_path = os.path.join(home, "stdout.log")
        with open(self.out_path, "wb") as out:
            self.proc = subprocess.Popen([*account, program], cwd=home, env=env, stdin=subprocess.DEVNULL, stdout=out,
                                         stderr=subprocess.STDOUT)

    def output(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_for(self, pattern, timeout=60):
        deadline = time.monotonic() + timeout
        while not re.search(pattern, self.output()):
            check(self.proc.poll() is None, "the program ended (%r): %s" % (self.proc.returncode, self.output()))
            check(time.monotonic() < deadline, "no line matches %r:\n%s" % (pattern, self.output()))
            time.sleep(0.05)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("the program did not end on SIGTERM: " + self.output())


@with_accounts
def scenario_impostor(a):
    """An account outside the group listens first at the socket's name, in a root-owned 1777 folder:
    a member's real desktop program writes it nothing, says whom it found there and runs degraded.
    The same program pointed at the real root service is served."""
    program = a.desktop_program()
    member = a.as_account(a.member, groups=[a.gid])
    shared = a.path("shared")
    os.mkdir(shared)
    os.chmod(shared, 0o1777)
    impostor_socket = os.path.join(shared, "vornhelm.sock")
    impostor = subprocess.Popen([*a.as_account(a.other), sys.executable, "-I", "-c", IMPOSTOR_SOURCE,
                                 impostor_socket], cwd=shared, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        check(impostor.stdout.readline() == "ready\n", "the impostor did not listen")
        home = a.path("member-home")
        os.mkdir(home, 0o700)
        os.chown(home, a.member, a.gid)
        folder = tempfile.mkdtemp(prefix="s", dir=a.root)
        os.chmod(folder, 0o755)
        data = os.path.join(folder, "data")
        fooled = MemberProgram(program, a.member, member, os.path.join(home, "fooled"), impostor_socket, data)
        try:
            fooled.wait_for(r"WARN .*Privileged service not ready, running degraded")
        finally:
            fooled.stop()
        impostor.stdin.close()
        seen = json.loads(impostor.stdout.readline())
        check(seen["connections"] >= 10 and seen["bytes"] == 0, "the impostor had %r" % seen)
        refusal = re.escape("served by uid %d, neither root nor this user" % a.other)
        out = fooled.output()
        # The impostor counted the attempts; the program's standard output need not show each one.
        check(re.search(r"WARN .*Failed to open pipe for \w+: %s\n" % refusal, out), out)
        check(re.search(r"WARN .*running degraded.*Failed to open vornhelm pipe after trying 10 times: " + refusal, out), out)

        s = Service(folder, allowed=program, extra_env={"TARNWICK_VORNHELM_ALLOWED_GROUPS": a.group})
        served_program = MemberProgram(program, a.member, member, os.path.join(home, "served"), s.socket, data)
        try:
            served_program.wait_for(r"Front end is live")
            deadline = time.monotonic() + 60
            while not os.path.exists(os.path.join(s.vault, "stronghold")):
                check(time.monotonic() < deadline, "the program stored nothing in the vault: " + served_program.output())
                time.sleep(0.05)
            out = served_program.output()
            check("Failed to open pipe" not in out and "running degraded" not in out, out)
        finally:
            served_program.stop()
            s.stop()
        check("Handling request: StoreSecret" in s.stderr() and "rejected" not in s.stderr(), s.stderr())
    finally:
        if impostor.poll() is None:
            impostor.kill()
        impostor.wait()


@with_accounts
def scenario_traced(a):
    """As root, a traced client is refused, naming its tracer."""
    s = a.service()
    try:
        out, pid, tracer = a.run_client(s, a.as_account(a.member, groups=[a.gid]), traced=True)
        check(out == "reply: Connection rejected", out)
        out, _, _ = a.run_client(s, a.as_account(a.member, groups=[a.gid]))
        check(served(out), "untraced, the same client is served: %r" % out)
    finally:
        s.stop()
    check(refusal("client", pid, "it is traced by process %d" % tracer) + "\n" in s.stderr(), s.stderr())


def read_line(sock, limit=64):
    """One line from `sock`, bounded in size; what came before a time-out or the end otherwise."""
    data = b""
    try:
        while not data.endswith(b"\n") and len(data) < limit:
            chunk = sock.recv(1)
            if not chunk:
                break
            data += chunk
    except socket.timeout:
        pass
    return data


def image(pid):
    try:
        return os.readlink("/proc/%d/exe" % pid)
    except OSError:
        return None


@with_accounts
def scenario_exec_race(a):
    """A client that execs between the service's reads of it is judged and named by the one image
    the service read. The service is held at its first file-system or socket call after it read the
    client's executable, and meanwhile the client execs the other program, keeping its connection:
    a program not allowed (race) that becomes the allowed client is refused as race; the allowed
    client that becomes race is served as the client, as any socket kept across exec is."""
    global BINARY
    race = a.path("race")
    shutil.copy(a.client, race)
    os.chmod(race, 0o755)
    held_service = a.compile("held_service", HOLD_SOURCE)
    control = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    control.bind(a.path("hold.sock"))
    control.listen(1)
    control.settimeout(30)
    wrapper = a.path("held-service.sh")
    with open(wrapper, "w") as f:
        f.write("#!/bin/sh\nexec %s %s %s\n" % (held_service, a.path("hold.sock"), BINARY))
    os.chmod(wrapper, 0o755)
    binary = BINARY
    BINARY = wrapper
    try:
        s = a.service()
    finally:
        BINARY = binary
    member = a.as_account(a.member, groups=[a.gid])
    pids = {}
    supervisor = None
    try:
        supervisor = control.accept()[0]
        supervisor.settimeout(30)
        for first, then in ((race, a.client), (a.client, race)):
            proc = subprocess.Popen([*member, "env", "CLIENT_BECOME=" + then, first, s.socket], cwd=a.root,
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            try:
                if proc.stdout.readline() != b"connected\n":
                    raise AssertionError("the client did not connect: %r" % proc.communicate(timeout=60)[1])
                check(read_line(supervisor) == b"held\n", "the service was not held after reading the client's executable")
                proc.stdin.write(b"go\n")
                proc.stdin.flush()
                deadline = time.monotonic() + 30
                while image(proc.pid) != then:
                    check(proc.poll() is None and time.monotonic() < deadline, "the client did not exec %s" % then)
                    time.sleep(0.01)
                supervisor.sendall(b"go\n")
                out, err = proc.communicate(timeout=60)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
            pids[first] = proc.pid
            out = out.decode("utf-8", "replace")
            if first == race:
                check(out == "reply: Connection rejected", (first, out, err))
            else:
                check(served(out), (first, out, err))
    finally:
        # Closed first: a service still held goes on, and can stop.
        if supervisor:
            supervisor.close()
        control.close()
        s.stop()
    said = [l.split(": ", 1)[1] for l in s.stderr().splitlines() if "(%d)" % pids.get(race, -1) in l or
            "(%d)" % pids.get(a.client, -1) in l]
    check(said == ["Client connection rejected: Operation not allowed: Client process race (%d) is not allowed to connect."
                   % pids[race], "Client process client (%d) is allowed to connect." % pids[a.client]], said)


@with_accounts
def scenario_escaped(a):
    """Control characters of the client's file name and of a file it maps are written as \\xNN."""
    odd_client = a.path("cli\x1b[2J\x07ent")
    shutil.copy(a.client, odd_client)
    odd_lib = a.path("lib\x1b]0;x\x07.so")
    shutil.copy(a.library("plain.so"), odd_lib)
    os.chown(odd_lib, a.member, a.member)
    s = a.service()
    try:
        out, pid1, _ = a.run_client(s, a.as_account(a.member, groups=[a.gid]), client=odd_client)
        check(out == "reply: Connection rejected", out)
        out, pid2, _ = a.run_client(s, a.as_account(a.member, groups=[a.gid]), env={"LD_PRELOAD": odd_lib})
        check(out == "reply: Connection rejected", out)
    finally:
        s.stop()
    err = s.stderr()
    check("\x1b" not in err and "\x07" not in err, repr(err))
    check("Client process cli\\x1b[2J\\x07ent (%d) is not allowed to connect.\n" % pid1 in err, err)
    check(refusal("client", pid2, WRITABLE_CODE % a.path("lib\\x1b]0;x\\x07.so")) + "\n" in err, err)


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
