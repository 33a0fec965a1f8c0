#!/usr/bin/python3
"""The window shell through testing/drivers/ui_shell, as tables: what the own scheme serves (every
embedded file byte for byte, the fallbacks, types and the policy), what the bridge admits, and the
front end's commands dispatched by the program against a fake privileged service, platform
fixtures and a local opener, and what fs.readFile answers.

Usage: ui_shell_test.py --driver D --asset-dir DIR --csp-file F --source-dir S (assets|check|dispatch|hardening|read)
"""
import argparse
import base64
import hashlib
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

PARSER = argparse.ArgumentParser()
PARSER.add_argument("--driver", required=True)
PARSER.add_argument("--asset-dir", required=True)
PARSER.add_argument("--csp-file", required=True)
PARSER.add_argument("--source-dir", required=True)
PARSER.add_argument("scenario")
ARGS = PARSER.parse_args()


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def driver(*argv, env=None, stdin=None):
    done = subprocess.run([ARGS.driver, *argv], env=env, input=stdin, capture_output=True, text=True, timeout=120)
    check(done.returncode == 0, "driver %s: status %s, stderr %s" % (argv, done.returncode, done.stderr[-2000:]))
    return done


def asset(path):
    return json.loads(driver("asset", path).stdout)


def content_type(key):
    for ext, kind in ((".html", "text/html"), (".js", "text/javascript"), (".css", "text/css"), (".woff2", "font/woff2"),
                      (".map", "application/json")):
        if key.endswith(ext):
            return kind
    return "application/octet-stream"


def assets():
    csp = open(ARGS.csp_file).read().strip()
    files = {}
    for folder, _, names in os.walk(ARGS.asset_dir):
        for name in names:
            full = os.path.join(folder, name)
            files["/" + os.path.relpath(full, ARGS.asset_dir)] = open(full, "rb").read()
    check("/index.html" in files, "the embedded folder has its page")
    failures = []
    # Every file byte for byte, with its type and the one policy.
    for key, data in sorted(files.items()):
        got = asset(key)
        want = {"status": 200, "content_type": content_type(key),
                "headers": {"Content-Type": content_type(key), "Content-Security-Policy": csp},
                "length": len(data), "sha256": hashlib.sha256(data).hexdigest()}
        if got != want:
            failures.append("%s: %s, wanted %s" % (key, got, want))
    index = hashlib.sha256(files["/index.html"]).hexdigest()
    some_key = sorted(k for k in files if k != "/index.html")[0]
    some_sha = hashlib.sha256(files[some_key]).hexdigest()
    stem = "/index"
    cases = [
        # request path: what it serves
        ("desktop/index.html", index),
        ("desktop/index.html/", index),
        ("/", index),
        ("", index),
        ("//", index),
        ("/no/such/file.js", index),
        ("index.html", index),
        (stem, index),                                  # with ".html"
        ("/%69ndex.html", index),                       # percent-decoded
        ("/index.html/", index),                        # one trailing slash removed
        ("//index.html", index),                        # empty components are no part of the key
        ("/./index.html", index),
        (some_key.lstrip("/"), some_sha),               # no leading slash: the same key
        (some_key.replace("/", "//"), some_sha),
        (some_key + "/", some_sha),
        ("/%2e%2e/%2e%2e/etc/passwd", index),            # nothing outside the table
        ("/../../etc/passwd", index),
    ]
    for path, sha in cases:
        got = asset(path)
        if got["status"] != 200 or got["sha256"] != sha:
            failures.append("%r: %s" % (path, got))
    if "/.gitkeep" in files:
        got = asset("/.gitkeep")
        if got["length"] != 0 or got["status"] != 200:
            failures.append(".gitkeep: %s" % got)
    check(not failures, "\n  ".join([""] + failures))


def check_table():
    root = tempfile.mkdtemp(prefix="ui-shell-check-")
    resources = os.path.join(root, "resources")
    os.makedirs(os.path.join(resources, "assets"))
    attributions = os.path.join(resources, "assets", "attributions.json")
    open(attributions, "w").write("[]")
    open(os.path.join(root, "secret"), "w").write("x")
    os.symlink(os.path.join(root, "secret"), os.path.join(resources, "assets", "out"))
    appdata = os.path.join(root, "appdata", "sub")
    os.makedirs(appdata)
    open(os.path.join(appdata, "f"), "w").write("x")
    env = dict(os.environ, TARNWICK_RESOURCE_DIR=resources)
    own = "zeruz://localhost"
    ok = {"allowed": True}

    def no(call, window):
        return {"allowed": False, "error": "%s not allowed on window %s" % (call, window)}

    rows = [
        # window, origin, call, argument, verdict
        ("main", own, "window.hide", None, ok),
        ("main", own, "window.setSize", None, ok),
        ("main", own, "window.show", None, ok),
        ("main", own, "window.setFocus", None, ok),
        ("main", own, "app.getVersion", None, ok),
        ("main", own, "event.listen", None, ok),
        ("main", own, "event.unlisten", None, ok),
        ("main", own, "event.emit", None, ok),
        ("main", own, "get_preferences", None, ok),
        ("main", own, "no_such_command", None, ok),        # admitted; the dispatcher answers it
        ("main", own, "shell.open", "https://example.test/", no("shell.open", "main")),
        ("main", own, "fs.readFile", attributions, no("fs.readFile", "main")),
        ("main", own, "path.resolveResource", "assets/attributions.json", no("path.resolveResource", "main")),
        ("about", own, "window.hide", None, ok),
        ("about", own, "window.setSize", None, ok),
        ("about", own, "app.getVersion", None, ok),
        ("about", own, "get_custom_logo", None, ok),
        ("about", own, "path.resolveResource", "assets/attributions.json", ok),
        ("about", own, "fs.readFile", attributions, ok),
        ("about", own, "fs.readFile", resources, no("fs.readFile", "about")),
        ("about", own, "fs.readFile", attributions + "/../../../secret", no("fs.readFile", "about")),
        ("about", own, "fs.readFile", os.path.join(resources, "assets", "out"), no("fs.readFile", "about")),
        ("about", own, "fs.readFile", os.path.join(appdata, "f"), no("fs.readFile", "about")),
        ("about", own, "fs.readFile", "assets/attributions.json", no("fs.readFile", "about")),
        ("about", own, "fs.readFile", "/etc/passwd", no("fs.readFile", "about")),
        ("about", own, "fs.readFile", resources + "-other/x", no("fs.readFile", "about")),
        ("about", own, "shell.open", "https://example.test/a?b=c", ok),
        ("about", own, "shell.open", "http://example.test", ok),
        ("about", own, "shell.open", "HTTPS://Example.test/", ok),
        ("about", own, "shell.open", "file:///etc/passwd", no("shell.open", "about")),
        ("about", own, "shell.open", "javascript:alert(1)", no("shell.open", "about")),
        ("about", own, "shell.open", "//example.test/", no("shell.open", "about")),
        ("about", own, "shell.open", "https://", no("shell.open", "about")),
        ("about", own, "shell.open", "https://exa mple.test/", no("shell.open", "about")),
        ("about", own, "shell.open", "mailto:a@example.test", no("shell.open", "about")),
        ("about", own, "path.resolveResource", "/etc/passwd", no("path.resolveResource", "about")),
        ("about", own, "window.show", None, no("window.show", "about")),
        ("about", own, "window.setFocus", None, no("window.setFocus", "about")),
        ("about", own, "event.emit", None, no("event.emit", "about")),
        ("about", own, "event.listen", None, no("event.listen", "about")),
    ]
    # The facilities the bridge does not expose: refused on both windows.
    for call in ("clipboard.writeText", "dialog.save", "dialog.message", "notification.notify",
                 "positioner.moveWindow", "fs.writeFile", "window.close", "window.setPosition"):
        for window in ("main", "about"):
            rows.append((window, own, call, None, no(call, window)))
    # Another origin, a window that is not the program's, a case that differs: refused whatever the call.
    for origin in ("http://127.0.0.1:5173", "https://localhost", "zeruz://evil", "null", ""):
        rows.append(("main", origin, "get_preferences", None, no("get_preferences", "main")))
        rows.append(("about", origin, "app.getVersion", None, no("app.getVersion", "about")))
    rows.append(("main", "ZERUZ://LOCALHOST", "app.getVersion", None, ok))
    rows.append(("other", own, "app.getVersion", None, no("app.getVersion", "other")))
    rows.append(("Main", own, "window.show", None, no("window.show", "Main")))
    failures = []
    for window, origin, call, arg, want in rows:
        argv = ["check", window, origin, call] + ([arg] if arg is not None else [])
        got = json.loads(driver(*argv, env=env).stdout)
        if got != want:
            failures.append("%s: %s, wanted %s" % (argv[1:], got, want))
    check(not failures, "\n  ".join([""] + failures))


class FakeVornhelm:
    """The privileged service's socket protocol, answering from a table."""

    def __init__(self, path, preferences=None, secrets=None):
        self.preferences = preferences
        self.secrets = secrets or {}
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(path)
        self.sock.listen(16)
        threading.Thread(target=self.serve, daemon=True).start()

    def answer(self, request):
        (name, body), = request.items()
        if name == "GetPreferences":
            if self.preferences is None:
                return {"Err": {"OperationalError": "Failed to get preferences from registry: not found"}}
            return {"Ok": self.preferences}
        if name == "GetSecret":
            return {"Ok": self.secrets.get(body["key"])}
        return {"Err": {"OperationalError": "not in this fake: " + name}}

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                data = b""
                while True:
                    chunk = conn.recv(65536)
                    if not chunk:
                        break
                    data += chunk
                reply = self.answer(json.loads(data))
                conn.sendall(json.dumps({"json_string": json.dumps(reply), "execution_logs": ""}).encode())

    def stop(self):
        self.sock.close()


def dispatch_lines(calls, env, fixture=None):
    stdin = "".join(json.dumps(c) + "\n" for c in calls)
    argv = ["dispatch"] + (["--platform-fixture", fixture] if fixture else [])
    done = driver(*argv, env=env, stdin=stdin)
    raw = [l for l in done.stdout.splitlines() if l]
    logs = [json.loads(l) for l in done.stderr.splitlines() if l.startswith("{")]
    return raw, logs


def dispatch():
    sys.path.insert(0, os.path.join(ARGS.source_dir, "testing", "local_rpc"))
    import pal_handlers_test as pal  # noqa: E402  the fake machine of the platform tests
    root = tempfile.mkdtemp(prefix="ui-shell-dispatch-")
    failures = []
    device = {"customer_name": "Acme", "customer_uid": "3F2504E0-4F89-11D3-9A0C-0305E82C3301",
              "device_uid": "6ba7b810-9dad-11d1-80b4-00c04fd430c8", "sensor_gateway_url": "https://gw.staging.example.test/x"}
    opener_ok = os.path.join(root, "opener-ok.sh")
    open(opener_ok, "w").write("#!/bin/sh\n[ \"$1\" = settings://location ] && exit 0; exit 9\n")
    opener_bad = os.path.join(root, "opener-bad.sh")
    open(opener_bad, "w").write("#!/bin/sh\nexit 4\n")
    os.chmod(opener_ok, 0o755)
    os.chmod(opener_bad, 0o755)

    def env_for(name, extra=None):
        home = os.path.join(root, name)
        os.makedirs(home)
        e = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home, "XDG_DATA_HOME": os.path.join(home, "data"),
             "TARNWICK_VORNHELM_SOCKET": os.path.join(home, "vornhelm.sock"), "TARNWICK_VORNHELM_CLIENT_TIMEOUT_SECONDS": "5",
             "QEV_ZERUZ_ID": "ui-shell-agent", "TARNWICK_PROGRAM_DATA_DIR": os.path.join(home, "programdata")}
        e.update(extra or {})
        return e

    # (name, service preferences, secrets, calls, expected raw reply lines by id)
    prefs = {"showAdvancedSection": True, "customLogoUrl": "https://logo.example.test/l.png?size=2&x=y"}
    tables = [
        ("service with everything", prefs, device, [
            ({"id": 1, "command": "get_preferences"},
             '{"id":1,"ok":{"showAdvancedSection":true,"customLogoUrl":"https://logo.example.test/l.png?size=2&x=y"}}'),
            ({"id": 2, "command": "get_preferences", "args": {"zzz": 1, "aaa": [2]}},
             '{"id":2,"ok":{"showAdvancedSection":true,"customLogoUrl":"https://logo.example.test/l.png?size=2&x=y"}}'),
            ({"id": 3, "command": "get_provisioned_device"},
             '{"id":3,"ok":{"customer_name":"Acme","customer_uid":"3f2504e0-4f89-11d3-9a0c-0305e82c3301",'
             '"uid":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","sensor_gateway_url":"https://gw.staging.example.test/x"}}'),
            ({"id": 4, "command": "Get_preferences"}, '{"id":4,"err":"Command Get_preferences not found"}'),
            ({"id": 5, "command": "get_preferences "}, '{"id":5,"err":"Command get_preferences  not found"}'),
            ({"id": 6, "command": "window.show"}, '{"id":6,"err":"Command window.show not found"}'),
            ({"id": 7, "command": "open_location_settings"}, '{"id":7,"ok":null}'),
        ], {"TARNWICK_LOCATION_OPENER": opener_ok}),
        ("advanced view but no logo", {"showAdvancedSection": False, "customLogoUrl": None}, {}, [
            ({"id": "a", "command": "get_preferences"}, '{"id":"a","ok":{"showAdvancedSection":false,"customLogoUrl":null}}'),
            ({"id": "b", "command": "get_provisioned_device"}, '{"id":"b","err":"Could not get provisioned device from secrets"}'),
            ({"id": "c", "command": "open_location_settings"},
             '{"id":"c","err":"The location settings opener exited with code 4"}'),
            ({"id": "d", "command": "get_custom_logo"}, '{"id":"d","ok":null}'),
            ({"id": "e", "command": "get_custom_logo"}, '{"id":"e","ok":null}'),
        ], {"TARNWICK_LOCATION_OPENER": opener_bad}),
        ("no preferences configured", None, dict(device, customer_uid="not-a-uuid"), [
            ({"id": 1, "command": "get_preferences"}, '{"id":1,"err":"Unable to fetch system preferences"}'),
            ({"id": 2, "command": "get_provisioned_device"}, '{"id":2,"err":"Could not parse Uuid from secrets"}'),
        ], {}),
        ("no privileged service", "down", {}, [
            ({"id": 1, "command": "get_preferences"}, '{"id":1,"err":"Unable to fetch system preferences"}'),
            ({"id": 2, "command": "get_preferences"}, '{"id":2,"err":"Unable to fetch system preferences"}'),
        ], {}),
    ]
    for n, (name, preferences, secrets, calls, extra) in enumerate(tables):
        env = env_for("case%d" % n, extra)
        service = None if preferences == "down" else FakeVornhelm(env["TARNWICK_VORNHELM_SOCKET"], preferences, secrets)
        try:
            raw, _ = dispatch_lines([c for c, _ in calls], env)
        finally:
            if service:
                service.stop()
        want = sorted(w for _, w in calls)
        if sorted(raw) != want:
            failures.append("%s:\n    got  %s\n    want %s" % (name, sorted(raw), want))

    # get_custom_logo: the file in the data folder wins; else the administrator's URL (a local server).
    png = b"\x89PNG\r\n\x1a\n" + bytes(range(40))
    data_url = '"data:image/png;base64,%s"' % __import__("base64").b64encode(png).decode()
    import http.server
    class Logo(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "image/png")
            self.end_headers()
            self.wfile.write(png)

        def log_message(self, *args):
            pass
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Logo)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        for label, with_file in (("file", True), ("url", False)):
            env = env_for("logo-" + label)
            if with_file:
                folder = os.path.join(env["XDG_DATA_HOME"], "com.zelvo.ostrelnet.qev.zeruz.desktop")
                os.makedirs(folder)
                open(os.path.join(folder, "custom_logo.png"), "wb").write(png)
            service = FakeVornhelm(env["TARNWICK_VORNHELM_SOCKET"],
                                   {"showAdvancedSection": True, "customLogoUrl": "http://127.0.0.1:%d/logo.png" % server.server_address[1]})
            try:
                raw, _ = dispatch_lines([{"id": 1, "command": "get_custom_logo"}, {"id": 2, "command": "get_custom_logo"}], env)
            finally:
                service.stop()
            want = sorted('{"id":%d,"ok":%s}' % (n, data_url) for n in (1, 2))
            if sorted(raw) != want:
                failures.append("logo from %s: %s" % (label, raw))
    finally:
        server.shutdown()

    # get_device_ui_information on fake machines: wired (no Wi-Fi), on Wi-Fi (a scripted WLAN world
    # whose connection is the connected interface), and with nothing connected.
    machine = pal.Machine(os.path.join(root, "machine"))
    # The system knows the wireless link by its name, as it knows eth0.
    machine.write("sys/class/net/wl0/ifindex", "3\n")
    machine.write("sys/class/net/wl0/type", "1\n")
    machine.write("sys/class/net/wl0/operstate", "up\n")
    (machine.root / "sys/class/net/wl0/wireless").mkdir()
    wl0 = {"index": 3, "name": "wl0", "if_type": 71, "mac": "02:00:00:00:AB:03", "ipv4": ["10.0.0.6/24"],
           "gateway": {"mac": "0A:0B:0C:0D:0E:01", "ipv4": ["10.0.0.1"]}}
    bssid = "0a:1b:2c:3d:4e:5f"  # written in lower case; shown in upper case
    world = {"interfaces": [{"name": "wl0", "index": 3, "channel": 6,
                             "connection": {"ssid": "CorpNet", "bssid": bssid, "phy_type": 7, "signal_quality": 78,
                                            "tx_rate_kbps": 144400, "rx_rate_kbps": 144400, "auth_algorithm": 7,
                                            "cipher_algorithm": 4, "profile": "CorpNet"},
                             "bss": [{"ssid": "CorpNet", "bssid": bssid, "rssi": -61, "frequency_khz": 2437000,
                                      "phy_type": 7, "secured": True, "ies": ""}]}]}
    world_file = os.path.join(root, "wlan-world.json")
    open(world_file, "w").write(json.dumps(world))
    pal.ARGS = argparse.Namespace(source_dir=ARGS.source_dir)
    peer = pal.IpInfoPeer(os.path.join(root, "peer"))
    try:
        base = {"TARNWICK_SYSFS_ROOT": str(machine.root / "sys"), "TARNWICK_PROCFS_ROOT": str(machine.root / "proc"),
                "TARNWICK_LEASE_DIR": str(machine.root / "leases"), "TARNWICK_PUBLIC_IP_URL": peer.url("/good"),
                "TARNWICK_EXTRA_CA_FILE": peer.ca_file}
        keys = ["ipAddress", "macAddress", "gatewayAddress", "primaryDnsServer", "secondaryDnsServer", "publicIpAddress", "isp",
                "computerName", "osVersion", "ssid", "signal", "phyMode", "security", "mcsIndex", "channel",
                "buildEnvironment", "backendEnvironment", "deviceUid", "band", "apMac"]
        for label, interfaces, stored, extra in (("wired", [pal.ETH0], device, {}),
                                                 ("wifi", [wl0], device, {"TARNWICK_WLAN_FIXTURE": world_file}),
                                                 ("nothing connected", [], {}, {})):
            env = env_for("device-" + label.replace(" ", "-"), dict(base, **extra))
            service = FakeVornhelm(env["TARNWICK_VORNHELM_SOCKET"], prefs, stored)
            try:
                raw, logs = dispatch_lines([{"id": 1, "command": "get_device_ui_information", "args": {"appHandle": "x"}}],
                                           env, machine.fixture(interfaces))
            finally:
                service.stop()
            check(len(raw) == 1, "%s: one reply: %s" % (label, raw))
            reply = json.loads(raw[0], object_pairs_hook=lambda pairs: pairs)
            ok = dict(reply)["ok"]
            if [k for k, _ in ok] != keys:
                failures.append("%s: member order %s" % (label, [k for k, _ in ok]))
            info = dict(ok)
            warned = [l["message"] for l in logs if l["level"] == "WARN" and
                      l["target"] == "tarnwick_desktop::utils::system_information::get_device_ui_information"]
            traced = [l for l in logs if l["message"] == "Getting device ui information" and l["level"] == "TRACE"]
            if not traced:
                failures.append("%s: no trace line" % label)
            wifi_keys = ("ssid", "signal", "band", "apMac") if label != "wifi" else ()
            for always_null in ("buildEnvironment", "mcsIndex") + wifi_keys:
                if info[always_null] is not None:
                    failures.append("%s: %s is %r" % (label, always_null, info[always_null]))
            if info["deviceUid"] is None or len(info["deviceUid"]) != 36 or info["deviceUid"] != info["deviceUid"].lower():
                failures.append("%s: deviceUid %r" % (label, info["deviceUid"]))
            if info["computerName"] != "ws-17":
                failures.append("%s: computerName %r" % (label, info["computerName"]))
            if label == "wired":
                want = {"ipAddress": "10.0.0.5", "macAddress": "02:00:00:00:AB:02", "gatewayAddress": "10.0.0.1",
                        "primaryDnsServer": "10.0.0.53", "secondaryDnsServer": "10.0.0.54", "backendEnvironment": "Staging"}
                for k, v in want.items():
                    if info[k] != v:
                        failures.append("wired: %s is %r, wanted %r" % (k, info[k], v))
                if warned != ["Failed to get WiFiContext"]:
                    failures.append("wired: warnings %s" % warned)
            elif label == "wifi":
                want = {"ssid": "CorpNet", "signal": "-61", "band": "2.4", "apMac": "0A:1B:2C:3D:4E:5F", "channel": "6",
                        "ipAddress": "10.0.0.6", "gatewayAddress": "10.0.0.1"}
                for k, v in want.items():
                    if info[k] != v:
                        failures.append("wifi: %s is %r, wanted %r" % (k, info[k], v))
                if warned:
                    failures.append("wifi: warnings %s" % warned)
            else:
                for k in ("ipAddress", "macAddress", "osVersion", "gatewayAddress", "primaryDnsServer", "backendEnvironment"):
                    if info[k] is not None:
                        failures.append("nothing connected: %s is %r" % (k, info[k]))
                if warned != ["Failed to get DeviceContext", "Failed to get WiFiContext"]:
                    failures.append("nothing connected: warnings %s" % warned)
    finally:
        peer.stop()
    check(not failures, "\n  ".join([""] + failures))


def hardening():
    """fs.readFile admits only a regular file; a line nested deeper than 128 or longer than 1 MiB is no
    call (and neither crashes the driver), while one at either limit is answered."""
    root = tempfile.mkdtemp(prefix="ui-shell-hardening-")
    resources = os.path.join(root, "resources")
    os.makedirs(os.path.join(resources, "assets", "sub"))
    open(os.path.join(resources, "assets", "attributions.json"), "w").write("[]")
    os.mkfifo(os.path.join(resources, "assets", "pipe"))
    os.symlink(os.path.join(resources, "assets", "sub"), os.path.join(resources, "assets", "to-sub"))
    env = dict(os.environ, TARNWICK_RESOURCE_DIR=resources)
    refused = {"allowed": False, "error": "fs.readFile not allowed on window about"}
    failures = []
    for path, want in ((os.path.join(resources, "assets", "attributions.json"), {"allowed": True}),
                       (resources, refused), (resources + "/", refused), (os.path.join(resources, "assets"), refused),
                       (os.path.join(resources, "assets", "sub"), refused), (os.path.join(resources, "assets", "to-sub"), refused),
                       (os.path.join(resources, "assets", "pipe"), refused)):
        got = json.loads(driver("check", "about", "zeruz://localhost", "fs.readFile", path, env=env).stdout)
        if got != want:
            failures.append("%s: %s, wanted %s" % (path, got, want))

    def nested(n, levels):
        # A call whose line nests `levels` deep, its args included.
        return '{"id":%d,"command":"no_such_command","args":%s%s}' % (n, "[" * (levels - 1), "]" * (levels - 1))

    def sized(n, size):
        head = '{"id":%d,"command":"no_such_command","args":"' % n
        return head + "a" * (size - len(head) - 2) + '"}'

    lines = [nested(1, 128), nested(2, 129), nested(3, 200_000), sized(4, 1024 * 1024), sized(5, 1024 * 1024 + 1),
             '{"id":6,"command":"no_such_command","args":' + '{"a":' * 100_000 + "1" + "}" * 100_000 + "}"]
    check([len(l) for l in lines[3:5]] == [1024 * 1024, 1024 * 1024 + 1], "the sized lines")
    home = os.path.join(root, "home")
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home, "XDG_DATA_HOME": os.path.join(home, "data"),
           "TARNWICK_VORNHELM_SOCKET": os.path.join(home, "vornhelm.sock"), "TARNWICK_VORNHELM_CLIENT_TIMEOUT_SECONDS": "5",
           "TARNWICK_PROGRAM_DATA_DIR": os.path.join(home, "programdata")}
    done = driver("dispatch", env=env, stdin="".join(l + "\n" for l in lines))
    replies = sorted(l for l in done.stdout.splitlines() if l)
    want = sorted('{"id":%d,"err":"Command no_such_command not found"}' % n for n in (1, 4))
    if replies != want:
        failures.append("dispatch replies %s, wanted %s" % ([r[:200] for r in replies], want))
    skipped = [json.loads(l) for l in done.stderr.splitlines() if l.startswith("{")]
    skipped = [l for l in skipped if l["level"] == "WARN" and l["message"] == "Ignoring a line that is not a call"]
    if len(skipped) != 4:
        failures.append("dispatch skipped %d lines, wanted 4" % len(skipped))
    check(not failures, "\n  ".join([""] + failures))


def read():
    """fs.readFile as the about page gets it: links that stay inside $RESOURCE are followed, an absolute
    link or a way out is refused, a file over 8 MiB is refused before it is read, and a link swapped in
    while reads run never yields the file outside."""
    root = tempfile.mkdtemp(prefix="ui-shell-read-")
    try:
        read_in(root)
    finally:
        shutil.rmtree(root)


def read_in(root):
    resources = os.path.join(root, "resources")
    assets_dir = os.path.join(resources, "assets")
    os.makedirs(assets_dir)
    secret = os.path.join(root, "secret")
    open(secret, "w").write("outside")
    files = {"attributions.json": b"[1]", "limit": os.urandom(8 * 1024 * 1024), "over": b"x" * (8 * 1024 * 1024 + 1)}
    for name, data in files.items():
        open(os.path.join(assets_dir, name), "wb").write(data)
    open(os.path.join(resources, "top.txt"), "w").write("top")
    links = {"inner": "attributions.json", "up-in": "../top.txt", "absolute-in": os.path.join(assets_dir, "attributions.json"),
             "up-out": "../../secret", "absolute-out": secret}
    for name, target in links.items():
        os.symlink(target, os.path.join(assets_dir, name))
    env = dict(os.environ, TARNWICK_RESOURCE_DIR=resources)

    def at(name):
        return os.path.join(assets_dir, name)

    def bytes_of(data):
        return {"ok": base64.b64encode(data).decode()}

    refused = {"err": "fs.readFile not allowed on window about"}
    rows = [
        # path as the page gives it, the envelope
        (at("attributions.json"), bytes_of(b"[1]")),
        (at("inner"), bytes_of(b"[1]")),
        (at("up-in"), bytes_of(b"top")),
        (at("absolute-in"), refused),                   # refused even where it points inside
        (at("absolute-out"), refused),
        (at("up-out"), refused),
        (assets_dir + "/../../secret", refused),
        (at("limit"), bytes_of(files["limit"])),
        (at("over"), {"err": "fs.readFile failed: %s is larger than 8388608 bytes" % at("over")}),
        (at("missing"), {"err": "failed to read %s" % at("missing")}),
    ]

    def bridge(paths):
        stdin = "".join(json.dumps({"call": "fs.readFile", "args": {"path": p}}) + "\n" for p in paths)
        return [json.loads(l) for l in driver("bridge", "about", "zeruz://localhost", env=env, stdin=stdin).stdout.splitlines()]

    failures = []
    got = bridge([path for path, _ in rows])
    check(len(got) == len(rows), "one reply per call: %d for %d" % (len(got), len(rows)))
    for (path, want), answer in zip(rows, got):
        if answer != want:
            failures.append("%s: %s, wanted %s" % (os.path.relpath(path, root), str(answer)[:200], str(want)[:200]))

    # The race: another process puts a link to the outside file and a file inside in turn at one name.
    swapper = subprocess.Popen(["/usr/bin/python3", "-c", """if True:
        import os, sys
        folder, outside = sys.argv[1:]
        open(os.path.join(folder, "inside"), "w").write("inside")
        while True:
            os.symlink(outside, os.path.join(folder, "tmp-link"))
            os.rename(os.path.join(folder, "tmp-link"), os.path.join(folder, "swap"))
            os.link(os.path.join(folder, "inside"), os.path.join(folder, "tmp-file"))
            os.rename(os.path.join(folder, "tmp-file"), os.path.join(folder, "swap"))
        """, assets_dir, secret])
    try:
        # The reads start once the name stands.
        for _ in range(3000):
            if os.path.lexists(at("swap")) or swapper.poll() is not None:
                break
            time.sleep(0.01)
        check(os.path.lexists(at("swap")), "the swapping process put nothing in place")
        seen = {}
        for answer in bridge([at("swap")] * 5000):
            key = json.dumps(answer)
            seen[key] = seen.get(key, 0) + 1
    finally:
        swapper.kill()
        swapper.wait()
    expected = {json.dumps(bytes_of(b"inside")), json.dumps(refused), json.dumps({"err": "failed to read %s" % at("swap")})}
    if set(seen) - expected:
        failures.append("while the link was swapped: %s" % seen)
    check(not failures, "\n  ".join([""] + failures))


def main():
    try:
        {"assets": assets, "check": check_table, "dispatch": dispatch, "hardening": hardening, "read": read}[ARGS.scenario]()
    except AssertionError as e:
        print("FAILED %s: %s" % (ARGS.scenario, e))
        return 1
    print("ok", ARGS.scenario)
    return 0


if __name__ == "__main__":
    sys.exit(main())
