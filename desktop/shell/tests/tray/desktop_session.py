"""A desktop of the test's own for the tray's tests: Xvfb on a free display, a private session bus,
the real privileged service on a socket in a temporary folder, and qev_zeruz with its window. The
X helpers drive it as a user would (xdotool, xwininfo, import for screenshots)."""
import json
import os
import re
import shutil
import signal
import subprocess
import threading
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "window_tests"))
from xvfb import Xvfb  # noqa: E402

APP_ID = "com.zelvo.ostrelnet.qev.zeruz.desktop"
# The tray menu's items, before and after the program holds a device.
MENU_WITHOUT_DEVICE = ["Save Logs to File", "About", "Reset Zeruz"]
MENU_WITH_DEVICE = ["Upload Logs", "About", "Reset Zeruz"]


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def wait_until(what, predicate, timeout=60, step=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    raise AssertionError("timed out waiting for " + what)


class Session:
    """`user` (a pwd entry): the session's own programs (its bus, window manager, tray) and the X
    helpers run as that user, whose folders `root` then holds; `bus_path`: the session bus on that
    file socket instead of one of the daemon's choosing."""

    def __init__(self, root, qev_zeruz, vornhelm, screen="1280x1024x24", user=None, bus_path=None):
        self.root = root
        self.qev_zeruz = os.path.abspath(qev_zeruz)
        self.vornhelm = os.path.abspath(vornhelm)
        self.procs = []
        self.as_user = {"user": user.pw_uid, "group": user.pw_gid, "extra_groups": []} if user else {}
        for d in ("home", "data", "config", "etc-xdg", "run", "socket", "program-data", "machine", "shots"):
            os.makedirs(os.path.join(root, d), exist_ok=True)
            if user:
                os.chown(os.path.join(root, d), user.pw_uid, user.pw_gid)
        os.chmod(os.path.join(root, "run"), 0o700)
        # Xvfb on a free display, as the window tests start it; stopped last.
        self.xvfb = Xvfb(screen).__enter__()
        self.display = self.xvfb.display
        address = ["--address=unix:path=" + bus_path] if bus_path else []
        bus = self._spawn(["dbus-daemon", "--session", "--nofork", "--print-address", *address], stdout=subprocess.PIPE)
        self.bus_address = bus.stdout.readline().decode().strip()
        check(self.bus_address, "dbus-daemon did not print its address")
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.path("home"),
            "DISPLAY": self.display,
            "DBUS_SESSION_BUS_ADDRESS": self.bus_address,
            "XDG_DATA_HOME": self.path("data"),
            "XDG_CONFIG_HOME": self.path("config"),
            "XDG_CONFIG_DIRS": self.path("etc-xdg"),
            "XDG_RUNTIME_DIR": self.path("run"),
            "TARNWICK_VORNHELM_SOCKET": self.path("socket", "vornhelm.sock"),
            "TARNWICK_PROGRAM_DATA_DIR": self.path("program-data"),
            "TARNWICK_MACHINE_SETTINGS_DIR": self.path("machine"),
            "TARNWICK_VORNHELM_CLIENT_TIMEOUT_SECONDS": "5",
            "QEV_ZERUZ_ID": "tray-test-agent",
            # Nothing leaves the machine: the clock check and the public-address look-up go to
            # closed ports on loopback.
            "TARNWICK_NTP_SERVER": "127.0.0.1:9",
            "TARNWICK_PUBLIC_IP_URL": "https://127.0.0.1:9/",
            "NO_COLOR": "1",
            "GDK_BACKEND": "x11",
            "WEBKIT_DISABLE_DMABUF_RENDERER": "1",
            "LIBGL_ALWAYS_SOFTWARE": "1",
        }
        self.service = None
        self.program = None
        self.lines = []
        self.lock = threading.Lock()

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def _spawn(self, argv, env=None, **kw):
        kw.setdefault("stdout", subprocess.DEVNULL)
        kw.setdefault("stderr", subprocess.DEVNULL)
        proc = subprocess.Popen(argv, env=env, **self.as_user, **kw)
        self.procs.append(proc)
        return proc

    def run(self, argv, **kw):
        return subprocess.run(argv, env=self.env, capture_output=True, text=True, timeout=60, **self.as_user, **kw)

    # The real privileged service, allowing the program under test.
    def start_service(self):
        env = dict(self.env, TARNWICK_VORNHELM_ALLOWED_CLIENTS=self.qev_zeruz)
        self.service = self._spawn([self.vornhelm], env=env, stderr=open(self.path("vornhelm.log"), "ab"))
        wait_until("the service's socket", lambda: os.path.exists(self.env["TARNWICK_VORNHELM_SOCKET"]))

    def stop_service(self):
        if self.service and self.service.poll() is None:
            self.service.send_signal(signal.SIGTERM)
            self.service.wait(30)

    def start_accessibility_bus(self):
        """The accessibility bus of this session (at-spi2-core's launcher, which also starts the
        registry); its address, which lies in the session's runtime folder. GTK and WebKit find it
        through the session bus, so it is started before the program."""
        self._spawn(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"], env=self.env,
                    stderr=open(self.path("at-spi-bus-launcher.log"), "ab"))

        def address():
            # Asked before our launcher holds the name, the bus daemon would start one of its own
            # (by activation, with the test runner's environment): wait for the name's owner first.
            owned = self.run(["dbus-send", "--session", "--print-reply=literal", "--dest=org.freedesktop.DBus",
                              "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:org.a11y.Bus"])
            if owned.returncode != 0 or owned.stdout.split() != ["boolean", "true"]:
                return False
            reply = self.run(["dbus-send", "--session", "--print-reply=literal", "--dest=org.a11y.Bus",
                              "/org/a11y/bus", "org.a11y.Bus.GetAddress"])
            return reply.returncode == 0 and reply.stdout.strip()
        bus = wait_until("the accessibility bus", address, 30)

        def registry():
            # The registry starts on its first call (bus activation); started here, before the program,
            # its start never falls inside the program's and its web process's first calls, which
            # wait for it.
            return self.run(["dbus-send", "--bus=" + bus, "--print-reply", "--dest=org.a11y.atspi.Registry",
                             "/org/a11y/atspi/accessible/root", "org.freedesktop.DBus.Peer.Ping"]).returncode == 0
        wait_until("the accessibility registry", registry, 60, step=0.5)
        return bus

    def start_window_manager(self):
        log = self.path("openbox.log")
        wm = self._spawn(["openbox", "--sm-disable"], env=self.env, stderr=open(log, "ab"))

        def running():
            if wm.poll() is not None:
                raise AssertionError("openbox ended with %s: %s" % (wm.returncode, open(log, errors="replace").read()[-2000:]))
            return "_NET_SUPPORTING_WM_CHECK" in self.run(["xprop", "-root"]).stdout
        wait_until("openbox", running)

    def start_program(self, **extra):
        env = dict(self.env, TARNWICK_SHELL="window", TARNWICK_LOG="info")
        env.update(extra)
        self.program = self._spawn([self.qev_zeruz], env=env, cwd=self.root, stdout=subprocess.PIPE,
                                   stderr=open(self.path("qev_zeruz.stderr"), "wb"))
        threading.Thread(target=self._read, args=(self.program,), daemon=True).start()

    def stop_program(self):
        self.program.send_signal(signal.SIGTERM)
        self.program.wait(60)
        self.program = None
        with self.lock:
            self.lines = []

    def _read(self, program):
        for raw in program.stdout:
            with self.lock:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))

    def output(self):
        with self.lock:
            text = "\n".join(self.lines)
        with open(self.path("qev_zeruz.stderr"), "rb") as f:
            return text + "\nstderr:\n" + f.read().decode("utf-8", "replace")

    def wait_line(self, pattern, timeout=60):
        rx = re.compile(pattern)

        def found():
            with self.lock:
                return next((line for line in self.lines if rx.search(line)), None)
        try:
            return wait_until("a line matching %r" % pattern, found, timeout)
        except AssertionError as e:
            raise AssertionError("%s\n%s" % (e, self.output()))

    def lines_matching(self, pattern):
        rx = re.compile(pattern)
        with self.lock:
            return [line for line in self.lines if rx.search(line)]

    def count(self, pattern):
        return len(self.lines_matching(pattern))

    # X helpers.
    def viewable(self, window):
        return "Map State: IsViewable" in self.run(["xwininfo", "-id", str(window)]).stdout

    def windows_named(self, name, visible=True):
        """The windows titled `name` exactly (mapped ones only when `visible`)."""
        pattern = "^%s$" % re.sub(r"([.^$*+?()\[\]{}|\\])", r"\\\1", name)
        found = [int(w) for w in self.run(["xdotool", "search", "--name", pattern]).stdout.split()]
        return [w for w in found if not visible or self.viewable(w)]

    def wait_window(self, name, timeout=60):
        return wait_until("a visible window %r" % name, lambda: (self.windows_named(name) or [None])[0], timeout)

    # A window goes when the program gets to the key or click that closes it: on a loaded machine, with
    # WebKit starting beside it, that has taken more than 30 s.
    def wait_gone(self, name, timeout=120):
        wait_until("window %r to go" % name, lambda: not self.windows_named(name), timeout)

    def xembed_icon(self):
        """Where the icon docked in an XEmbed tray (trayer) is: the status icon's plug, named after
        the icon's id."""
        for window in self.run(["xdotool", "search", "--classname", "^tray$"]).stdout.split():
            x, y, w, h = self.geometry(int(window))
            if 8 <= w <= 64 and 8 <= h <= 64:
                return x, y, w, h
        return None

    def geometry(self, window):
        """(x, y, width, height) of the window's outer frame on the root window."""
        out = self.run(["xwininfo", "-id", str(window)]).stdout
        value = {k: int(v) for k, v in re.findall(r"(Absolute upper-left [XY]|Width|Height):\s+(-?\d+)", out)}
        return value["Absolute upper-left X"], value["Absolute upper-left Y"], value["Width"], value["Height"]

    def root_size(self):
        out = self.run(["xwininfo", "-root"]).stdout
        return int(re.search(r"Width: (\d+)", out).group(1)), int(re.search(r"Height: (\d+)", out).group(1))

    def work_area(self):
        """(x, y, width, height) the window manager leaves free; the whole screen without one."""
        found = re.findall(r"\d+", self.run(["xprop", "-root", "_NET_WORKAREA"]).stdout.partition("=")[2])
        return tuple(int(v) for v in found[:4]) if len(found) >= 4 else (0, 0) + self.root_size()

    def active_window(self):
        out = self.run(["xdotool", "getactivewindow"]).stdout.strip()
        return int(out) if out.isdigit() else None

    def settled(self, what, probe, timeout=30, readings=2):
        """probe()'s value once it is there and `readings` readings half a second apart agree (a
        panel lays its icons out again as they dock)."""
        last = []

        def agreed():
            value = probe()
            if value is None or (last and value != last[-1]):
                last.clear()
            if value is not None:
                last.append(value)
            return value if len(last) >= readings else None
        return wait_until(what, agreed, timeout, step=0.5)

    def start_again(self):
        """A second start of the program, which hands over to the running one and ends."""
        return self.run([self.qev_zeruz], cwd=self.root).returncode

    def click(self, x, y, button=1):
        self.run(["xdotool", "mousemove", "--sync", str(x), str(y)])
        time.sleep(0.3)
        self.run(["xdotool", "click", str(button)])

    def key(self, window, *keys):
        self.run(["xdotool", "windowactivate", "--sync", str(window)])
        self.run(["xdotool", "key", "--clearmodifiers"] + list(keys))

    def type_text(self, text):
        self.run(["xdotool", "type", "--delay", "20", text])

    def screenshot(self, name):
        target = self.path("shots", name)
        self.run(["import", "-window", "root", target])
        out_dir = os.environ.get("TARNWICK_SCREENSHOT_DIR")
        if out_dir:
            os.makedirs(out_dir, exist_ok=True)
            shutil.copy(target, os.path.join(out_dir, name))
        return target

    def screenshot_painted(self, name, window, timeout=120):
        """A screenshot once the window shows something (a web view paints a while after it maps)."""
        x, y, w, h = self.geometry(window)

        def painted():
            shot = self.screenshot(name)
            spread = self.run(["convert", shot, "-crop", "%dx%d+%d+%d" % (w, h, x, y), "-format",
                               "%[fx:standard_deviation]", "info:"]).stdout.strip()
            return float(spread or 0) > 0.01
        wait_until("window %d painted" % window, painted, timeout, step=1)

    def close(self):
        if self.program and self.program.poll() is None:
            self.program.send_signal(signal.SIGTERM)
            try:
                self.program.wait(30)
            except subprocess.TimeoutExpired:
                self.program.kill()
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
        self.xvfb.__exit__(None, None, None)
