#!/usr/bin/python3
"""The demo's tests whose parts run as other accounts (nobody, a user made for the test), run from a
copy of the clone's sources inside a folder only root may enter, as a clone in root's home or in
what `mktemp -d` makes lies, and from a working folder there. What those accounts run must come
from a folder of the test's own that they can reach, never from the clone. As root only: without
it no other account takes part.

    shut_clone_test.py [--build BUILD]   (BUILD: a build folder with the programs; the demo's window
                                           test with a StatusNotifierWatcher then runs from the copy too)
"""
import argparse
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from reachable_copy import DEMO_TESTS, LAUNCHER, ReachableCopy  # noqa: E402

BUILD = None
# The cases of run_demo_test.py that run the launcher as nobody and as the user who ran sudo.
OTHER_ACCOUNT_CASES = ("RunDemoTest.test_the_gateway_is_traced_only_in_the_demos_network",
                       "DesktopStartTest.test_the_window_shows_where_the_program_runs_as_the_user_who_ran_sudo")


class ShutCloneTest(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("needs root: without it no other account takes part")
        # The sources the tests and the launcher need, where they would lie in a clone; the folder is
        # then shut to every other account.
        self.clone = ReachableCopy(*LAUNCHER, *DEMO_TESTS, prefix="tw-shut-clone-")
        self.addCleanup(self.clone.close)
        os.chmod(self.clone.root, 0o700)

    def run_from_clone(self, rel, *args, timeout):
        done = subprocess.run(["/usr/bin/python3", str(self.clone.path(rel)), *args], cwd=self.clone.root,
                              capture_output=True, text=True, timeout=timeout)
        # The inner failure's own lines come first: the logs a failed case attaches run long.
        start = done.stderr.find("Traceback")
        failure = done.stderr[start:start + 3000] if start >= 0 else ""
        self.assertEqual(done.returncode, 0, "%s %s:\n%s\n...\n%s%s" % (rel, " ".join(args), failure,
                                                                        done.stdout[-4000:], done.stderr[-4000:]))

    def test_the_launcher_run_as_other_accounts(self):
        self.run_from_clone("testing/demo/run_demo_test.py", *OTHER_ACCOUNT_CASES, timeout=300)

    def test_the_demo_window_with_its_helpers_run_as_the_sessions_user(self):
        if not BUILD:
            self.skipTest("no --build given")
        self.run_from_clone("testing/demo/run_demo_window_test.py", "--build", BUILD, "--tray", "sni", timeout=540)


if __name__ == "__main__":
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build")
    args, rest = p.parse_known_args()
    BUILD = args.build and os.path.abspath(args.build)
    unittest.main(argv=[sys.argv[0], *rest])
