#!/usr/bin/python3
"""The tray on a real desktop of the test's own (Xvfb, a private session bus, the real privileged
service), driven as a user would.

Usage: tray_desktop_test.py <qev_zeruz> <vornhelm> <scenario>
  sni     a StatusNotifierWatcher and host of our own reads the item and its menu over dbusmenu and
          chooses items: the label follows the vault, About centred, the reset confirmation, a reset
          the service cannot carry out, a confirmed reset.
  xembed  the XEmbed icon in trayer at the screen's right edge, under openbox: clicks toggle and
          place `main` on the icon, kept on the screen; focus loss hides it; a right click opens the
          menu and About is chosen from it.
  dialogs the real dialogs, under openbox with our StatusNotifier host: "Save Logs to File" with
          GTK's file chooser (a path typed, Enter) writes an archive Python's zipfile reads; then,
          provisioned against the demo backend on loopback, "Upload Logs" uploads an archive and
          "Copy Code" puts the device's code on the clipboard (read with xclip).
  menu    under openbox with trayer: a right click on the icon while `main` is shown leaves it shown
          and in place; Escape closes the menu, `main` stays; a click elsewhere hides it.
  resize  under openbox with trayer: `main` shown at the icon, then its page shrinks (the service
          appears and the program's error leaves): `main` takes the new height and stands on the
          icon again.
  resize_corner  the same without a host: `main` in the work area's corner before and after.
  first_show  no host and no rectangle: `main` is first mapped at the bottom-right corner of the
          work area, where it was placed when it was made (shown by a second start of the program).
Screenshots go to the session's folder and, when set, to $TARNWICK_SCREENSHOT_DIR.
"""
import json
import os
import pathlib
import re
import stat
import subprocess
import sys
import tempfile
import threading
import time
import types
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_session import APP_ID, MENU_WITH_DEVICE, MENU_WITHOUT_DEVICE, Session, check, wait_until  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "tools", "demo"))

QEV_ZERUZ, VORNHELM, SCENARIO = sys.argv[1], sys.argv[2], sys.argv[3]


def legacy_device(session):
    """A device in the legacy state file: the migration moves it into the vault at start. Its
    gateway is a closed port on loopback, so nothing leaves the machine."""
    folder = session.path("data", APP_ID)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "program_state.json"), "w") as f:
        json.dump({"customer_name": "Acme", "customer_uid": "67e55044-10b1-426f-9247-bb680e5fe0c8",
                   "uid": "a1a2a3a4-b1b2-c1c2-d1d2-d3d4d5d6d7d8", "sensor_gateway_url": "https://127.0.0.1:9"}, f)


def centred(session, window):
    x, y, w, h = session.geometry(window)
    width, height = session.root_size()
    return abs(x - (width // 2 - w // 2)) <= 1 and abs(y - (height // 2 - h // 2)) <= 1


def scenario_sni(session):
    from sni_host import StatusNotifierHost
    import gi
    gi.require_version("GdkPixbuf", "2.0")
    from gi.repository import GdkPixbuf

    # A window manager gives the focus as a desktop would (without one, a shown window may lose it
    # at once, and the flyout rule hides it).
    session.start_window_manager()
    host = StatusNotifierHost(session.bus_address)
    session.start_service()
    legacy_device(session)
    session.start_program(TARNWICK_TRAY="auto")
    item = host.wait_item()
    props = host.properties(item)

    # The image: a PNG only this user can read, in a folder only this user can enter.
    folder = props["IconThemePath"]
    check(folder == session.path("run", APP_ID), "icon folder %r" % folder)
    png = os.path.join(folder, props["IconName"] + ".png")
    check(stat.S_IMODE(os.stat(folder).st_mode) == 0o700, "folder mode %o" % os.stat(folder).st_mode)
    check(stat.S_IMODE(os.stat(png).st_mode) == 0o600, "file mode %o" % os.stat(png).st_mode)
    pixbuf = GdkPixbuf.Pixbuf.new_from_file(png)
    check((pixbuf.get_width(), pixbuf.get_height(), pixbuf.get_has_alpha()) == (48, 48, True), "48 x 48 RGBA")
    pixels = pixbuf.get_pixels()
    stride = pixbuf.get_rowstride()
    corner, cheek = pixels[0:4], pixels[30 * stride + 34 * 4:30 * stride + 34 * 4 + 4]
    check(corner[3] == 0 and cheek[3] == 255 and cheek[1] > cheek[0] + 60, "a green disc on a clear ground")

    # The migrated device shows once the privileged set-up has completed; three items exactly.
    wait_until("the menu with the device", lambda: host.labels(item) == MENU_WITH_DEVICE, 90)
    check(all(visible and enabled for _, _, visible, enabled in host.menu(item)[1]), host.menu(item))

    host.choose(item, "About")
    about = session.wait_window("QEV Zeruz: About")
    try:
        wait_until("About centred", lambda: centred(session, about), 20)
    except AssertionError:
        raise AssertionError("About at %r on %r" % (session.geometry(about), session.root_size()))
    session.screenshot_painted("about_centred.png", about)

    host.choose(item, "Reset Zeruz")
    confirm = session.wait_window("Confirm Reset")
    time.sleep(1)
    session.screenshot("reset_confirmation.png")
    session.key(confirm, "Escape")
    session.wait_gone("Confirm Reset")
    check(session.program.poll() is None, "a cancelled reset leaves the program running")

    # The service is gone: the reset says why and the program keeps running with its vault.
    session.stop_service()
    host.choose(item, "Reset Zeruz")
    confirm = session.wait_window("Confirm Reset")
    session.key(confirm, "Return")
    failure = session.wait_window("Error", 60)
    session.wait_line(r"ERROR .*Failed to destroy stronghold while resetting")
    time.sleep(1)
    session.screenshot("reset_failed.png")
    check(session.program.poll() is None, "a failed reset leaves the program running")
    session.key(failure, "Return")
    session.wait_gone("Error")

    session.start_service()
    host.choose(item, "Reset Zeruz")
    confirm = session.wait_window("Confirm Reset")
    session.key(confirm, "Return")
    status = wait_until("the program to end", lambda: session.program.poll() is not None and [session.program.returncode], 60)
    check(status == [0], "a confirmed reset ends with 0, not %r" % status)
    vault = session.path("program-data", APP_ID)
    check(not os.path.exists(os.path.join(vault, "stronghold")), "the vault is destroyed: %r" % os.listdir(vault) if os.path.isdir(vault) else "")
    host.stop()


def on_icon(session, window, icon):
    """Whether the window stands on the icon: its bottom edge on the icon's top edge, centred on the
    icon as far as the work area lets it."""
    x, y, w, h = icon
    ax, _, aw, _ = session.work_area()
    mx, my, mw, mh = session.geometry(window)
    centred = min(max(x + w // 2 - mw // 2, ax), ax + aw - mw)
    return my + mh == y and abs(mx - centred) <= 2


def scenario_xembed(session):
    xembed_desktop(session)
    session.start_service()
    session.start_program(TARNWICK_TRAY="auto")
    icon = session.settled("the icon docked", session.xembed_icon, 60)
    x, y, w, h = icon
    cx, cy = x + w // 2, y + h // 2
    session.click(cx, cy)
    main = session.wait_window("Selka QEV")
    try:
        wait_until("main on the icon", lambda: on_icon(session, main, icon), 30)
    except AssertionError:
        raise AssertionError("main at %r, icon %r, work area %r" % (session.geometry(main), icon, session.work_area()))
    mx, _, mw, _ = session.geometry(main)
    width, _ = session.root_size()
    check(cx - mw // 2 + mw > width, "the icon is so near the edge that a centred `main` would not fit: %r" % (icon,))
    check(mx >= 0 and mx + mw <= width, "main is wholly on the screen: %r" % (session.geometry(main),))
    session.screenshot_painted("main_at_icon.png", main)

    session.click(cx, cy)
    session.wait_gone("Selka QEV")

    # Shown again, then once it has the focus the user clicks elsewhere: it loses the focus and hides.
    session.click(cx, cy)
    main = session.wait_window("Selka QEV")
    wait_until("main focused", lambda: session.active_window() == main, 30)
    session.click(20, 20)
    session.wait_gone("Selka QEV")

    # A right click pops up the menu at the icon; About is its middle item.
    session.click(cx, cy, button=3)
    menu = wait_until("the menu", lambda: popup_menu(session), 30)
    mx, my, mw, mh = session.geometry(menu)
    session.screenshot("tray_menu.png")
    session.click(mx + mw // 2, my + mh // 2)
    about = session.wait_window("QEV Zeruz: About")
    try:
        wait_until("About centred", lambda: centred(session, about), 20)
    except AssertionError:
        raise AssertionError("About at %r on %r" % (session.geometry(about), session.root_size()))


def xembed_desktop(session):
    """openbox with trayer at the bottom right, as the xembed scenario has them; the program is
    started by the caller."""
    session.start_window_manager()
    session._spawn(["trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request", "--height", "32",
                    "--SetDockType", "true", "--transparent", "false"], env=session.env)
    wait_until("trayer", lambda: session.run(["xdotool", "search", "--classname", "trayer"]).stdout.strip())


def scenario_menu(session):
    """A right click on the icon while `main` is shown opens the menu and leaves `main` where it was;
    Escape closes the menu and `main` is still shown; a click elsewhere then hides it."""
    xembed_desktop(session)
    session.start_service()
    session.start_program(TARNWICK_TRAY="auto")
    icon = session.settled("the icon docked", session.xembed_icon, 60)
    cx, cy = icon[0] + icon[2] // 2, icon[1] + icon[3] // 2
    session.click(cx, cy)
    main = session.wait_window("Selka QEV")
    wait_until("main on the icon", lambda: on_icon(session, main, icon), 30)
    wait_until("main focused", lambda: session.active_window() == main, 30)
    # Shown, the page lays itself out and the window takes its height: where it stands then.
    placed = session.settled("main at its page's height", lambda: (lambda g: g if g[3] != 600 else None)(session.geometry(main)), 60)
    check(on_icon(session, main, icon), "main on the icon at its height: %r, icon %r" % (placed, icon))

    session.click(cx, cy, button=3)
    menu = wait_until("the menu", lambda: popup_menu(session), 30)
    session.screenshot("menu_over_main.png")
    # The menu's grab took the keyboard from `main` as it popped up; had that hidden it, it would
    # be gone by the time the menu is seen, or soon after.
    deadline = time.monotonic() + 2
    while time.monotonic() < deadline:
        check(session.viewable(main), "main stays shown while the menu is up")
        time.sleep(0.2)
    check(session.geometry(main) == placed, "main stays in place: %r, was %r" % (session.geometry(main), placed))

    session.run(["xdotool", "key", "Escape"])
    wait_until("the menu to close", lambda: not session.viewable(menu), 30)
    # The program judges the focus once the menu's grab has given it back.
    deadline = time.monotonic() + 2
    while time.monotonic() < deadline:
        check(session.viewable(main), "main is still shown after Escape closed the menu")
        time.sleep(0.2)
    wait_until("main focused again", lambda: session.active_window() == main, 30)
    check(session.geometry(main) == placed, "main is where it was: %r, was %r" % (session.geometry(main), placed))

    session.click(20, 20)
    session.wait_gone("Selka QEV")


# The program's log with the events sent to the window, so that a test knows when the page was
# given the error it shows while the privileged service is missing.
ERROR_SENT_LOG = "info,tarnwick_desktop::shell::gtk=debug"


def error_height(session, geometry):
    """The window's geometry (`geometry()`, None while it is not yet the one wanted) once the page
    shows the error: the error was sent to it, and the geometry then held for two seconds (the page
    lays itself out again and the window follows, late on a loaded machine)."""
    session.wait_line(r"DEBUG .*Event for the window event=runtime_error", 90)
    return session.settled("main at the height of its page with the error", geometry, 60, readings=5)


def scenario_resize(session):
    """`main` shown at the icon, then its page grows shorter (the program's own error leaves once the
    privileged service appears): the window takes the new height and stands on the icon again."""
    xembed_desktop(session)
    session.start_program(TARNWICK_TRAY="auto", TARNWICK_LOG=ERROR_SENT_LOG)
    session.wait_line(r"WARN .*Privileged service not ready, running degraded", 90)
    icon = session.settled("the icon docked", session.xembed_icon, 60)
    cx, cy = icon[0] + icon[2] // 2, icon[1] + icon[3] // 2
    session.click(cx, cy)
    main = session.wait_window("Selka QEV")
    try:
        wait_until("main on the icon", lambda: on_icon(session, main, icon), 30)
    except AssertionError:
        raise AssertionError("main at %r, icon %r" % (session.geometry(main), icon))
    # Shown, the page lays itself out and the window takes its height (not the 600 it was made with),
    # that of the page showing the error.
    before = error_height(session, lambda: (lambda g: g if g[3] != 600 else None)(session.geometry(main)))
    check(on_icon(session, main, icon), "main on the icon at its height: %r, icon %r" % (before, icon))
    session.screenshot_painted("resize_before.png", main)

    session.start_service()
    session.wait_line(r"Privileged service reached, set-up complete", 90)
    check(session.viewable(main), "main is still shown")
    try:
        wait_until("main to shrink", lambda: (lambda g: g if g[3] < before[3] else None)(session.geometry(main)), 60)
    except AssertionError:
        session.screenshot("resize_failed.png")
        raise AssertionError("main stays %r (%r with the error)" % (session.geometry(main), before))
    try:
        wait_until("main on the icon again", lambda: on_icon(session, main, icon), 30)
    except AssertionError:
        raise AssertionError("main at %r after the resize (%r before), icon %r" % (session.geometry(main), before, icon))
    session.screenshot_painted("resize_after.png", main)
    print("main %r at the icon %r, then %r" % (before, icon, session.geometry(main)))


def scenario_resize_corner(session):
    """No host and so no rectangle: `main` shown by a second start stands in the work area's
    bottom-right corner, and after its page shrinks it stands there again."""
    session.start_program(TARNWICK_TRAY="sni", TARNWICK_LOG=ERROR_SENT_LOG)
    session.wait_line(r"WARN .*Privileged service not ready, running degraded", 90)
    main = wait_until("main made", lambda: (session.windows_named("Selka QEV", visible=False) or [None])[0], 60)
    # A second start made while the first is still setting up may find no one to hand over to yet.
    wait_until("main shown", lambda: session.viewable(main) or (session.start_again() and False), 90, step=3)
    ax, ay, aw, ah = session.work_area()

    def in_corner():
        x, y, w, h = session.geometry(main)
        return (x + w, y + h) == (ax + aw, ay + ah) and h != 600 and (x, y, w, h)
    before = error_height(session, lambda: in_corner() or None)
    session.start_service()
    session.wait_line(r"Privileged service reached, set-up complete", 90)
    wait_until("main to shrink", lambda: session.geometry(main)[3] < before[3], 60)
    try:
        wait_until("main in the corner again", in_corner, 30)
    except AssertionError:
        raise AssertionError("main at %r after the resize (%r before), work area %r" % (
            session.geometry(main), before, (ax, ay, aw, ah)))
    session.screenshot_painted("resize_corner.png", main)


def popup_menu(session):
    """The program's visible popup menu: an override-redirect window of its process, larger than
    the icon's plug."""
    out = session.run(["xdotool", "search", "--onlyvisible", "--pid", str(session.program.pid)]).stdout
    for window in out.split():
        _, _, w, h = session.geometry(int(window))
        if w > 40 and h > 40 and "Override Redirect State: yes" in session.run(["xwininfo", "-id", window]).stdout:
            return int(window)
    return None


def first_map(session, window, show):
    """Where and how large the window is as it is first mapped, from its own configure events
    (xev); `show` is called until it maps."""
    x, y, w, h = session.geometry(window)  # as it was made: not mapped yet
    check(not session.viewable(window), "window %d is hidden until shown" % window)
    xev = subprocess.Popen(["stdbuf", "-oL", "xev", "-id", str(window), "-event", "structure", "-event", "property"],
                           env=session.env, stdout=subprocess.PIPE, text=True)
    lines = []
    threading.Thread(target=lambda: lines.extend(xev.stdout), daemon=True).start()
    try:
        # A property change of our own, made until xev reports one, tells that it is listening.
        def listening():
            session.run(["xprop", "-id", str(window), "-f", "_TRAY_TEST_MARK", "8s", "-set", "_TRAY_TEST_MARK", "1"])
            return any("_TRAY_TEST_MARK" in line for line in lines)
        wait_until("xev listening", listening, 20, step=0.5)

        def mapped():
            if not any(line.startswith("MapNotify") for line in lines):
                show()
            return any(line.startswith("MapNotify") for line in lines)
        wait_until("window %d mapped" % window, mapped, 90, step=3)
    finally:
        xev.terminate()
        xev.wait(10)
    text = "".join(lines).split("MapNotify", 1)[0]
    for cx, cy, cw, ch in re.findall(r"\((-?\d+),(-?\d+)\), width (\d+), height (\d+)", text):
        x, y, w, h = int(cx), int(cy), int(cw), int(ch)
    return x, y, w, h


def read_archive(path):
    """The names in a whole, readable zip archive at `path`; none while it is missing or unfinished."""
    try:
        with zipfile.ZipFile(path) as archive:
            return archive.namelist() if archive.testzip() is None else None
    except (OSError, zipfile.BadZipFile):
        return None


def scenario_dialogs(session):
    import run_agent
    from cryptography.fernet import Fernet
    from sni_host import StatusNotifierHost

    session.start_window_manager()
    host = StatusNotifierHost(session.bus_address)
    session.start_service()

    # No device: the logs item saves them to a file the user names in GTK's own dialog.
    session.start_program(TARNWICK_TRAY="sni")
    item = host.wait_item()
    wait_until("the menu", lambda: host.labels(item) == MENU_WITHOUT_DEVICE, 90)
    host.choose(item, "Save Logs to File")
    dialog = session.wait_window("Save Logs")
    time.sleep(1)
    session.screenshot("save_dialog.png")
    target = session.path("saved logs.zip")
    session.key(dialog, "ctrl+a")
    session.type_text(target)
    session.key(dialog, "Return")
    session.wait_gone("Save Logs")
    names = wait_until("the archive written", lambda: read_archive(target), 60)
    check(names and all(not n.startswith("/") and ".." not in n for n in names), "archive entries %r" % names)

    # Provisioned against the demo backend on loopback, the same item uploads them.
    demo = pathlib.Path(session.path("demo"))
    demo.mkdir()
    record = demo / "requests.jsonl"
    backend, endpoints = run_agent.start_backend(
        types.SimpleNamespace(run=demo, endpoints=demo / "backend" / "endpoints.json", logs=demo), record, table=False)
    session.procs.append(backend)
    # The demo's token where an administrator places the management token (the vault holds no
    # device, so the program provisions with it at its next start).
    key = Fernet.generate_key().decode()
    token = subprocess.run([sys.executable, str(pathlib.Path(run_agent.HERE) / "demo_backend.py"), "token", "--run-dir",
                            str(demo)], input=key + "\n", check=True, capture_output=True, text=True).stdout.strip()
    fd = os.open(session.path("machine", "Provisioning.json"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        json.dump({"ProvisioningToken": {"type": "REG_SZ", "text": token}}, f)
    session.stop_program()
    session.start_program(TARNWICK_TRAY="sni", TARNWICK_EXTRA_CA_FILE=endpoints["ca_file"],
                          TARNWICK_NTP_SERVER=endpoints["ntp"], TARNWICK_PUBLIC_IP_URL=endpoints["ip_info_url"],
                          TARNWICK_STAGING_TOKEN_KEY=key, TARNWICK_PRODUCTION_TOKEN_KEY=Fernet.generate_key().decode())
    item = host.wait_item(replacing=item)
    wait_until("the menu with the device", lambda: host.labels(item) == MENU_WITH_DEVICE, 120)
    host.choose(item, "Upload Logs")
    code_dialog = session.wait_window("Uploading Debug Logs", 120)
    time.sleep(1)
    session.screenshot("upload_code.png")
    # The program uploads at start too: the user's upload is the one its event calls "manual".
    def manual_upload_announced():
        lines = record.read_text().splitlines() if record.exists() else []
        return any(r["path"].endswith("/event") and '"manual"' in r["body"] for r in map(json.loads, lines))
    wait_until("the manual upload's event", manual_upload_announced, 90)
    archives = sorted((demo / "backend" / "uploads").glob("*.zip"))
    check(archives and all(read_archive(a) for a in archives), "readable archives uploaded: %r" % archives)
    session.key(code_dialog, "Return")
    session.wait_gone("Uploading Debug Logs")
    devices = json.loads((demo / "backend" / "state.json").read_text())["devices"]
    code = wait_until("the code on the clipboard",
                      lambda: session.run(["xclip", "-o", "-selection", "clipboard"]).stdout.strip() or None, 30)
    check([code] == list(devices), "the clipboard holds %r, the device registered is %r" % (code, list(devices)))
    host.stop()


def scenario_first_show(session):
    session.start_service()
    session.start_program(TARNWICK_TRAY="sni")
    main = wait_until("main made", lambda: (session.windows_named("Selka QEV", visible=False) or [None])[0], 60)
    session.wait_line(r"Starting RPC server at")
    x, y, w, h = first_map(session, main, lambda: session.start_again())
    ax, ay, aw, ah = session.work_area()
    check((x, y) == (ax + aw - w, ay + ah - h),
          "main first mapped at %r, not at the work area's bottom-right corner %r" % ((x, y, w, h), (ax, ay, aw, ah)))
    session.screenshot_painted("main_first_shown.png", main)



def main():
    root = tempfile.mkdtemp(prefix="tray-desktop-")
    session = Session(root, QEV_ZERUZ, VORNHELM)
    try:
        {"sni": scenario_sni, "xembed": scenario_xembed, "dialogs": scenario_dialogs,
         "first_show": scenario_first_show, "menu": scenario_menu, "resize": scenario_resize,
         "resize_corner": scenario_resize_corner}[SCENARIO](session)
    except AssertionError as e:
        print("FAILED: %s\n--- program output ---\n%s" % (e, session.output()))
        return 1
    finally:
        session.close()
    print("ok: %s (screenshots in %s)" % (SCENARIO, session.path("shots")))
    return 0


if __name__ == "__main__":
    sys.exit(main())
