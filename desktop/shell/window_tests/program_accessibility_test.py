#!/usr/bin/python3
"""qev_zeruz's main window read as assistive technology reads it: the real program with its embedded
front end on a desktop of the test's own (Xvfb, a private session bus with its own accessibility bus),
its window brought forward by a second start, and the page's accessibility tree, which WebKit's web
process exposes over AT-SPI, walked with pyatspi.

Without the privileged service the window shows the error the program raises itself beside the token
entry; the error leaves once the real service is started. The Advanced dialog's "Copy Data to
Clipboard", pressed through the action interface, puts the dialog's data on the X clipboard (read with
xclip). Screenshots of both states are checked where the tree says the panel and the field are.

With `web_process`, the web process the windows share is killed under the shown window: the pages
are loaded again each time (the home view is read afresh through AT-SPI), and the fourth end within a
minute is answered with an ERROR and no new load.

Usage: program_accessibility_test.py <qev_zeruz> <vornhelm> [window|web_process]
Screenshots go to the session's folder and, when set, to $TARNWICK_SCREENSHOT_DIR.
"""
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "tray"))
from desktop_session import Session, check, wait_until  # noqa: E402
from atspi_tree import Tree  # noqa: E402

QEV_ZERUZ, VORNHELM = sys.argv[1], sys.argv[2]
SCENARIO = sys.argv[3] if len(sys.argv) > 3 else "window"
MAIN_TITLE = "Selka QEV"
NOT_INSTALLED = "Installation corrupted, please reinstall the agent"
TOKEN_PROMPT = "Please provide your provisioning token below"
# The Advanced rows: the clipboard record's member each shows, and the unit it adds.
ROWS = {"IP": ("ipAddress", ""), "Gateway": ("gatewayAddress", ""), "Primary DNS": ("primaryDnsServer", ""),
        "Secondary DNS": ("secondaryDnsServer", ""), "ISP Name": ("isp", ""), "Public IP": ("publicIpAddress", ""),
        "Computer Name": ("computerName", ""), "OS version": ("osVersion", ""), "SSID": ("ssid", ""),
        "BSSID": ("apMac", ""), "Signal": ("signal", " dBm"), "Channel": ("channel", ""), "Band": ("band", " GHz"),
        "PHY Mode": ("phyMode", ""), "Security": ("security", ""), "MCS index": ("mcsIndex", ""),
        "Wi-Fi MAC Address": ("macAddress", ""), "Zeruz Identifier": ("deviceUid", ""),
        "Build Environment": ("buildEnvironment", ""), "Backend Environment": ("backendEnvironment", "")}


def only(nodes, what):
    check(len(nodes) == 1, "one %s, found %d" % (what, len(nodes)))
    return nodes[0]


def extents(node, pyatspi):
    box = node.accessible.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return box.x, box.y, box.width, box.height


def pixels_like(shot, box, colour, slack=24):
    """How many pixels of the box on the screenshot are within `slack` of `colour` in each channel."""
    import gi
    gi.require_version("GdkPixbuf", "2.0")
    from gi.repository import GdkPixbuf
    x, y, w, h = box
    image = GdkPixbuf.Pixbuf.new_from_file(shot).new_subpixbuf(x, y, w, h)
    data, stride, step = image.get_pixels(), image.get_rowstride(), image.get_n_channels()
    return sum(1 for row in range(h) for col in range(w)
               if all(abs(data[row * stride + col * step + c] - colour[c]) <= slack for c in range(3)))


def shown_with_reader(session):
    """The program started under a window manager (which gives the shown window the focus, as a
    desktop does), its page live and `main` brought forward by a second start; pyatspi and the
    reader of `main`'s page. The accessibility bus must be started first."""
    os.environ.update(DBUS_SESSION_BUS_ADDRESS=session.bus_address, DISPLAY=session.display)
    os.environ.pop("NO_AT_BRIDGE", None)
    import pyatspi  # reads the bus address when loaded
    from gi.repository import Atspi
    # AT-SPI gives up on a call after 800 ms by default; a loaded machine's web process takes longer
    # to answer a pressed button, whose click runs the page's handler before the reply.
    Atspi.set_timeout(30000, 30000)
    tree = Tree(pyatspi, MAIN_TITLE)
    # No privileged service: the program raises its own error once its set-up has given up for now.
    session.start_window_manager()
    session.start_program(TARNWICK_LOCATION_ACCESS="allowed")
    session.wait_line(r"Front end is live", 90)
    second = subprocess.run([session.qev_zeruz], env=dict(session.env, TARNWICK_SHELL="window"), capture_output=True,
                            text=True, timeout=60)
    check(second.returncode == 0, "the second start hands over: %s %s" % (second.returncode, second.stderr))
    return pyatspi, tree


def accessible_window(session):
    # The launcher gives this session an accessibility bus of its own, in its runtime folder; GTK's
    # bridge and WebKit's web process find it through the session bus. Either variable would turn
    # the bridge off, so neither may reach the program.
    address = session.start_accessibility_bus()
    check(session.path("run") in address, "a private accessibility bus: %r" % address)
    for name in ("NO_AT_BRIDGE", "GTK_A11Y"):
        check(name not in session.env, "%s is not set for the program" % name)
    pyatspi, tree = shown_with_reader(session)
    session.wait_line(r"WARN .*Privileged service not ready, running degraded", 90)
    window = session.wait_window(MAIN_TITLE)

    nodes = tree.wait("the token entry beside the error, as an alert",
                      lambda n: tree.find(n, "paragraph", text=TOKEN_PROMPT) and tree.alerts(n, NOT_INSTALLED))
    error = only(tree.alerts(nodes, NOT_INSTALLED), "error panel")
    field = only(tree.find(nodes, "password text", "Provisioning Token"), "token field")
    check({"editable", "focused", "enabled"} <= field.states, "the field takes the token at once: %s" % field.states)
    save = only(tree.find(nodes, "push button", "Save"), "Save button")
    check("enabled" not in save.states and "sensitive" not in save.states, "Save is off while the field is empty: %s" % save.states)
    for role, name in (("image", MAIN_TITLE), ("push button", "Close window"), ("push button", "Advanced")):
        only(tree.find(nodes, role, name), "%s %r" % (role, name))
    check(not tree.find(nodes, "dialog"), "no dialog is open")

    # What the tree says is where the screen shows it: the panel in the error colour, the field white.
    session.screenshot_painted("accessibility-error.png", window)
    shot = session.screenshot("accessibility-error.png")
    panel, box = extents(error, pyatspi), extents(field, pyatspi)
    check(pixels_like(shot, panel, (0xfe, 0x82, 0x78)) > 100, "the error's text and bar at %r are drawn in its colour" % (panel,))
    check(pixels_like(shot, box, (0xff, 0xff, 0xff)) > box[2] * box[3] // 2, "the field at %r is white" % (box,))

    # The service appears: the error clears; the token entry stays, as no device is provisioned.
    session.start_service()
    session.wait_line(r"Privileged service reached, set-up complete", 90)
    nodes = tree.wait("the error to clear", lambda n: not [a for a in n if a.text == NOT_INSTALLED] and
                      tree.find(n, "paragraph", text=TOKEN_PROMPT))
    check(not [n for n in nodes if n.role in ("notification", "status bar")], "no error or warning is left")

    # Typing a token switches Save on; the field does not give the token away.
    field = only(tree.find(nodes, "password text", "Provisioning Token"), "token field")
    check("focused" in field.states, "the field still has the focus: %s" % field.states)
    session.type_text("tok-en")
    nodes = tree.wait("Save to come on", lambda n: "enabled" in only(tree.find(n, "push button", "Save"), "Save").states)
    field = only(tree.find(nodes, "password text", "Provisioning Token"), "token field")
    check("tok-en" not in (field.text or "") and "tok-en" not in field.name, "the token stays masked: %s" % field.label())

    # The Advanced dialog, opened and copied from through the action interface.
    only(tree.find(nodes, "push button", "Advanced"), "Advanced").accessible.queryAction().doAction(0)
    nodes = tree.wait("the Advanced dialog with its data", lambda n: tree.find(n, "dialog", "Advanced") and
                      tree.find(n, "push button", "Copy Data to Clipboard") and
                      [a for a in n if (a.text or "").startswith("Zeruz Version: ")])
    dialog = only(tree.find(nodes, "dialog", "Advanced"), "dialog")
    inside = tree.below(nodes, dialog)
    only(tree.find(inside, "heading", "Advanced"), "dialog title")
    only(tree.find(inside, "push button", "Close"), "dialog's close button")
    rows = dict(n.text.split(": ", 1) for n in inside if n.role == "section" and n.text and ": " in n.text)
    session.screenshot_painted("accessibility-advanced.png", window)
    check(session.run(["xclip", "-o", "-selection", "clipboard"]).returncode != 0, "the clipboard starts empty")
    only(tree.find(nodes, "push button", "Copy Data to Clipboard"), "copy button").accessible.queryAction().doAction(0)

    def clipboard():
        out = session.run(["xclip", "-o", "-selection", "clipboard"])
        return out.returncode == 0 and out.stdout
    copied = json.loads(wait_until("the copied data on the clipboard", clipboard, 30))
    check(set(copied) == {"appVersion", "deviceInformation"}, "version and device information, no device: %r" % list(copied))
    check(rows.pop("Zeruz Version") == copied["appVersion"], "the version shown is the one copied")
    info = copied["deviceInformation"]
    for label, (key, unit) in ROWS.items():
        if label in rows:
            check("%s%s" % (info.get(key), unit) == rows.pop(label), "%s: shown as copied (%r)" % (label, info.get(key)))
        else:
            check(info.get(key) in (None, ""), "%s is copied but not shown: %r" % (label, info.get(key)))
    check(not rows, "rows the copy does not hold: %r" % rows)
    check(info["computerName"] == os.uname().nodename, "the machine's name: %r" % info["computerName"])
    check(session.program.poll() is None, "the program keeps running")


def web_processes(program_pid):
    """The pids of the WebKit web processes the program started (its descendants of that name)."""
    parents = {}
    names = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        names[int(entry)] = stat[stat.index("(") + 1:stat.rindex(")")]
        parents[int(entry)] = int(stat[stat.rindex(")") + 2:].split()[1])

    def descends(pid):
        while pid in parents and pid > 1:
            pid = parents[pid]
            if pid == program_pid:
                return True
        return False
    return {pid for pid, name in names.items() if name.startswith("WebKitWebProces") and descends(pid)}


def web_process_ends(session):
    """The shared web process killed under the shown window: each time the pages are loaded again
    (the home view read afresh through AT-SPI, a WARN with the reason), until the fourth end within a
    minute, which gives an ERROR and no new process."""
    session.start_accessibility_bus()
    _, tree = shown_with_reader(session)
    session.wait_window(MAIN_TITLE)
    home = lambda n: tree.find(n, "paragraph", text=TOKEN_PROMPT)  # noqa: E731
    tree.wait("the home view", home)
    ended = r"WARN .*Web process ended; loading the page again"

    def kill_one():
        pids = wait_until("a web process", lambda: web_processes(session.program.pid), 60)
        check(len(pids) == 1, "both windows share one web process: %r" % pids)
        pid = pids.pop()
        os.kill(pid, signal.SIGKILL)
        return pid

    # Each next end follows as soon as the page in the new process has said it is live again. The
    # program gives up at an end that follows three loads within the last minute; on a machine slow
    # enough that the loads spread over more than a minute it loads again, which is right too, so the
    # outcome of each end is judged by the times of the kills (with a margin for the program's own
    # clock), and the ends go on until the ERROR (at most ten).
    live = r"Front end is live"
    error = r"ERROR .*Web process ended again; the page is not loaded again.*reason=crashed"
    loads = []  # the times of the kills that were answered by a load
    gave_up = False
    for n in range(1, 11):
        lives = session.count(live)
        killed = kill_one()
        at = time.monotonic()
        outcome = wait_until("the WARN or the ERROR of end %d" % n,
                             lambda: ("error" if session.count(error) else
                                      "load" if session.count(ended) == 2 * (len(loads) + 1) else None), 60)
        recent = [t for t in loads if at - t < 60]
        if outcome == "error":
            check(len(loads) >= 3 and at - loads[-3] < 65,
                  "the ERROR only after three loads within a minute: %r" % [round(at - t, 1) for t in loads])
            gave_up = True
            break
        check(len(recent) < 3 or at - recent[-3] > 55,
              "three loads within a minute, yet loaded again: %r" % [round(at - t, 1) for t in loads])
        wait_until("the page live again after end %d" % n, lambda: session.count(live) > lives, 60)
        check(killed not in web_processes(session.program.pid), "a new web process after end %d" % n)
        loads.append(at)
        if len(loads) == 1:
            warned = session.lines_matching(ended)
            check(all("reason=crashed" in line for line in warned), "the WARN names the reason: %r" % warned)
            check({re.search(r"window=(\w+)", line).group(1) for line in warned} == {"main", "about"},
                  "both pages: %r" % warned)
            tree.wait("the home view read again after the page was loaded again", home)
    if not gave_up:
        print("note: ten ends, each more than 20 s apart; the machine is too slow to see the program give up")
        return
    # No further load: no new process, no further WARN, while the program keeps running.
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        check(not web_processes(session.program.pid), "no new web process after the ERROR")
        time.sleep(0.25)
    check(session.count(ended) == 2 * len(loads), "no load after the ERROR: %d WARN lines" % session.count(ended))
    check(session.program.poll() is None, "the program keeps running")


def main():
    with tempfile.TemporaryDirectory(prefix="qev-a11y-") as root:
        session = Session(root, QEV_ZERUZ, VORNHELM)
        try:
            {"window": accessible_window, "web_process": web_process_ends}[SCENARIO](session)
        except AssertionError as e:
            print("FAILED:", e)
            if session.program:
                print(session.output()[-4000:])
            for log in ("at-spi-bus-launcher.log", "openbox.log", "vornhelm.log"):
                if os.path.exists(session.path(log)):
                    print(log + ":", open(session.path(log), errors="replace").read()[-2000:])
            return 1
        finally:
            session.close()
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
