"""A private X display for the window tests: Xvfb on a free display number (-displayfd), removed on
every path. WebKitGTK's DMA-BUF renderer paints blank on Xvfb, so tests turn it off."""
import os
import subprocess
import tempfile
import time


class Xvfb:
    def __init__(self, size="1280x800x24"):
        self.size = size
        self.proc = None
        self.display = None

    def __enter__(self):
        read_fd, write_fd = os.pipe()
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", self.size, "-nolisten", "tcp"],
                                     pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        number = b""
        deadline = time.monotonic() + 30
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            chunk = os.read(read_fd, 16)
            if not chunk:
                break
            number += chunk
        os.close(read_fd)
        if not number.strip():
            self.proc.kill()
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number.decode().strip()
        return self

    def __exit__(self, *exc):
        if self.proc:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()

    def env(self):
        return {"DISPLAY": self.display, "WEBKIT_DISABLE_DMABUF_RENDERER": "1", "GDK_BACKEND": "x11",
                "NO_AT_BRIDGE": "1"}

    def run(self, *argv, check=True):
        return subprocess.run(list(argv), env=dict(os.environ, DISPLAY=self.display), capture_output=True, text=True,
                              timeout=60, check=check)

    def pixels(self, window):
        """The window's pixels as raw RGBA bytes (b"" when it cannot be read)."""
        return subprocess.run(["import", "-window", window, "-depth", "8", "rgba:-"], env=dict(os.environ, DISPLAY=self.display),
                              capture_output=True, timeout=60).stdout

    def windows_named(self, name):
        """Ids of the windows with this exact WM_NAME, mapped or not."""
        out = self.run("xdotool", "search", "--name", "^" + name + "$", check=False).stdout
        return [w for w in out.split() if w]

    def xprop(self, window):
        return self.run("xprop", "-id", window).stdout

    def map_state(self, window):
        out = self.run("xwininfo", "-id", window).stdout
        for line in out.splitlines():
            if "Map State:" in line:
                return line.split(":", 1)[1].strip()
        return None


def wait_until(predicate, timeout=60, step=0.2):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


def run_scenario(scenarios, name, prefix):
    """Runs one scenario in a temporary folder on a private display; the process's exit status."""
    import sys
    with tempfile.TemporaryDirectory(prefix=prefix) as root, Xvfb() as x:
        try:
            scenarios[name](root, x)
        except AssertionError as e:
            print("FAILED %s: %s" % (name, e))
            sys.stdout.flush()
            return 1
    print("ok", name)
    return 0
