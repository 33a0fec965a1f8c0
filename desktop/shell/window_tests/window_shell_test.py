#!/usr/bin/python3
"""The windowed shell under Xvfb, with test pages of its own (window_test_app): the bridge's grants
and refusals per window, the handler an opened address reaches and the descriptor limit it is
started with, events listened for before "app-live", a reload, the close and destroy
rules, the content-security policy and the navigation rule; and the front end's pages from its
development server (Vite, as `npm run dev` serves them) in windows whose origin is that server's.

Usage: window_shell_test.py pages|csp|navigation <window_test_app>
       window_shell_test.py dev_server <window_test_app> <desktop/ui folder>
"""
import http.client
import http.server
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_app import TestApp  # noqa: E402
from xvfb import run_scenario, wait_until  # noqa: E402

SCENARIO, APP = sys.argv[1], os.path.abspath(sys.argv[2])
# The descriptor limits a desktop session gives its programs: soft 1024, a hard one far above.
SESSION_LIMITS = ("prlimit", "--nofile=1024:20000", "--")


def check(cond, what):
    if not cond:
        raise AssertionError(what)


class OtherOrigin:
    """A local HTTP server standing for any other origin: nothing may reach it."""

    def __init__(self):
        self.paths = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                outer.paths.append(self.path)
                self.send_response(200)
                self.send_header("Access-Control-Allow-Origin", "*")
                self.end_headers()
                self.wfile.write(b"reached")

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()


def base_env(root, x):
    home = os.path.join(root, "home")
    os.makedirs(home, exist_ok=True)
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home, "XDG_DATA_HOME": os.path.join(root, "data"),
           "XDG_CONFIG_HOME": os.path.join(root, "config"), "XDG_CACHE_HOME": os.path.join(root, "cache"),
           "XDG_RUNTIME_DIR": os.path.join(root, "run")}
    for d in ("data", "config", "cache", "run"):
        os.makedirs(env["XDG_" + d.upper() + "_HOME"] if d != "run" else env["XDG_RUNTIME_DIR"], exist_ok=True)
    os.chmod(env["XDG_RUNTIME_DIR"], 0o700)
    env.update(x.env())
    return env


def install_https_recorder(env, root):
    """An x-scheme-handler/https application of the test's own: it records the address it is given
    and the soft descriptor limit it was started with."""
    record = os.path.join(root, "opened.txt")
    script = os.path.join(root, "record.py")
    with open(script, "w") as f:
        f.write("import resource, sys\nsoft = resource.getrlimit(resource.RLIMIT_NOFILE)[0]\n"
                "open(%r, 'a').write('%%s %%d\\n' %% (sys.argv[1], soft))\n" % record)
    apps = os.path.join(env["XDG_DATA_HOME"], "applications")
    os.makedirs(apps, exist_ok=True)
    with open(os.path.join(apps, "test-recorder.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Recorder\nExec=/usr/bin/python3 %s %%u\n"
                "MimeType=x-scheme-handler/https;x-scheme-handler/http;\nNoDisplay=true\n" % script)
    with open(os.path.join(env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\nx-scheme-handler/https=test-recorder.desktop\n"
                "x-scheme-handler/http=test-recorder.desktop\n")
    env["XDG_DATA_DIRS"] = env["XDG_DATA_HOME"] + ":/usr/share"
    return record


def pages(root, x):
    env = base_env(root, x)
    resources = os.path.join(root, "resources")
    os.makedirs(os.path.join(resources, "assets"))
    attributions = '[{"name": "Lato", "url": "https://example.test/lato"}]'
    with open(os.path.join(resources, "assets", "attributions.json"), "w") as f:
        f.write(attributions)
    with open(os.path.join(root, "secret.txt"), "w") as f:
        f.write("outside the resource folder")
    os.symlink(os.path.join(root, "secret.txt"), os.path.join(resources, "assets", "link-out"))
    env["TARNWICK_RESOURCE_DIR"] = resources
    record = install_https_recorder(env, root)

    # A session's limits, which the app raises at start as the program does.
    app = TestApp(APP, env, "bridge.html", "bridge.html#about", launcher=SESSION_LIMITS)
    try:
        done = []
        app.until(lambda l: "report" in l and l["report"].get("done") and done.append(l) is None and len(done) == 4)
        outcomes = {}
        for r in app.reports():
            if "call" in r:
                outcomes.setdefault((r["window"], r["reload"], r["call"]), r)
        refused = lambda call, window: {"err": "%s not allowed on window %s" % (call, window)}
        resolved = os.path.join(resources, "assets", "attributions.json")
        expected = {
            "main": {
                "app.getVersion": {"ok": "9.8.7"},
                "window.setSize": {"ok": None},
                "window.hide": {"ok": None},
                "window.show": {"ok": None},
                "window.setFocus": {"ok": None},
                "invoke.echo": {"ok": {"a": 1, "b": [2, 3]}},
                "invoke.slow": {"ok": {"later": {"n": 5}}},
                "invoke.unknown": {"err": "Command no_such_command not found"},
                "invoke.dotted": refused("clipboard.writeText", "main"),
                "event.emit": {"ok": None},
                "path.resolveResource": refused("path.resolveResource", "main"),
                "fs.readFile.outside": refused("fs.readFile", "main"),
                "shell.open": refused("shell.open", "main"),
                "shell.open.file": refused("shell.open", "main"),
            },
            "about": {
                "app.getVersion": {"ok": "9.8.7"},
                "window.setSize": {"ok": None},
                "window.hide": {"ok": None},
                "window.show": refused("window.show", "about"),
                "window.setFocus": refused("window.setFocus", "about"),
                "invoke.echo": {"ok": {"a": 1, "b": [2, 3]}},
                "invoke.unknown": {"err": "Command no_such_command not found"},
                "invoke.dotted": refused("clipboard.writeText", "about"),
                "event.emit": refused("event.emit", "about"),
                "event.listen": refused("event.listen", "about"),
                "path.resolveResource": {"ok": resolved},
                "fs.readFile": {"ok": {"bytes": len(attributions), "text": attributions}},
                "fs.readFile.outside": refused("fs.readFile", "about"),
                "fs.readFile.dotdot": refused("fs.readFile", "about"),
                "fs.readFile.link": refused("fs.readFile", "about"),
                "shell.open": {"ok": None},
                "shell.open.file": refused("shell.open", "about"),
                "shell.open.script": refused("shell.open", "about"),
            },
        }
        failures = []
        for window, calls in expected.items():
            for reload in (False, True):
                for call, want in calls.items():
                    got = outcomes.get((window, reload, call))
                    got = {k: v for k, v in (got or {}).items() if k in ("ok", "err")}
                    if got != want:
                        failures.append("%s%s %s: %s, wanted %s" % (window, " (reloaded)" if reload else "", call, got, want))
        check(not failures, "bridge outcomes:\n  " + "\n  ".join(failures))
        listen_id = outcomes[("main", False, "event.listen")].get("ok")
        check(isinstance(listen_id, int), "event.listen answers the listener's id, got %r" % listen_id)

        # Listened for before "app-live", answered at once: each load's page got its one "ping".
        pings = [r for r in app.reports() if r.get("event") == "ping"]
        check(sorted((p["window"], p["reload"]) for p in pings) == [("main", False), ("main", True)], "pings: %s" % pings)
        check(all(p["payload"] == {"n": 1} for p in pings), "ping payloads: %s" % pings)
        lives = [l for l in app.seen if l.get("from_page") == "app-live"]
        check(len(lives) == 2, "app-live once per load of main: %s" % lives)
        results = [l["payload"] for l in app.seen if l.get("from_page") == "result"]
        check(results == [{"from": "main"}, {"from": "main"}], "only main emits: %s" % results)

        # shell.open reached the user's https handler with the address unchanged, twice (two loads),
        # and the handler got the session's soft descriptor limit, not the app's raised one.
        opened = []
        deadline = time.monotonic() + 20
        while len(opened) < 2 and time.monotonic() < deadline:
            time.sleep(0.2)
            opened = open(record).read().splitlines() if os.path.exists(record) else []
        check(opened == ["https://example.test/attribution?x=1 1024"] * 2, "opened: %s" % opened)

        # Events from the program: a text payload, a null one; one nobody listens to reaches no one.
        app.send('EMIT later_event "text"')
        # A payload that is not JSON must not become script: it arrives as the text it is.
        forged = '1); window.__qev.invoke("report", {"forged": true}); (2'
        app.send("EMIT later_event " + forged)
        app.send("EMIT focus_window null")
        app.until(lambda l: l.get("report", {}).get("event") == "focus_window")
        later = [r["payload"] for r in app.reports() if r.get("event") == "later_event"]
        check(later == ["text", forged], "later_event: %s" % later)
        check(not any(r.get("forged") for r in app.reports()), "an event's payload ran as script")
        focus = [r for r in app.reports() if r.get("event") == "focus_window"]
        check(focus[0]["payload"] is None and focus[0]["window"] == "main", "focus_window: %s" % focus)

        # Visibility, then the close rules: a closed window is destroyed and not made again; when
        # the last one goes, the program ends with 0.
        app.send("ACT main hide")
        app.until(lambda l: l.get("acted") == "main")
        app.send("VISIBLE main")
        check(app.until(lambda l: l.get("visible") == "main")["value"] is False, "main hidden")
        app.send("ACT main show")
        app.until(lambda l: l.get("acted") == "main")
        app.send("VISIBLE main")
        check(app.until(lambda l: l.get("visible") == "main")["value"] is True, "main shown")
        app.send("ACT about close")
        app.until(lambda l: l.get("acted") == "about")
        if not any(l.get("window_event") == "about" and l.get("kind") == "destroyed" for l in app.seen):
            app.until(lambda l: l.get("window_event") == "about" and l.get("kind") == "destroyed")
        check(any(l.get("window_event") == "about" and l.get("kind") == "close_requested" for l in app.seen),
              "a close request comes before the destruction")
        app.send("ACT about show")
        check(app.until(lambda l: l.get("acted") == "about")["exists"] is False, "a destroyed window is not made again")
        app.send("VISIBLE about")
        check(app.until(lambda l: l.get("visible") == "about")["value"] == "no such window", "about is gone")
        app.send("ACT main close")
        check(app.until(lambda l: "exit" in l)["exit"] == 0, "both windows gone: exit 0")
        check(app.proc.wait(20) == 0, "exit status 0")
    finally:
        app.stop()


def csp(root, x):
    env = base_env(root, x)
    other = OtherOrigin()
    app = TestApp(APP, env, "csp.html#port=%d" % other.port, "blank.html")
    try:
        app.until(lambda l: l.get("report", {}).get("done"))
        reports = app.reports()
        check({"inline": "ran"} not in reports, "the inline script ran: %s" % reports)
        check({"eval": "blocked: EvalError"} in reports, "eval: %s" % reports)
        check({"fetch": "blocked: TypeError"} in reports, "fetch to another origin: %s" % reports)
        violated = {r["violation"] for r in reports if "violation" in r}
        for names in (("script-src-elem", "script-src"), ("connect-src",), ("img-src",), ("frame-src", "child-src")):
            check(violated & set(names), "no %s violation among %s" % (names[0], violated))
        inline = [r for r in reports if r.get("blocked") == "inline"]
        check(inline, "the inline script is reported as blocked: %s" % reports)
        check(other.paths == [], "another origin was reached: %s" % other.paths)
    finally:
        app.stop()
        other.stop()


def navigation(root, x):
    env = base_env(root, x)
    other = OtherOrigin()
    app = TestApp(APP, env, "nav.html#port=%d" % other.port, "blank.html")
    try:
        app.until(lambda l: "still_here" in l.get("report", {}))
        time.sleep(1)
        reports = app.reports()
        check({"window_open": "null"} in reports, "window.open: %s" % reports)
        check({"still_here": "zeruz://localhost/nav.html"} in reports, "the page left: %s" % reports)
        check(not any("arrived_again" in r for r in reports), "the page was loaded again: %s" % reports)
        check(other.paths == [], "another origin was reached: %s" % other.paths)
        refusals = [json.loads(l) for l in app.stderr().splitlines() if '"Navigation refused"' in l]
        # The link and the new address reach the navigation rule; window.open is stopped before it.
        check(len(refusals) >= 2, "each attempt is refused and logged: %s" % refusals)
        check(all(r["level"] == "WARN" and r["fields"]["origin"] == "http://127.0.0.1:%d" % other.port for r in refusals),
              "refusals: %s" % refusals)
    finally:
        app.stop()
        other.stop()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_vite(ui, log_path, attempts=3):
    """Vite's development server on a free loopback port: (process, port). The port is free when
    chosen but may be taken before Vite binds it (other tests bind ports of their own at the same
    time): Vite then ends ("--strictPort"), and another port is tried. Ready once its own client
    module answers, so that a listener of another test is never taken for it."""
    for _ in range(attempts):
        port = free_port()
        vite = subprocess.Popen([os.path.join(ui, "node_modules", ".bin", "vite"), "--host", "127.0.0.1", "--port",
                                 str(port), "--strictPort", "--clearScreen", "false"], cwd=ui,
                                stdout=open(log_path, "ab"), stderr=subprocess.STDOUT, start_new_session=True)

        def answers():
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
            try:
                conn.request("GET", "/@vite/client")
                reply = conn.getresponse()
                return reply.status == 200 and b"vite" in reply.read(4096).lower()
            except (OSError, http.client.HTTPException):
                return False
            finally:
                conn.close()
        if wait_until(lambda: vite.poll() is not None or answers(), 60) and vite.poll() is None:
            return vite, port
        if vite.poll() is None:
            os.killpg(vite.pid, signal.SIGTERM)
        vite.wait(20)
    raise AssertionError("the development server did not start: %s" % open(log_path).read()[-3000:])


def dev_server(root, x):
    """The front end from Vite's development server on a free loopback port: the page loads from that
    origin, its module scripts run, and the bridge admits its calls ("app-live" arrives)."""
    ui = os.path.abspath(sys.argv[3])
    log_path = os.path.join(root, "vite.log")
    vite, port = start_vite(ui, log_path)
    app = None
    try:
        env = base_env(root, x)
        origin = "http://127.0.0.1:%d" % port
        app = TestApp(APP, env, "desktop/index.html", "desktop/index.html/#/about", "--origin", origin)
        try:
            app.until(lambda l: l.get("from_page") == "app-live", 120)
        except AssertionError as e:
            raise AssertionError("%s\nthe development server's log:\n%s" % (e, open(log_path).read()[-3000:]))
        app.send("ACT main show")
        main_window = wait_until(lambda: x.windows_named("Window test main"), 30)
        check(main_window and wait_until(lambda: x.map_state(main_window[0]) == "IsViewable", 30), "main shown")
        refused = [l for l in app.stderr().splitlines() if '"Bridge call refused"' in l or '"Navigation refused"' in l]
        check(not refused, "the development server's origin is the pages' own: %s" % refused)
    finally:
        if app:
            app.stop()
        os.killpg(vite.pid, signal.SIGTERM)
        vite.wait(20)


def main():
    return run_scenario({"pages": pages, "csp": csp, "navigation": navigation, "dev_server": dev_server}, SCENARIO,
                        "window-shell-")


if __name__ == "__main__":
    sys.exit(main())
