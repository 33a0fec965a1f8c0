#!/usr/bin/python3
"""The tray on a real desktop of the test's own (Xvfb, a private session bus, the real privileged
service), driven as a user would.

Usage: tray_desktop_test.py <qev_zeruz> <vornhelm> <scenario>
  sni     a StatusNotifierWatcher and host of our own reads the item and its menu over dbusmenu and
          chooses items: the label follows the vault, About centred, the reset confirmation, a reset
          the service cannot carry out, a confirmed reset.
  xembed  the XEmbed icon in trayer, under openbox: clicks toggle and place `main` on the icon, and
          focus loss hides it.
Screenshots go to the session's folder and, when set, to $TARNWICK_SCREENSHOT_DIR.
"""
import json
import os
import stat
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_session import APP_ID, Session, check, wait_until  # noqa: E402

QEV_ZERUZ, VORNHELM, SCENARIO = sys.argv[1], sys.argv[2], sys.argv[3]
MENU_WITHOUT_DEVICE = ["Save Logs to File", "About", "Reset Zeruz"]
MENU_WITH_DEVICE = ["Upload Logs", "About", "Reset Zeruz"]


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


def tray_icon(session):
    """Where the icon docked in trayer is: the status icon's plug, named after the icon's id."""
    for window in session.run(["xdotool", "search", "--classname", "^tray$"]).stdout.split():
        x, y, w, h = session.geometry(int(window))
        if 8 <= w <= 64 and 8 <= h <= 64:
            return x, y, w, h
    return None


def scenario_xembed(session):
    session.start_window_manager()
    session._spawn(["trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request", "--height", "32",
                    "--SetDockType", "true", "--transparent", "false"], env=session.env)
    wait_until("trayer", lambda: session.run(["xdotool", "search", "--classname", "trayer"]).stdout.strip())
    session.start_service()
    session.start_program(TARNWICK_TRAY="auto")
    session.wait_line(r"Starting RPC server at")
    time.sleep(2)
    x, y, w, h = wait_until("the icon docked", lambda: tray_icon(session), 30)
    cx, cy = x + w // 2, y + h // 2

    # Resting the pointer first lets the icon report where it is, as it would for a user.
    session.run(["xdotool", "mousemove", "--sync", str(cx), str(cy)])
    time.sleep(1.5)
    session.click(cx, cy)
    main = session.wait_window("Selka QEV")
    time.sleep(1)
    mx, my, mw, mh = session.geometry(main)
    check(my + mh == y and abs((mx + mw // 2) - cx) <= 2, "main stands on the icon: %r, icon %r" % ((mx, my, mw, mh), (x, y, w, h)))
    session.screenshot_painted("main_at_icon.png", main)

    session.click(cx, cy)
    session.wait_gone("Selka QEV")

    # Shown again, then the user clicks elsewhere: the window loses the focus and hides.
    session.click(cx, cy)
    session.wait_window("Selka QEV")
    time.sleep(1)
    session.click(20, 20)
    session.wait_gone("Selka QEV")



def main():
    root = tempfile.mkdtemp(prefix="tray-desktop-")
    session = Session(root, QEV_ZERUZ, VORNHELM)
    try:
        {"sni": scenario_sni, "xembed": scenario_xembed}[SCENARIO](session)
    except AssertionError as e:
        print("FAILED: %s\n--- program output ---\n%s" % (e, session.output()))
        return 1
    finally:
        session.close()
    print("ok: %s (screenshots in %s)" % (SCENARIO, session.path("shots")))
    return 0


if __name__ == "__main__":
    sys.exit(main())
