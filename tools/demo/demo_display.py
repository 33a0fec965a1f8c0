#!/usr/bin/python3
"""Where the demo's desktop program shows its window and tray icon, and as whom it runs.

Where the user's display opens (DISPLAY, X; the program runs GTK on X, GDK_BACKEND=x11), the program
starts with its window and tray (TARNWICK_SHELL=auto, or the value the user gives); headless
otherwise. The table's first lines say which and why, and which tray host is there.

As root (`sudo make run`) the program runs as the user who ran sudo (SUDO_UID/SUDO_GID), as an
installed agent's desktop program does, while the privileged service stays root:
- the user's session bus accepts no other user, root included; sudo drops DBUS_SESSION_BUS_ADDRESS,
  so the bus defaults to /run/user/$SUDO_UID/bus. An abstract socket belongs to the network
  namespace that made it, so a `unix:abstract=` bus cannot be reached from the demo's namespace;
- sudo sets HOME to root's: the program gets the user's HOME, and XAUTHORITY (the user's
  ~/.Xauthority unless one is given);
- the run folders serve that user: the socket's folder root:SUDO_GID, mode 0710, so that no other
  account reaches the service's socket, and the logs' folder readable by that group; the program's
  XDG and runtime folders the user's; every other folder root's;
- the service allows only a client executable owned by root and not writable by group or others
  (`client_refusal`).

    demo_display.py probe
        as the program would run: prints {"opened", "why", "xembed", "sni"} as one JSON line."""
import ctypes
import ctypes.util
import grp
import json
import os
import pathlib
import pwd
import re
import subprocess
import sys
from dataclasses import dataclass, field

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
import root_files  # noqa: E402
from demo_process import PYTHON  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
# The filter the program's log files have by default (its logging settings), with the service
# state tracker's TRACE line: with a window, that line is where the states the user sees are written.
STATES_LOG = "qev_zeruz=debug,tarnwick=debug,vornhelm=debug,pal=debug"
STATES_TRACE = "tarnwick::utils::service_state_tracker=trace"
SNI_WATCHER = "org.kde.StatusNotifierWatcher"


@dataclass
class Desktop:
    """How the desktop program starts: its TARNWICK_SHELL, the user it runs as (None: as the
    launcher), what its environment gains, and the lines the table starts with."""
    shell: str = "headless"
    user: pwd.struct_passwd | None = None
    gid: int | None = None
    env: dict = field(default_factory=dict)
    notes: list = field(default_factory=list)

    def windowed(self):
        return self.shell != "headless"

    def environment(self, base):
        """`base` (the demo's desktop environment) as this program gets it."""
        env = dict(base, **self.env)
        env["TARNWICK_SHELL"] = self.shell
        return env

    def prefix(self, prefix=()):
        """What starts the program: `prefix` (the namespace's), then the switch to the user."""
        if self.user is None:
            return list(prefix)
        return [*prefix, *PYTHON, str(HERE / "demo_process.py"), "as-user", "--uid", str(self.user.pw_uid),
                "--gid", str(self.gid), "--parent", str(os.getpid()), "--"]


def sudo_user(environ, euid):
    """The user who ran sudo, with the group sudo names, when this runs as root through sudo."""
    uid = environ.get("SUDO_UID", "")
    if euid != 0 or not uid.isdigit() or int(uid) == 0:
        return None, None
    try:
        user = pwd.getpwuid(int(uid))
    except KeyError:
        return None, None
    gid = environ.get("SUDO_GID", "")
    return user, int(gid) if gid.isdigit() else user.pw_gid


def display_socket(display):
    """The file socket of a local X display (":0", "unix:0", ":0.0"), or None for one reached over
    TCP ("localhost:10", as ssh -X gives)."""
    m = re.fullmatch(r"(unix)?:(\d+)(\.\d+)?", display or "")
    return pathlib.Path("/tmp/.X11-unix/X%s" % m.group(2)) if m else None


def plan(environ, euid, prefix=(), probe=None):
    """The Desktop for this run; `prefix` runs a command in the demo's namespace (empty: this
    machine's network). `probe(desktop)` opens the display as the program would (default: `run_probe`
    through the same prefix); it is not called where the answer is known without it."""
    in_namespace = bool(prefix)
    asked = environ.get("TARNWICK_SHELL", "")
    user, gid = sudo_user(environ, euid)
    d = Desktop()
    if asked == "headless":
        d.notes.append("desktop: headless, as TARNWICK_SHELL=headless asks")
        return d
    display = environ.get("DISPLAY", "")
    why = None
    if not display:
        why = "no display: DISPLAY is not set"
        if environ.get("WAYLAND_DISPLAY"):
            why = ("a Wayland session without X (DISPLAY is not set): the window runs on X (GDK_BACKEND=x11), "
                   "and Wayland has no XEmbed tray")
    elif in_namespace and display_socket(display) is None:
        why = ("DISPLAY=%s is reached over TCP, which the demo's network namespace cannot reach "
               "(NETWORK=host runs on this machine's network)" % display)
    if user is not None and why is None:
        d.user, d.gid = user, gid
        d.env.update(HOME=user.pw_dir, USER=user.pw_name, LOGNAME=user.pw_name)
        xauthority = environ.get("XAUTHORITY") or os.path.join(user.pw_dir, ".Xauthority")
        if os.path.exists(xauthority):
            d.env["XAUTHORITY"] = xauthority
        bus = environ.get("DBUS_SESSION_BUS_ADDRESS", "")
        default_bus = "/run/user/%d/bus" % user.pw_uid
        if not bus and os.path.exists(default_bus):
            bus = "unix:path=" + default_bus
        if not bus:
            why = ("no session bus for %s: sudo does not keep DBUS_SESSION_BUS_ADDRESS and %s is not there "
                   "(sudo --preserve-env=DBUS_SESSION_BUS_ADDRESS make run)" % (user.pw_name, default_bus))
        d.env["DBUS_SESSION_BUS_ADDRESS"] = bus
    bus = d.env.get("DBUS_SESSION_BUS_ADDRESS", environ.get("DBUS_SESSION_BUS_ADDRESS", ""))
    if why is None and in_namespace and "unix:abstract=" in bus:
        why = ("the session bus is an abstract socket (unix:abstract=), which belongs to this machine's network "
               "namespace and cannot be reached from the demo's (NETWORK=host runs on this machine's network)")
    if why is None:
        found = probe(d) if probe else run_probe(d, prefix, environ)
        if not found.get("opened"):
            why = "the display %s does not open%s: %s" % (
                display, " for %s" % user.pw_name if d.user else "", found.get("why") or "no reason given")
    if why is not None:
        d.user, d.gid, d.env = None, None, {}
        if asked:
            d.shell = asked  # the user's own choice: the program says what it makes of it
            d.notes.append("desktop: TARNWICK_SHELL=%s as given, though %s" % (asked, why))
        else:
            d.notes.append("desktop: headless, %s" % why)
        return d
    d.shell = asked or "auto"
    d.env["TARNWICK_LOG"] = (environ.get("TARNWICK_LOG") or STATES_LOG) + "," + STATES_TRACE
    who = " as %s" % user.pw_name if d.user else ""
    d.notes.append("desktop: window and tray icon on DISPLAY=%s%s" % (display, who))
    if environ.get("WAYLAND_DISPLAY"):
        d.notes.append("desktop: a Wayland session: the window runs on its X server (GDK_BACKEND=x11); "
                       "Wayland has no XEmbed tray, the icon needs a StatusNotifier host")
    # With both, the program takes the StatusNotifier host.
    if found.get("sni"):
        d.notes.append("desktop: tray host: a StatusNotifier host; the icon's menu has the program's three items, "
                       "and starting qev_zeruz again brings the window forward (such hosts report no click)")
    elif found.get("xembed"):
        d.notes.append("desktop: tray host: an XEmbed tray; a left click on the icon shows the window, a right "
                       "click its menu")
    else:
        d.notes.append("desktop: tray host: none yet (no StatusNotifierWatcher on the session bus, no XEmbed tray "
                       "on the screen); the icon appears once one starts")
    return d


def run_probe(desktop, prefix=(), base_env=None):
    """Runs `probe` as the program would run (prefix, user, environment); its answer."""
    env = dict(base_env if base_env is not None else os.environ, **desktop.env)
    try:
        out = subprocess.run([*desktop.prefix(prefix), *PYTHON, str(HERE / "demo_display.py"), "probe"], env=env,
                             capture_output=True, text=True, timeout=30)
    except (OSError, subprocess.SubprocessError) as e:
        return {"opened": False, "why": str(e)}
    try:
        return json.loads(out.stdout.strip().splitlines()[-1])
    except (ValueError, IndexError):
        return {"opened": False, "why": (out.stderr.strip() or "the probe ended with status %d" % out.returncode)}


def hand_over(folders, desktop, euid, sudo_gid=None):
    """Makes the run's folders (made as root, all in folders of root's: run_agent.Folders) serve the
    user the program runs as: its XDG folders are xdg/USER (one set for each user it runs as, those
    of root's program never any other user's) and its runtime folder, both that user's. Every change
    is made through a descriptor (root_files), nothing in the user's own tree. `sudo_gid`: the group
    of the user who ran sudo, the one group let through the sockets' folder and into the logs."""
    if euid != 0:
        return
    uid, gid = (desktop.user.pw_uid, desktop.gid) if desktop.user else (0, 0)
    folders.xdg = folders.xdg_dirs / (desktop.user.pw_name if desktop.user else "root")
    root_files.make_dir(folders.xdg, 0o755, 0, 0)
    for d in folders.xdg_folders():
        root_files.make_dir(d, 0o700, uid, gid)
    # The single-instance check takes only a runtime folder of the user's own, mode 0700.
    root_files.make_dir(folders.runtime, 0o700, uid, gid)
    if sudo_gid is not None:
        # Only the user who ran sudo passes; the service's own checks come after.
        root_files.make_dir(folders.socket_dir, 0o710, 0, sudo_gid)
        root_files.make_dir(folders.logs, 0o750, 0, sudo_gid)
        folders.log_gid = sudo_gid


def prepare(folders, prefix, environ=None):
    """The Desktop of this run, its folders made ready for it."""
    environ = os.environ if environ is None else environ
    desktop = plan(environ, os.geteuid(), prefix)
    hand_over(folders, desktop, os.geteuid(), sudo_user(environ, os.geteuid())[1])
    return desktop


def allowed_groups(environ, euid):
    """The groups the service lets in, for TARNWICK_VORNHELM_ALLOWED_GROUPS: under sudo, the primary
    group of the user who ran it (a group of that user alone, as Debian makes them; none where the
    group has no name); otherwise None, the service's own default."""
    gid = sudo_user(environ, euid)[1]
    if gid is None:
        return None
    try:
        return grp.getgrgid(gid).gr_name
    except KeyError:
        return ""


def window_module(qev_zeruz):
    """The window module the program loads from beside itself."""
    return os.path.join(os.path.dirname(os.path.realpath(qev_zeruz)), "qev_zeruz_window.so")


def companions(qev_zeruz):
    """The files the program runs from beside itself that are there: its window module and its iperf3
    helper (the executable that runs each iperf3 test)."""
    beside = os.path.dirname(os.path.realpath(qev_zeruz))
    return [p for p in (window_module(qev_zeruz), os.path.join(beside, "qev_zeruz_iperf3")) if os.path.exists(p)]


def client_refusal(vornhelm, qev_zeruz, euid):
    """Why the run must not start as root, or None: a program it runs as root (vornhelm), or one
    the service runs for (qev_zeruz, its window module and its iperf3 helper), that another account could have
    written. The service would refuse such a client; a vornhelm of the user's would run as root."""
    if euid != 0:
        return None
    paths = [os.path.realpath(vornhelm), os.path.realpath(qev_zeruz)] + companions(qev_zeruz)
    bad, whys = [], []
    for path in paths:
        st = os.stat(path)
        if st.st_uid != 0 or st.st_mode & 0o022:
            bad.append(path)
            whys.append("%s is %s" % (path, "owned by uid %d" % st.st_uid if st.st_uid else
                                      "writable by group or others"))
    if not bad:
        return None
    return ("as root, the demo runs only a vornhelm, qev_zeruz, window module and iperf3 helper owned by root and not writable by "
            "group or others, and %s: sudo chown root:root %s && sudo chmod go-w %s (or `make run` without sudo, on "
            "this machine's network)" % ("; ".join(whys), " ".join(bad), " ".join(bad)))


def probe():
    """Opens the display (as GTK on X would) and looks for the two kinds of tray host."""
    found = {"opened": False, "why": None, "xembed": False, "sni": None}
    name = ctypes.util.find_library("X11") or "libX11.so.6"
    try:
        x11 = ctypes.CDLL(name)
    except OSError as e:
        found["why"] = "no X library (%s)" % e
        return found
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XDefaultScreen.argtypes = [ctypes.c_void_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XGetSelectionOwner.restype = ctypes.c_ulong
    x11.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x11.XOpenDisplay(None)
    if not dpy:
        found["why"] = "the X server refused or could not be reached (DISPLAY=%s)" % os.environ.get("DISPLAY", "")
        return found
    found["opened"] = True
    atom = x11.XInternAtom(dpy, b"_NET_SYSTEM_TRAY_S%d" % x11.XDefaultScreen(dpy), 0)
    found["xembed"] = bool(atom and x11.XGetSelectionOwner(dpy, atom))
    x11.XCloseDisplay(dpy)
    if os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        try:
            reply = subprocess.run(["dbus-send", "--session", "--print-reply=literal", "--dest=org.freedesktop.DBus",
                                    "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                    "string:" + SNI_WATCHER], capture_output=True, text=True, timeout=10)
            found["sni"] = reply.returncode == 0 and reply.stdout.split() == ["boolean", "true"]
        except (OSError, subprocess.SubprocessError):
            pass
    return found


if __name__ == "__main__":
    if sys.argv[1:] != ["probe"]:
        sys.exit(__doc__)
    print(json.dumps(probe()))
