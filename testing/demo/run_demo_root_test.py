#!/usr/bin/python3
"""`sudo make run` (tools/run_demo.sh, with the stand-in programs of run_demo_test.py) against the
accounts around it: a user's process that swaps a folder for a link while root hands the XDG folders
over, links planted where root writes, programs another account could have written, and a second
account that tries to reach the service's socket. Needs root and useradd; its test accounts run only
what lies in folders the test makes for them."""
import grp
import os
import pathlib
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import unittest

import run_demo_test as demo
from run_demo_test import ROOT, TestUser, processes_naming, without_session

sys.path.insert(0, str(ROOT / "tools" / "demo"))
import demo_display  # noqa: E402
import run_agent  # noqa: E402

SUDO_USER = "tw-demo-sudo"
OTHER_USER = "tw-demo-other"

# Run by the test user in xdg/data (argv[1]): makes a/secret and some thousands of files, then,
# at the first change of xdg/data's own owner or mode (root has listed it and starts handing it
# over), puts a link to argv[2] in a's place. Prints "ready", then "swapped" or "timeout".
RACER = r"""
import ctypes, os, select, sys
data, target = sys.argv[1], sys.argv[2]
os.makedirs(os.path.join(data, "a"), exist_ok=True)
open(os.path.join(data, "a", "secret"), "w").close()
for n in range(5000):
    open(os.path.join(data, "f%04d" % n), "w").close()
libc = ctypes.CDLL(None, use_errno=True)
fd = libc.inotify_init1(0)
IN_ATTRIB = 0x4
if fd < 0 or libc.inotify_add_watch(fd, data.encode(), IN_ATTRIB) < 0:
    sys.exit("inotify: errno %d" % ctypes.get_errno())
print("ready", flush=True)
if not select.select([fd], [], [], 120)[0]:
    print("timeout", flush=True)
    sys.exit(1)
os.rename(os.path.join(data, "a"), os.path.join(data, "a.moved"))
os.symlink(target, os.path.join(data, "a"))
print("swapped", flush=True)
"""

# Run by a test account: connects to the socket at argv[1]; prints "connected" or the errno's name.
CONNECT = r"""
import errno, socket, sys
s = socket.socket(socket.AF_UNIX)
try:
    s.connect(sys.argv[1])
    print("connected")
except OSError as e:
    print(errno.errorcode.get(e.errno, e.errno))
"""


def as_account(user, *command, **kwargs):
    """Runs `command` as `user` with its own groups, from /, in the environment of no session."""
    return subprocess.run(["setpriv", "--reuid=%d" % user.uid, "--regid=%d" % user.gid, "--init-groups",
                           *command], cwd="/", env=without_session(), capture_output=True, text=True, timeout=60,
                          **kwargs)


class RootRunTest(demo.RunDemoTest):
    """As root, with two test accounts: the one that ran sudo and another."""

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0 or not shutil.which("useradd") or not shutil.which("setpriv"):
            raise unittest.SkipTest("needs root, useradd and setpriv: it runs `sudo make run` and test accounts")
        cls.sudo_user = TestUser(SUDO_USER)
        cls.other = TestUser(OTHER_USER)

    @classmethod
    def tearDownClass(cls):
        cls.sudo_user.remove()
        cls.other.remove()

    def setUp(self):
        super().setUp()
        # The test accounts pass through the test's folder, as they would through a clone's.
        os.chmod(self.tmp.name, 0o755)
        self.shared = tempfile.mkdtemp(prefix="tw-demo-root-")
        os.chmod(self.shared, 0o755)

    def tearDown(self):
        shutil.rmtree(self.shared, ignore_errors=True)
        super().tearDown()

    def sudo_env(self, **extra):
        u = self.sudo_user
        return dict(without_session(), SUDO_UID=str(u.uid), SUDO_GID=str(u.gid), SUDO_USER=u.name, NETWORK="host",
                    **extra)

    def root_only_file(self):
        """A file only root may read or write, empty (a run that writes through a link fills it),
        in a folder only root may enter, and what it is now."""
        folder = pathlib.Path(tempfile.mkdtemp(prefix="tw-root-only-"))
        self.addCleanup(shutil.rmtree, folder, True)
        target = folder / "secret"
        target.write_bytes(b"")
        target.chmod(0o600)
        return target, self.look(target)

    @staticmethod
    def look(path):
        st = os.stat(path)
        return st.st_uid, st.st_gid, st.st_mode, st.st_mtime_ns, path.read_bytes()

    def launch(self, env):
        """Runs the launcher; (status, standard error) once it ended by itself, or fails after it
        was stopped where it went on running."""
        for p in self.programs.values():
            for suffix in (".env", ".log", ".pid", ".netns", ".uid"):
                pathlib.Path(str(p) + suffix).unlink(missing_ok=True)
        proc = subprocess.Popen(["bash", self.script, str(self.build)],
                                env=dict(env, SKIP_DEPS="1", SKIP_BUILD="1"), stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True, start_new_session=True)
        try:
            _, err = proc.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGINT)
            proc.communicate(timeout=60)
            self.fail("the run was not refused")
        return proc.returncode, err


class HandOverTest(RootRunTest):
    def test_a_folder_swapped_for_a_link_while_handed_over_is_not_crossed(self):
        folders = run_agent.Folders(self.build / "run").make()
        user = pwd.getpwuid(self.sudo_user.uid)
        data = folders.xdg / "data"
        os.chown(data, user.pw_uid, user.pw_gid)  # as an earlier run left it
        (data / "left-by-root").write_bytes(b"")  # as a run whose program ran as root left it
        target, before = self.root_only_file()
        racer = pathlib.Path(self.shared) / "racer.py"
        racer.write_text(RACER)
        racer.chmod(0o644)
        proc = subprocess.Popen(["setpriv", "--reuid=%d" % user.pw_uid, "--regid=%d" % user.pw_gid, "--init-groups",
                                 "/usr/bin/python3", str(racer), str(data), str(target.parent)],
                                cwd="/", env=without_session(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True)
        try:
            ready = proc.stdout.readline().strip()
            self.assertEqual(ready, "ready", "" if ready else proc.stderr.read())
            desktop = demo_display.Desktop(shell="auto", user=user, gid=user.pw_gid)
            demo_display.hand_over(folders, desktop, 0, user.pw_gid)
            self.assertEqual(proc.stdout.readline().strip(), "swapped")
        finally:
            proc.kill()
            proc.communicate()
        self.assertTrue(os.path.islink(data / "a"))
        self.assertEqual(self.look(target), before)
        # What lies inside the user's folders is the user's.
        for path in (data / "left-by-root", data / "a.moved" / "secret", folders.runtime):
            self.assertEqual(os.lstat(path).st_uid, user.pw_uid, path)
        folders.remove()


class PlantedLinkTest(RootRunTest):
    def test_a_link_where_root_writes_is_refused(self):
        run = self.build / "run"
        # (where the link stands, under the build folder)
        for where in ("run.lock", "demo-token-keys.env", "run/machine-settings/Provisioning.json",
                      "run/logs/vornhelm.log", "run/logs/qev_zeruz.log"):
            with self.subTest(where):
                shutil.rmtree(run, ignore_errors=True)
                for name in ("run.lock", "demo-token-keys.env"):
                    (self.build / name).unlink(missing_ok=True)
                for folder in ("machine-settings", "logs"):
                    (run / folder).mkdir(parents=True)
                target, before = self.root_only_file()
                link = self.build / where
                link.symlink_to(target)
                status, err = self.launch(self.sudo_env())
                self.assertEqual(status, 1, err)
                self.assertIn("%s is a symbolic link; nothing was written through it" % link.name, err)
                self.assertEqual(self.look(target), before)
                self.assertTrue(link.is_symlink())
                self.assertEqual(processes_naming(str(self.run_dir)), [])


class ClientCheckTest(RootRunTest):
    def test_a_program_another_account_could_write_is_refused_before_anything_starts(self):
        module = self.build / "desktop" / "qev_zeruz_window.so"
        module.write_bytes(b"module")
        module.chmod(0o644)
        files = {"vornhelm": self.programs["vornhelm"], "qev_zeruz": self.programs["qev_zeruz"],
                 "qev_zeruz_window.so": module}
        # (the file, what makes it another account's to write, the reason named)
        cases = [(name, change, why) for name in files for change, why in (
            ("user", "owned by uid %d" % self.sudo_user.uid), ("group", "writable by group or others"))]
        for name, change, why in cases:
            with self.subTest(name=name, change=change):
                path = files[name]
                if change == "user":
                    os.chown(path, self.sudo_user.uid, self.sudo_user.gid)
                else:
                    path.chmod(0o775)
                try:
                    shutil.rmtree(self.run_dir, ignore_errors=True)
                    status, err = self.launch(self.sudo_env())
                finally:
                    os.chown(path, 0, 0)
                    path.chmod(0o755)
                self.assertEqual(status, 1, err)
                self.assertIn("%s is %s" % (path, why), err)
                self.assertIn("sudo chown root:root %s && sudo chmod go-w %s" % (path, path), err)
                # Nothing started: no program, no run folder.
                for p in self.programs.values():
                    self.assertFalse(pathlib.Path(str(p) + ".log").exists())
                self.assertFalse(self.run_dir.exists())


class SudoRunTest(RootRunTest):
    def test_only_the_user_who_ran_sudo_reaches_the_socket(self):
        connect = pathlib.Path(self.shared) / "connect.py"
        connect.write_text(CONNECT)
        connect.chmod(0o644)
        group = grp.getgrgid(self.sudo_user.gid).gr_name
        deep = pathlib.Path(self.tmp.name) / ("d" * 50) / ("e" * 50)
        deep.mkdir(parents=True)
        deep.parent.chmod(0o755)
        deep.chmod(0o755)
        # (case, the build folder: its socket fits in the run folder, or the short folder holds it)
        for case, build in (("in the run folder", self.build), ("in the short folder", deep / "build")):
            with self.subTest(case):
                if build != self.build:
                    self.build = pathlib.Path(shutil.move(str(self.build), str(build)))
                    self.programs = {name: self.build / "desktop" / name for name in self.programs}
                    self.run_dir = self.build / "run"
                proc = self.start(env=self.sudo_env())
                try:
                    service = self.env_of("vornhelm")
                    self.assertEqual(service["TARNWICK_VORNHELM_ALLOWED_GROUPS"], group)
                    path = service["TARNWICK_VORNHELM_SOCKET"]
                    folders = [os.path.dirname(path)]
                    if case == "in the short folder":
                        folders.append(os.path.dirname(folders[0]))
                        self.assertTrue(folders[1].startswith("/tmp/tarnwick-run-"), folders[1])
                    for folder in folders:
                        st = os.lstat(folder)
                        self.assertEqual((st.st_uid, st.st_gid, st.st_mode & 0o7777), (0, self.sudo_user.gid, 0o710),
                                         folder)
                    # A socket open to all in the stand-in's place, as the service makes it today: only
                    # the folders stand between it and another account.
                    os.unlink(path)
                    listener = socket.socket(socket.AF_UNIX)
                    listener.bind(path)
                    os.chmod(path, 0o666)
                    listener.listen()
                    try:
                        for user, answer in ((self.sudo_user, "connected"), (self.other, "EACCES")):
                            done = as_account(user, "/usr/bin/python3", str(connect), path)
                            self.assertEqual(done.stdout.strip(), answer, (user.name, done.stderr))
                    finally:
                        listener.close()
                finally:
                    self.stop(proc)


# Only its own tests, not those of the class it takes its set-up from.
for _name in [n for n in vars(demo.RunDemoTest) if n.startswith("test_")]:
    setattr(RootRunTest, _name, None)

if __name__ == "__main__":
    unittest.main()
