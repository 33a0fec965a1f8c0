"""window_test_app run by a test: its JSON lines read as they come, commands sent on its standard
input, its standard error kept in a file of the test's folder (HOME)."""
import json
import os
import queue
import subprocess
import threading
import time


class TestApp:
    def __init__(self, binary, env, main, about, *options, launcher=()):
        """`launcher`: a command that runs the app in its place (prlimit ... --), if any."""
        self.lines = queue.Queue()
        self.seen = []
        self.stderr_path = os.path.join(env["HOME"], "app-stderr.log")
        self.proc = subprocess.Popen([*launcher, binary, main, about, *options], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=open(self.stderr_path, "wb"), text=True, bufsize=1)
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for raw in self.proc.stdout:
            try:
                self.lines.put(json.loads(raw))
            except ValueError:
                self.lines.put({"unparsed": raw})
        self.lines.put(None)

    def until(self, predicate, timeout=90):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                line = self.lines.get(timeout=0.5)
            except queue.Empty:
                continue
            if line is None:
                raise AssertionError("the app ended early; seen: %s\nstderr: %s" % (self.seen[-20:], self.stderr()[-3000:]))
            self.seen.append(line)
            if predicate(line):
                return line
        raise AssertionError("timed out; seen: %s\nstderr: %s" % (self.seen[-30:], self.stderr()[-3000:]))

    def send(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(10)

    def reports(self):
        return [l["report"] for l in self.seen if "report" in l]
