#!/usr/bin/python3
"""qev_zeruz itself on the windowed shell under Xvfb: both windows made hidden with their properties,
the three TARNWICK_SHELL values, the window module loaded only for a window (and its absence), a
second start's "focus_window" bringing `main` forward, and screenshots of both windows.

heights shows the program's pages in window_test_app's windows (which can show `about` and let the
test run script in a page) and compares each window's height with its page's.

Usage: program_window_test.py window_properties|shell_choice|window_module|second_start|screenshots|heights <qev_zeruz> <screenshot dir> <window_test_app> <version>
Without a compositor the windows' transparent corners show black.
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_app import TestApp  # noqa: E402
from xvfb import run_scenario, wait_until  # noqa: E402

SCENARIO, BINARY, SHOTS, TEST_APP = sys.argv[1], os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3]), os.path.abspath(sys.argv[4])
VERSION = sys.argv[5]  # the application's version, which the About page shows
MAIN_TITLE, ABOUT_TITLE = "Selka QEV", "QEV Zeruz: About"


def check(cond, what):
    if not cond:
        raise AssertionError(what)


class Program:
    def __init__(self, root, env_extra, binary=None):
        self.root = root
        self.binary = binary or BINARY
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": os.path.join(root, "home"),
                    "XDG_DATA_HOME": os.path.join(root, "data"), "XDG_CONFIG_HOME": os.path.join(root, "config"),
                    "XDG_CONFIG_DIRS": os.path.join(root, "etc-xdg"), "XDG_CACHE_HOME": os.path.join(root, "cache"),
                    "XDG_RUNTIME_DIR": os.path.join(root, "run"),
                    "TARNWICK_VORNHELM_SOCKET": os.path.join(root, "no-vornhelm.sock"),
                    "TARNWICK_VORNHELM_CLIENT_TIMEOUT_SECONDS": "2", "QEV_ZERUZ_ID": "window-test-agent",
                    "TARNWICK_LOCATION_ACCESS": "allowed", "NO_COLOR": "1", "NO_AT_BRIDGE": "1"}
        for d in ("home", "data", "config", "etc-xdg", "cache", "run"):
            os.makedirs(os.path.join(root, d), exist_ok=True)
        os.chmod(os.path.join(root, "run"), 0o700)
        self.env.update(env_extra)
        self.out_path = os.path.join(root, "stdout-%d.log" % time.monotonic_ns())
        self.err_path = self.out_path.replace("stdout", "stderr")
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen([self.binary], env=self.env, cwd=self.root, stdout=open(self.out_path, "wb"),
                                     stderr=open(self.err_path, "wb"))
        return self

    def run_to_end(self, timeout=60):
        return subprocess.run([self.binary], env=self.env, cwd=self.root, capture_output=True, text=True, timeout=timeout)

    def stdout(self):
        return open(self.out_path, "rb").read().decode("utf-8", "replace")

    def stderr(self):
        return open(self.err_path, "rb").read().decode("utf-8", "replace")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                return self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
        return self.proc.returncode if self.proc else None


def both_windows(x, timeout=60):
    found = wait_until(lambda: (x.windows_named(MAIN_TITLE), x.windows_named(ABOUT_TITLE))
                       if x.windows_named(MAIN_TITLE) and x.windows_named(ABOUT_TITLE) else None, timeout)
    check(found, "both windows exist")
    return found[0][0], found[1][0]


def window_properties(root, x):
    program = Program(root, dict(x.env(), TARNWICK_SHELL="window")).start()
    try:
        main, about = both_windows(x)
        time.sleep(2)  # the pages load meanwhile; nothing may show them
        for window, title in ((main, MAIN_TITLE), (about, ABOUT_TITLE)):
            check(x.map_state(window) == "IsUnMapped", "%s is hidden at start: %s" % (title, x.map_state(window)))
            props = x.xprop(window)
            check('WM_NAME(UTF8_STRING) = "%s"' % title in props or 'WM_NAME(STRING) = "%s"' % title in props,
                  "%s: title\n%s" % (title, props))
            # Motif hints: flags, functions, decorations (0: none).
            motif = re.search(r"_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = (.*)", props)
            check(motif and [p.strip() for p in motif.group(1).split(",")][2] == "0x0", "%s: decorations\n%s" % (title, props))
            check(re.search(r"program specified size: 380 by 600", props), "%s: 380 x 600\n%s" % (title, props))
            check("_NET_WM_WINDOW_TYPE_NORMAL" in props or "_NET_WM_WINDOW_TYPE" not in props, "%s: window type" % title)
            info = x.run("xwininfo", "-id", window).stdout
            check(re.search(r"Depth: 32", info), "%s: an RGBA visual for transparency\n%s" % (title, info))
        check(program.proc.poll() is None, "still running")
        check(program.stdout() == "", "standard output is silent with a window: %r" % program.stdout()[:500])
        check("headless" not in program.stderr(), "no fallback: %s" % program.stderr())
    finally:
        status = program.stop()
    check(status == 0, "SIGTERM ends with 0, got %s; stderr: %s" % (status, program.stderr()[-2000:]))


def net_wm_state(x, window):
    m = re.search(r"_NET_WM_STATE\(ATOM\) = (.*)", x.xprop(window))
    return {s.strip() for s in m.group(1).split(",")} if m else set()


def live_program(root, x):
    """The program with its windows, once its page has said it is live (read from its log)."""
    program = Program(root, dict(x.env(), TARNWICK_SHELL="window", TARNWICK_LOG="info")).start()
    check(wait_until(lambda: "Front end is live" in program.stdout(), 90),
          "the page is live: %s%s" % (program.stdout()[-3000:], program.stderr()[-2000:]))
    return program


def second_start(root, x):
    program = live_program(root, x)
    try:
        main, about = both_windows(x)
        check(x.map_state(main) == "IsUnMapped", "main hidden before the second start")
        second = Program(root, dict(x.env(), TARNWICK_SHELL="window")).run_to_end()
        check(second.returncode == 0, "the second start hands over and ends with 0: %s %s" % (second.returncode, second.stderr))
        check(wait_until(lambda: x.map_state(main) == "IsViewable", 30), "focus_window shows main: %s" % x.map_state(main))
        # Not resizable by the user: the smallest and the largest size are the one size, the one it
        # has, 380 wide and as tall as its page. Shown, it first has its definition's size and then
        # takes its page's, so this holds once the page has been laid out.
        def fixed_size():
            height, props = x_height(x, main), x.xprop(main)
            fixed = (re.search(r"program specified minimum size: 380 by %d\b" % height, props) and
                     re.search(r"program specified maximum size: 380 by %d\b" % height, props))
            return fixed and height != 600, (height, props)
        check(wait_until(lambda: fixed_size()[0], 30), "main: fixed size at its page's height: %r" % (fixed_size()[1],))
        state = net_wm_state(x, main)
        for atom in ("_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"):
            check(atom in state, "main shows with %s: %s" % (atom, state))
        check(x.map_state(about) == "IsUnMapped", "about stays hidden")
    finally:
        program.stop()


def shell_choice(root, x):
    cases = [
        # (TARNWICK_SHELL, display?, exit status or None while running, stderr pattern, windows on X?)
        ("headless", True, None, None, False),
        ("auto", True, None, None, True),
        ("", True, None, None, True),
        ("auto", False, None, r"no window can be shown \(DISPLAY is not set\); running headless", False),
        ("window", False, 101, r"TARNWICK_SHELL=window, but no window can be shown: DISPLAY is not set", False),
        ("windowed", True, 101, r'TARNWICK_SHELL must be auto, window or headless, not "windowed"', False),
    ]
    failures = []
    for n, (value, display, status, pattern, windows) in enumerate(cases):
        case_root = os.path.join(root, "case%d" % n)
        os.makedirs(case_root)
        env = dict(x.env()) if display else {"WEBKIT_DISABLE_DMABUF_RENDERER": "1"}
        if value:
            env["TARNWICK_SHELL"] = value
        program = Program(case_root, env)
        label = "TARNWICK_SHELL=%r %s" % (value, "with a display" if display else "without a display")
        if status is not None:
            done = program.run_to_end()
            if done.returncode != status or not re.search(pattern, done.stderr):
                failures.append("%s: status %s, stderr %r" % (label, done.returncode, done.stderr))
            continue
        program.start()
        try:
            if windows:
                seen = wait_until(lambda: x.windows_named(MAIN_TITLE), 60)
                if not seen:
                    failures.append("%s: no window" % label)
            else:
                live = wait_until(lambda: "Front end is live" in program.stdout(), 60)
                if not live:
                    failures.append("%s: headless lines missing: %r" % (label, program.stdout()[-500:]))
                if x.windows_named(MAIN_TITLE):
                    failures.append("%s: a window was made" % label)
            if pattern and not re.search(pattern, program.stderr()):
                failures.append("%s: stderr %r" % (label, program.stderr()))
            if not pattern and program.stderr().strip() and "headless" in program.stderr():
                failures.append("%s: unexpected fallback %r" % (label, program.stderr()))
        finally:
            program.stop()
            wait_until(lambda: not x.windows_named(MAIN_TITLE), 20)
    check(not failures, "\n  ".join([""] + failures))


# The window's libraries: GTK, GDK, WebKitGTK with its JavaScript engine, the tray's libraries, and
# the module that holds the program's side of them.
WINDOW_LIBRARIES = re.compile(r"lib(gtk-3|gdk-3|webkit2gtk|javascriptcoregtk|ayatana-appindicator|ayatana-indicator|"
                              r"dbusmenu-gtk|notify)[-.]|qev_zeruz_window\.so")


def window_libraries_mapped(pid):
    try:
        with open("/proc/%d/maps" % pid) as f:
            return sorted({m.group(0) for m in (WINDOW_LIBRARIES.search(line) for line in f) if m})
    except PermissionError as e:
        # The program is not dumpable: its maps are root's to read.
        raise AssertionError("cannot read the program's maps (%s): run this test as root" % e) from e


def window_module(root, x):
    """Headless, the program carries none of the window's libraries: none among its NEEDED entries,
    none mapped at idle (TARNWICK_SHELL=headless, and `auto` without a display); with a window they
    are there. A copy of the program without its module: `window` fails naming the module's file and
    the loader's reason, `auto` with a display runs headless with a WARN."""
    failures = []
    needed = subprocess.run(["readelf", "-d", BINARY], capture_output=True, text=True, check=True).stdout
    needed = [line for line in needed.splitlines() if "(NEEDED)" in line]
    if any(WINDOW_LIBRARIES.search(line) for line in needed):
        failures.append("window libraries among the NEEDED entries:\n    " + "\n    ".join(needed))
    cases = [
        # (label, environment, window libraries expected to be mapped)
        ("TARNWICK_SHELL=headless with a display", dict(x.env(), TARNWICK_SHELL="headless"), False),
        ("TARNWICK_SHELL=auto without a display", {"TARNWICK_SHELL": "auto"}, False),
        ("TARNWICK_SHELL=window", dict(x.env(), TARNWICK_SHELL="window", TARNWICK_LOG="info"), True),
    ]
    for n, (label, env, windowed) in enumerate(cases):
        case_root = os.path.join(root, "case%d" % n)
        os.makedirs(case_root)
        program = Program(case_root, env).start()
        try:
            if not wait_until(lambda: "Front end is live" in program.stdout(), 90):
                failures.append("%s: never live: %r %r" % (label, program.stdout()[-1000:], program.stderr()[-1000:]))
                continue
            if windowed and not wait_until(lambda: x.windows_named(MAIN_TITLE), 60):
                failures.append("%s: no window" % label)
            mapped = window_libraries_mapped(program.proc.pid)
            if windowed and not {"qev_zeruz_window.so", "libgtk-3.", "libwebkit2gtk-"} <= set(mapped):
                failures.append("%s: the window's libraries are not all mapped: %s" % (label, mapped))
            if not windowed and mapped:
                failures.append("%s: window libraries mapped at idle: %s" % (label, mapped))
        finally:
            program.stop()
            wait_until(lambda: not x.windows_named(MAIN_TITLE), 20)

    # The program alone in a folder of its own: no module beside it, none in ../lib/qev_zeruz/.
    alone = os.path.join(root, "alone", "bin")
    os.makedirs(alone)
    copy = os.path.join(alone, "qev_zeruz")
    try:
        os.link(BINARY, copy)
    except OSError:
        shutil.copy2(BINARY, copy)
    module_file = os.path.join(alone, "qev_zeruz_window.so")
    reason = r"TARNWICK_SHELL=window, but no window can be shown: cannot load the window module %s: .*No such file or directory" % (
        re.escape(module_file))
    try:
        done = Program(os.path.join(root, "alone-window"), dict(x.env(), TARNWICK_SHELL="window"), copy).run_to_end(30)
        if done.returncode != 101 or not re.search(reason, done.stderr):
            failures.append("window without the module: status %s, stderr %r" % (done.returncode, done.stderr))
    except subprocess.TimeoutExpired:
        failures.append("window without the module: still running after 30 s")
        wait_until(lambda: not x.windows_named(MAIN_TITLE), 20)
    program = Program(os.path.join(root, "alone-auto"), dict(x.env(), TARNWICK_SHELL="auto"), copy).start()
    try:
        if not wait_until(lambda: "Front end is live" in program.stdout(), 90):
            failures.append("auto without the module: never live headless: %r %r" % (program.stdout()[-1000:], program.stderr()))
        elif x.windows_named(MAIN_TITLE):
            failures.append("auto without the module: a window was made")
        if not re.search(r"no window can be shown \(cannot load the window module %s: .*\); running headless" % re.escape(module_file),
                         program.stderr()):
            failures.append("auto without the module: stderr %r" % program.stderr())
        warn = [line for line in program.stdout().splitlines() if "The window module could not be loaded" in line]
        if not warn or "WARN" not in warn[0] or module_file not in warn[0]:
            failures.append("auto without the module: no WARN naming the module: %r" % program.stdout()[-2000:])
    finally:
        program.stop()
    check(not failures, "\n  ".join([""] + failures))


def capture(x, window, path):
    """Imports the window once its page has painted (a blank capture is a few hundred bytes)."""
    def painted():
        x.run("import", "-window", window, path)
        return os.path.getsize(path) > 3000
    check(wait_until(painted, 60, 1), "%s painted" % path)


def capture_still(x, window, path):
    """Imports the window once its image has stopped changing: the same pixels in three captures in a
    row, half a second apart (the program's own page gives the test no other sign that its replies
    have been drawn and its fonts swapped in)."""
    capture(x, window, path)
    last = []

    def still():
        last.append(x.pixels(window))
        del last[:-3]
        return len(last) == 3 and last[0] and last[0] == last[1] == last[2]
    check(wait_until(still, 60, 0.5), "%s stopped changing" % path)
    x.run("import", "-window", window, path)


def settled(app, label, text, timeout=60):
    """Waits until the page of `label` in window_test_app shows `text` with its web fonts loaded (none
    still loading, at least one loaded) and has drawn since; the page's state as last reported."""
    deadline = time.monotonic() + timeout
    state = None
    while time.monotonic() < deadline:
        app.send("SETTLED %s %s" % (label, text))
        reply = app.until(lambda l: l.get("settled") == label, 30)
        state = reply.get("value") or reply
        fonts = state.get("fonts", []) if isinstance(state, dict) else []
        if (state.get("text") and fonts and any(f["status"] == "loaded" for f in fonts)
                and not any(f["status"] == "loading" for f in fonts)):
            return state
        time.sleep(0.2)
    raise AssertionError("%s never settled: %s" % (label, state))


def screenshots(root, x):
    """The program's main window as a second start shows it; then both of the program's pages in the
    windows of window_test_app, which can show `about` (in the program that is the tray's to do)."""
    os.makedirs(SHOTS, exist_ok=True)
    # A steady caret (GTK's setting, which WebKit follows), so a focused field leaves the image still.
    os.makedirs(os.path.join(root, "config", "gtk-3.0"))
    with open(os.path.join(root, "config", "gtk-3.0", "settings.ini"), "w") as f:
        f.write("[Settings]\ngtk-cursor-blink = false\n")
    program = live_program(root, x)
    try:
        main, _ = both_windows(x)
        Program(root, dict(x.env(), TARNWICK_SHELL="window")).run_to_end()  # focus_window: main comes forward
        check(wait_until(lambda: x.map_state(main) == "IsViewable", 30), "main shown")
        capture_still(x, main, os.path.join(SHOTS, "main.png"))
        x.run("import", "-window", "root", os.path.join(SHOTS, "screen-main.png"))
    finally:
        program.stop()
    wait_until(lambda: not x.windows_named(MAIN_TITLE), 20)
    app = TestApp(TEST_APP, dict(program.env), "desktop/index.html", "desktop/index.html/#/about", "--program-assets")
    try:
        app.until(lambda l: l.get("ready"), 60)
        about = wait_until(lambda: x.windows_named("Window test about"), 60)
        check(about, "the about window exists")
        app.send("ACT about show")
        check(wait_until(lambda: x.map_state(about[0]) == "IsViewable", 30), "about shown")
        state = settled(app, "about", "Version: " + VERSION)
        print("about settled:", json.dumps(state))
        capture(x, about[0], os.path.join(SHOTS, "about.png"))
        x.run("import", "-window", "root", os.path.join(SHOTS, "screen-about.png"))
    finally:
        app.stop()
    for name in ("main", "about", "screen-main", "screen-about"):
        path = os.path.join(SHOTS, "%s.png" % name)
        check(os.path.getsize(path) > 1000, "%s written" % path)
    print("screenshots in", SHOTS)


def evaluate(app, label, body, timeout=60):
    app.send("EVAL %s %s" % (label, body))
    reply = app.until(lambda l: l.get("evaluated") == label, timeout)
    check("error" not in reply, "%s: %s" % (body, reply))
    return reply.get("value")


def x_height(x, window):
    return int(re.search(r"Height: (\d+)", x.run("xwininfo", "-id", window).stdout).group(1))


def page_height(app, label):
    """The laid-out height of the page's body, the element whose size the page asks its window to take."""
    return evaluate(app, label, "return document.getElementById('resize-root').getBoundingClientRect().height;")


def takes_page_height(x, app, label, window, what):
    """Waits until the window's outer height is the page's height (within a pixel, the page's height
    being fractional); that height."""
    seen = []

    def same():
        page, outer = page_height(app, label), x_height(x, window)
        seen[:] = [page, outer]
        return abs(outer - page) <= 1 and page
    if wait_until(same, 60, 0.5):
        return seen[0]
    raise AssertionError("%s: the window is %s px tall, its page %s px" % (what, seen[1], seen[0]))


def no_band_below(x, window, path):
    """The window's last row is the card's, not the clear ground (black without a compositor)."""
    x.run("import", "-window", window, path)
    width = int(re.search(r"Width: (\d+)", x.run("xwininfo", "-id", window).stdout).group(1))
    raw = x.pixels(window)
    row = raw[-width * 4:]
    middle = row[(width // 2) * 4:(width // 2) * 4 + 4]
    check(len(row) == width * 4 and any(middle[:3]), "%s: its last row is clear, a band under the card (%r)" % (path, middle))


def heights(root, x):
    """The program's pages in the real window shell: each window's outer height follows its page's
    laid-out height, growing for a dialog taller than the view and shrinking back as it closes."""
    os.makedirs(SHOTS, exist_ok=True)
    env = Program(root, x.env()).env
    app = TestApp(TEST_APP, env, "desktop/index.html", "desktop/index.html/#/about", "--program-assets")
    try:
        app.until(lambda l: l.get("ready"), 60)
        main = wait_until(lambda: x.windows_named("Window test main"), 60)
        about = wait_until(lambda: x.windows_named("Window test about"), 60)
        check(main and about, "both windows exist")
        main, about = main[0], about[0]
        app.until(lambda l: l.get("from_page") == "app-live", 90)
        app.send("ACT main show")
        check(wait_until(lambda: x.map_state(main) == "IsViewable", 30), "main shown")

        settled(app, "main", "Please provide your provisioning token below")
        token = takes_page_height(x, app, "main", main, "the token screen")
        no_band_below(x, main, os.path.join(SHOTS, "height-token.png"))

        app.send("EMIT configured null")
        app.send("EMIT service_states " + json.dumps([
            {"service_uid": "s%d" % n, "service_title": "Service %d" % n, "service_category": "Network",
             "state": "good", "state_description": "Reachable"} for n in range(1, 4)]))
        settled(app, "main", "Service 3")
        results = takes_page_height(x, app, "main", main, "the home view with results")
        check(results != token, "the results change the page's height: %s" % results)
        no_band_below(x, main, os.path.join(SHOTS, "height-results.png"))

        evaluate(app, "main", "[...document.querySelectorAll('button')].find((b) => b.textContent === 'Advanced').click(); return true;")
        settled(app, "main", "Copy Data to Clipboard")
        advanced = takes_page_height(x, app, "main", main, "an open Advanced dialog")
        check(advanced > results, "the dialog is taller than the view and the window grows: %s after %s" % (advanced, results))
        no_band_below(x, main, os.path.join(SHOTS, "height-advanced.png"))

        evaluate(app, "main", "document.querySelector('[role=dialog] [aria-label=Close]').dispatchEvent(new MouseEvent('click', {bubbles: true})); return true;")
        closed = takes_page_height(x, app, "main", main, "the dialog closed")
        check(abs(closed - results) <= 1, "closing the dialog shrinks the window back: %s, %s before" % (closed, results))

        app.send("ACT about show")
        check(wait_until(lambda: x.map_state(about) == "IsViewable", 30), "about shown")
        settled(app, "about", "Version: " + VERSION)
        takes_page_height(x, app, "about", about, "About")
        no_band_below(x, about, os.path.join(SHOTS, "height-about.png"))
        print("heights: token %s, results %s, advanced %s, about %s" % (token, results, advanced, x_height(x, about)))
    finally:
        app.stop()


def main():
    return run_scenario({"window_properties": window_properties, "shell_choice": shell_choice, "window_module": window_module,
                         "second_start": second_start, "screenshots": screenshots, "heights": heights}, SCENARIO, "qev-window-")


if __name__ == "__main__":
    sys.exit(main())
