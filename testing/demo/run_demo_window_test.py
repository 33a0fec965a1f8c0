#!/usr/bin/python3
"""`make run` on a desktop of the test's own: Xvfb, the user's session bus where a desktop puts it
(/run/user/UID/bus), openbox, trayer as the XEmbed tray, the accessibility bus and its reader, all
as the user the program runs as (as root: a user made for the test, standing for the one who ran
sudo, and removed after). With `--tray sni` the tray host is a StatusNotifierWatcher of the test's
own in place of trayer. The launcher starts as `make run` starts it (tools/run_demo.sh, no install,
no build) on a build folder of the test's own holding the built programs.

Within the bound the tray icon docks and a left click on it shows `main` (with a StatusNotifier
host: the item registers, its menu holds the program's three items, and a second start of the
program shows `main`, as such hosts report no click), the table shows the service states, a
screenshot of the window is taken, and the window's page, read through AT-SPI, lists every service
with its state. Ctrl-C ends it all: the launcher with status 0, no process or namespace of the run
left, no file written outside the run folder.

    run_demo_window_test.py --build BUILD [--tray xembed|sni]
                                                 (BUILD: the build folder with qev_zeruz and vornhelm;
                                                  the tray host, xembed by default)
    run_demo_window_test.py --read-page TITLE... (as the session's user: waits for the page to list
                                                   the services, prints what it read as JSON)
    run_demo_window_test.py --sni-host           (as the session's user: a StatusNotifierWatcher on
                                                   its bus; prints {"ready": true}, then for each
                                                   line "menu" on its input the latest item's visible
                                                   menu labels as JSON; ends at the end of its input)
The screenshot goes to BUILD/screenshots/demo/ (make_run_window.png, make_run_window_sni.png).
"""
import argparse
import json
import os
import pathlib
import pwd
import re
import shutil
import signal
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "desktop" / "shell" / "tests" / "tray"))
sys.path.insert(0, str(ROOT / "desktop" / "shell" / "window_tests"))
sys.path.insert(0, str(ROOT / "testing" / "demo"))
sys.path.insert(0, str(ROOT / "testing"))
from desktop_session import MENU_WITH_DEVICE, MENU_WITHOUT_DEVICE, Session, check, wait_until  # noqa: E402
from run_demo_test import TestUser, namespaces, processes_naming, without_session  # noqa: E402
from reachable_copy import DEMO_TESTS, LAUNCHER, ReachableCopy  # noqa: E402
sys.path.insert(0, str(ROOT / "tools" / "demo"))
import root_files  # noqa: E402

MAIN_TITLE = "Selka QEV"
STATES = ("Successful", "Failed", "Tested", "Not tested", "Test pending", "Partially tested", "Unknown")
BOUND = 300  # seconds from the start to the first results on the screen


def read_page(items):
    """Runs as the session's user: the page's texts once it shows every service of `items`
    ("TITLE=STATE") and every state."""
    import pyatspi
    from gi.repository import Atspi
    from atspi_tree import Tree
    Atspi.set_timeout(30000, 30000)
    tree = Tree(pyatspi, MAIN_TITLE)
    # Every service, and the states the table showed but pending (the page may be a step ahead).
    wanted = {item.rsplit("=", 1)[0] for item in items}
    wanted |= {item.rsplit("=", 1)[1] for item in items if not item.endswith("=Test pending")}

    def texts(nodes):
        # Each row is a list item whose text is the service and its state.
        return [t for n in nodes for t in (n.text, n.name) if t]

    def rows(nodes):
        found = texts(nodes)
        return all(any(w in t for t in found) for w in wanted)

    try:
        nodes = tree.wait("the page listing %s" % ", ".join(items), rows, 120)
    except AssertionError as e:
        print(json.dumps({"error": str(e)}))
        return 1
    print(json.dumps({"texts": texts(nodes), "rows": bool(rows(nodes))}))
    return 0


def sni_host():
    """Runs as the session's user: a StatusNotifierWatcher on the session bus, answering "menu"."""
    from sni_host import StatusNotifierHost
    host = StatusNotifierHost(os.environ["DBUS_SESSION_BUS_ADDRESS"])
    print(json.dumps({"ready": True}), flush=True)
    try:
        for line in sys.stdin:
            if line.strip() == "menu":
                try:
                    answer = {"labels": host.labels(host.wait_item(5))}
                except Exception as e:  # an item not yet there, or gone: the caller asks again
                    answer = {"error": str(e)}
                print(json.dumps(answer), flush=True)
    finally:
        host.stop()
    return 0


class SniHostClient:
    """The test's side of `--sni-host`; `script`: this file where the session's user reaches it."""

    def __init__(self, session, script):
        self.proc = session._spawn([sys.executable, str(script), "--sni-host"], env=dict(session.env),
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=None, text=True)
        check(json.loads(self.proc.stdout.readline() or "{}").get("ready"), "the StatusNotifierWatcher did not start")

    def menu(self):
        self.proc.stdin.write("menu\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline() or "{}").get("labels")


def program_environment(qev_zeruz):
    """The running desktop program's own environment (read as root or as its user)."""
    for pid, _ in processes_naming(str(qev_zeruz)):
        try:
            if os.path.realpath("/proc/%d/exe" % pid) == os.path.realpath(qev_zeruz):
                raw = pathlib.Path("/proc/%d/environ" % pid).read_bytes()
                return dict(e.split("=", 1) for e in raw.decode().split("\0") if "=" in e)
        except OSError:
            continue
    raise AssertionError("qev_zeruz is not running")


def own_build(build, copy, at):
    """A build folder `at` in `copy` (a ReachableCopy) holding the built programs (the same
    root-owned files, or root-owned copies), the window module and resources beside the desktop
    program and the token keys: the launcher's run folder is then the test's own, and the user the
    program runs as reaches it however the clone's folders are shut."""
    into = copy.folder(at)
    for name, rel in (("qev_zeruz", "desktop/shell"), ("vornhelm", "desktop/vornhelm")):
        found = next(p for p in build.rglob(name) if p.is_file() and os.access(p, os.X_OK) and "run" not in p.parts)
        copy.place(found, pathlib.PurePath(at, rel, name))
        if name == "qev_zeruz":
            # The window module the program loads from beside itself, and its resources.
            copy.place(found.parent / "qev_zeruz_window.so", pathlib.PurePath(at, rel, "qev_zeruz_window.so"))
            resources = found.parent / "resources"
            if resources.is_dir():
                copy.place(resources, pathlib.PurePath(at, rel, "resources"))
    # The keys the programs were built with; a build without them (as `make test` configures it) gets a
    # pair of the test's own, which the launcher makes its token with and the programs read from the
    # environment.
    keys = dict(re.findall(r"^TARNWICK_(PRODUCTION|STAGING)_TOKEN_KEY:STRING=(.+)$",
                           (build / "CMakeCache.txt").read_text(), re.M))
    given = {}
    if len(keys) < 2:
        from cryptography.fernet import Fernet
        keys = {kind: Fernet.generate_key().decode() for kind in ("PRODUCTION", "STAGING")}
        given = {"TARNWICK_%s_TOKEN_KEY" % kind: key for kind, key in keys.items()}
    (into / "CMakeCache.txt").write_text("".join("TARNWICK_%s_TOKEN_KEY:STRING=%s\n" % kv for kv in keys.items()))
    return given


def files_under(folder):
    return {str(p) for p in pathlib.Path(folder).rglob("*")}


def run(build, tray):
    user = TestUser("tw-demo-window" if tray == "xembed" else "tw-demo-sni") if os.geteuid() == 0 else None
    entry = pwd.getpwuid(user.uid if user else os.getuid())
    shots = build / "screenshots" / "demo"
    shots.mkdir(parents=True, exist_ok=True)
    # What runs as the session's user (this file's helpers, the launcher's probe, the programs)
    # where that user reaches it, whatever folder the clone and its build lie in.
    copy = ReachableCopy(*LAUNCHER, *DEMO_TESTS, prefix="demo-window-")
    me = copy.path("testing/demo/run_demo_window_test.py")
    token_keys = own_build(build, copy, "build")
    ours = copy.path("build")
    session_root = copy.folder("session")
    # The session's programs start in the test's working folder, which may lie in the clone.
    cwd = os.getcwd()
    os.chdir(copy.root)
    if user:
        os.chown(session_root, user.uid, user.gid)
        user.runtime.mkdir(parents=True, exist_ok=True)
        os.chown(user.runtime, user.uid, user.gid)
        user.runtime.chmod(0o700)
    bus_path = str(user.runtime / "bus") if user else None
    session = Session(str(session_root), str(ours / "desktop/shell/qev_zeruz"), str(ours / "desktop/vornhelm/vornhelm"),
                      user=entry if user else None, bus_path=bus_path)
    launcher = None
    run_folders = ()
    try:
        home_before = files_under(entry.pw_dir)
        before = files_under(ours)
        session.start_window_manager()
        if tray == "xembed":
            session._spawn(["trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request", "--height",
                            "32", "--SetDockType", "true", "--transparent", "false"], env=session.env)
            wait_until("trayer", lambda: session.run(["xdotool", "search", "--classname", "trayer"]).stdout.strip())
        else:
            host = SniHostClient(session, me)
        session.start_accessibility_bus()

        # As `make run` (or `sudo make run`) starts it: the user's display, and as root no session
        # bus variable (sudo does not keep it), the user's identity in SUDO_UID/SUDO_GID.
        env = dict(without_session(), SKIP_DEPS="1", SKIP_BUILD="1", DISPLAY=session.display,
                   WEBKIT_DISABLE_DMABUF_RENDERER="1", LIBGL_ALWAYS_SOFTWARE="1", **token_keys)
        env.pop("NO_AT_BRIDGE", None)
        if user:
            env.update(SUDO_UID=str(user.uid), SUDO_GID=str(user.gid), SUDO_USER=user.name)
        else:
            env["DBUS_SESSION_BUS_ADDRESS"] = session.bus_address
        # As root the run keeps its files in folders of root's (the state one removed after).
        run_folders = root_files.root_run_folders(ours, env) if os.geteuid() == 0 else ()
        table = session_root / "table.txt"
        with open(table, "wb") as out, open(session_root / "launcher.stderr", "wb") as err:
            launcher = subprocess.Popen(["bash", str(copy.path("tools/run_demo.sh")), str(ours)], env=env, stdout=out,
                                        stderr=err, start_new_session=True)
        started = time.monotonic()

        def table_line(pattern):
            def found():
                check(launcher.poll() is None, "the launcher ended with %s:\n%s\n%s" % (
                    launcher.returncode, table.read_text(), (session_root / "launcher.stderr").read_text()))
                # The latest such line.
                return next((line for line in reversed(table.read_text().splitlines()) if re.search(pattern, line)),
                            None)
            return found
        who = " as %s" % entry.pw_name if user else ""
        wait_until("the table's desktop line", table_line(r"^desktop: window and tray icon on DISPLAY=%s%s$"
                                                          % (re.escape(session.display), who)), 120)
        # What the run runs: as root root's copy of the program, in the run's runtime folder.
        qev_zeruz = ours / "desktop/shell/qev_zeruz"
        if run_folders:
            qev_zeruz = run_folders[1] / "bin" / "qev_zeruz"
        if tray == "xembed":
            wait_until("the tray host named", table_line(
                r"^desktop: tray host: an XEmbed tray; a left click on the icon shows the window"), 10)
            icon = session.settled("the icon docked", session.xembed_icon, 120)
            x, y, w, h = icon

            def show_main():
                session.click(x + w // 2, y + h // 2)
        else:
            wait_until("the tray host named", table_line(
                r"^desktop: tray host: a StatusNotifier host; the icon's menu has the program's three items, "
                r"and starting qev_zeruz again brings the window forward"), 10)
            wait_until("the item's menu", lambda: host.menu() in (MENU_WITHOUT_DEVICE, MENU_WITH_DEVICE), 120)

            def start_again():
                # As the user would: the program started again, which hands over to the running one.
                again = subprocess.run([str(qev_zeruz)], env=program_environment(qev_zeruz), capture_output=True,
                                       text=True, timeout=60, **session.as_user)
                check(again.returncode == 0, "the second start ended with %d: %s" % (again.returncode,
                                                                                     again.stdout + again.stderr))

            def show_main():
                # The running program tells its page, which shows the window: a start made before the
                # page listens shows nothing, so the user (and the test) starts it again.
                wait_until("main shown by a second start",
                           lambda: session.windows_named(MAIN_TITLE) or (start_again() and False), 120, step=5)
        show_main()
        main = session.wait_window(MAIN_TITLE, 60)

        # The first results: the table shows the states the agent shows, none of them pending.
        def results():
            line = table_line(r"service states \(agent\): ")()
            if not line:
                return None
            shown = line.split("service states (agent): ", 1)[1].split(", ")
            return shown if [s for s in shown if s != "none" and not s.endswith("Test pending")] else None
        shown = wait_until("the service states in the table", results, BOUND - (time.monotonic() - started))
        if tray == "sni":
            # Registered by now: the menu of a device's program.
            wait_until("the item's menu with a device", lambda: host.menu() == MENU_WITH_DEVICE, 60)
        if main not in session.windows_named(MAIN_TITLE):
            # A flyout hides when it loses the focus: shown again, for the reader and the picture.
            show_main()
            main = session.wait_window(MAIN_TITLE, 60)
        os.environ["TARNWICK_SCREENSHOT_DIR"] = str(shots)
        shot = "make_run_window.png" if tray == "xembed" else "make_run_window_sni.png"
        session.screenshot_painted(shot, main)
        print("screenshot:", shots / shot)
        print("table:", ", ".join(shown))
        items = ["%s=%s" % (s[:-len(state) - 1], state) for s in shown for state in STATES if s.endswith(" " + state)]
        reader = subprocess.run([sys.executable, str(me), "--read-page", *items], env=dict(session.env),
                                capture_output=True, text=True, timeout=300, **session.as_user)
        page = json.loads((reader.stdout.strip().splitlines() or ["{}"])[-1])
        check("texts" in page, "the page lists %s: %s\n%s" % (items, page.get("error"), reader.stderr[-2000:]))
        check(page["rows"], "the page's rows read through AT-SPI: %r" % page["texts"])

        # Ctrl-C reaches the launcher (the terminal's foreground group).
        os.killpg(launcher.pid, signal.SIGINT)
        status = launcher.wait(120)
        check(status == 0, "the launcher ended with %s:\n%s" % (status, (session_root / "launcher.stderr").read_text()))
        named = [str(ours), *map(str, run_folders)]
        check(wait_until("the run's processes to end", lambda: not any(processes_naming(n) for n in named), 60),
              "left: %r" % [processes_naming(n) for n in named])
        left = {ns for ns in namespaces() if ns.endswith("-%d" % launcher.pid)}
        check(not left, "namespaces left: %r" % left)
        # As root nothing at all: the run's folders are root's, outside the build folder.
        written = {p for p in files_under(ours) - before if run_folders or not p.startswith(str(ours / "run"))}
        check(not written, "files written outside the run folder: %r" % sorted(written))
        check(files_under(entry.pw_dir) == home_before, "files written in the user's home: %r" % sorted(
            files_under(entry.pw_dir) ^ home_before))
    except AssertionError as e:
        print("FAILED:", e)
        for name in ("qev_zeruz.log", "vornhelm.log"):
            log = (run_folders[0] if run_folders else ours / "run") / "logs" / name
            if log.exists():
                print(name + ":", log.read_text(errors="replace")[-3000:])
        return 1
    finally:
        if launcher and launcher.poll() is None:
            os.killpg(launcher.pid, signal.SIGTERM)
            launcher.wait(120)
        session.close()
        if run_folders:
            shutil.rmtree(run_folders[0], ignore_errors=True)
        if user:
            user.remove()
        os.chdir(cwd)
        copy.close()
    print("ok")
    return 0


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build")
    p.add_argument("--tray", choices=("xembed", "sni"), default="xembed")
    p.add_argument("--read-page", nargs="+")
    p.add_argument("--sni-host", action="store_true")
    args = p.parse_args()
    if args.read_page:
        return read_page(args.read_page)
    if args.sni_host:
        return sni_host()
    return run(pathlib.Path(args.build).resolve(), args.tray)


if __name__ == "__main__":
    sys.exit(main())
