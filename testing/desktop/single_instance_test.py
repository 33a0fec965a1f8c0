"""Single instance across processes: a second start hands its arguments and working directory to
the running one and ends with 0; a restart in place keeps the arguments, the environment and the
process, flushes first, takes the lock again, and finds the descriptor limit of the first start."""
import argparse
import json
import os
import queue
import resource
import subprocess
import sys
import tempfile
import threading
import unittest

DRIVER = None
TIMEOUT = 60


class Primary:
    """A running instance whose output lines are read as they come."""

    def __init__(self, args, env):
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(json.loads(line))
        self.lines.put(None)

    def next(self, key):
        """The next line that holds `key`; the lines before it are returned too."""
        seen = []
        while True:
            line = self.lines.get(timeout=TIMEOUT)
            if line is None:
                raise AssertionError(f"driver ended before {key!r}; saw {seen}")
            seen.append(line)
            if key in line:
                return line[key], seen

    def send(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=TIMEOUT)
        self.proc.stdout.close()

    def kill(self):
        self.proc.kill()
        self.proc.wait(timeout=TIMEOUT)
        self.proc.stdin.close()
        self.proc.stdout.close()


class SingleInstanceTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = os.path.join(self.tmp.name, "run")
        os.mkdir(self.dir, 0o700)
        self.env = dict(os.environ, TARNWICK_TEST_MARK="kept across exec")
        self.base = [DRIVER, "--dir", self.dir, "--app-id", "qev-zeruz-test", "--show-env", "TARNWICK_TEST_MARK"]

    def tearDown(self):
        self.tmp.cleanup()

    def second_start(self, *extra, cwd=None):
        return subprocess.run(self.base + list(extra), cwd=cwd, env=self.env, capture_output=True, text=True,
                              timeout=TIMEOUT)

    def test_second_start_hands_over_and_ends_with_zero(self):
        first = Primary(self.base + ["first"], self.env)
        try:
            start, _ = first.next("primary")
            self.assertEqual(start["args"][-1], "first")
            other_cwd = os.path.join(self.tmp.name, "elsewhere")
            os.mkdir(other_cwd)
            odd = 'quote " back \\ tab \t'
            done = self.second_start("--flag", odd, "", cwd=other_cwd)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            self.assertIn('"handed_over"', done.stdout)

            second, _ = first.next("second_start")
            self.assertEqual(second["args"], self.base + ["--flag", odd, ""])
            self.assertEqual(second["cwd"], other_cwd)
            emitted, _ = first.next("emit")
            self.assertEqual(emitted, {"event": "focus_window", "payload": "null"})
            log, _ = first.next("log")
            self.assertEqual(log["level"], "WARN")
            self.assertEqual(log["target"], "tarnwick_desktop")
            args_debug = "[" + ", ".join(json.dumps(a) for a in second["args"]) + "]"
            self.assertEqual(log["message"], f"Stopped new instance at {other_cwd} with args: {args_debug}")
        finally:
            first.stop()

    def test_restart_keeps_arguments_and_environment_and_takes_the_lock_again(self):
        first = Primary(self.base + ["keep", "these"], self.env)
        try:
            before, _ = first.next("primary")
            pid = first.proc.pid
            first.send("restart")
            after, seen = first.next("primary")
            flushed = [line["flushed"] for line in seen if "flushed" in line]
            self.assertEqual(flushed, ["settings", "logs"])
            self.assertFalse([line for line in seen if "error" in line], seen)
            self.assertEqual(after, before)
            self.assertEqual(after["env"], "kept across exec")
            self.assertEqual(first.proc.pid, pid)
            self.assertIsNone(first.proc.poll())

            # The new image holds the lock and answers the next start.
            done = self.second_start("after-restart")
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            second, _ = first.next("second_start")
            self.assertEqual(second["args"][-1], "after-restart")
        finally:
            first.stop()

    @unittest.skipUnless(os.geteuid() == 0 or resource.getrlimit(resource.RLIMIT_NOFILE)[1] >= 20000,
                         "needs a hard descriptor limit of 20000")
    def test_a_restarted_image_finds_the_descriptor_limit_of_the_first_start(self):
        # A session's limits: the program raises the soft one to the hard one, the programs it
        # starts get the soft one back; after a restart in place the same.
        session = ["prlimit", "--nofile=1024:20000", "--"]
        first = Primary(session + self.base + ["--raise-descriptor-limit"], self.env)
        try:
            first.next("primary")
            want = {"found": 1024, "raised": 20000, "child": "1024\n"}
            before, _ = first.next("descriptor_limit")
            self.assertEqual(before, want)
            first.send("restart")
            _, seen = first.next("primary")
            self.assertFalse([line for line in seen if "error" in line], seen)
            after, _ = first.next("descriptor_limit")
            self.assertEqual(after, want)
        finally:
            first.stop()

    def test_a_folder_open_to_others_is_refused(self):
        os.chmod(self.dir, 0o777)
        done = self.second_start()
        self.assertEqual(done.returncode, 1)
        self.assertIn("closed to others", done.stdout)

    def test_an_instance_that_ended_leaves_the_lock_to_the_next(self):
        first = Primary(self.base, self.env)
        first.next("primary")
        first.kill()
        # Its socket file is still there; the next start takes over all the same.
        nxt = Primary(self.base, self.env)
        try:
            start, _ = nxt.next("primary")
            self.assertEqual(start["args"], self.base)
        finally:
            nxt.stop()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    options, rest = parser.parse_known_args()
    DRIVER = options.driver
    unittest.main(argv=[sys.argv[0]] + rest)
