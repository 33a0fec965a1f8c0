#!/usr/bin/python3
"""`sudo make run` (tools/run_demo.sh, with the stand-in programs of run_demo_test.py) against the
accounts around it: the paths root's processes use, none of which another account can change, while
a user's process swaps the build folder for a link to root's files; links planted where root writes,
programs another account could have written, a second account that tries to reach the service's
socket, and the run's lock, which no other account can open or hold. Needs root and useradd; its
test accounts run only what lies in folders the test makes for them."""
import grp
import os
import pathlib
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import time
import unittest

import run_demo_test as demo
from run_demo_test import TestUser, processes_naming, wait_until, without_session

SUDO_USER = "tw-demo-sudo"
OTHER_USER = "tw-demo-other"

# Run by the user who ran sudo: once argv[2] or argv[3] exists (the test's word, or a run folder a
# launcher made in the build folder), puts a link to argv[4] in the place of the build folder argv[1]
# (the build folder itself moved aside). Prints "swapped", or "timeout".
SWAPPER = r"""
import os, sys, time
build, go, made, target = sys.argv[1:5]
deadline = time.monotonic() + 60
while not (os.path.exists(go) or os.path.exists(made)):
    if time.monotonic() > deadline:
        print("timeout", flush=True)
        sys.exit(1)
    time.sleep(0.002)
os.rename(build, build + ".moved")
os.symlink(target, build)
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

# Run by a test account: opens argv[1] to read and takes its flock; prints "held", or the errno's
# name, and keeps it until its input ends.
HOLD = r"""
import errno, fcntl, os, sys
try:
    fd = os.open(sys.argv[1], os.O_RDONLY)
    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    print("held", flush=True)
except OSError as e:
    print(errno.errorcode.get(e.errno, e.errno), flush=True)
sys.stdin.read()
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
        self.where(env)
        proc = subprocess.Popen(["bash", self.script, str(self.build)],
                                env=dict(env, SKIP_DEPS="1", SKIP_BUILD="1", STAND_IN_RECORDS=str(self.build / "desktop")),
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, start_new_session=True)
        try:
            _, err = proc.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGINT)
            proc.communicate(timeout=60)
            self.fail("the run was not refused")
        return proc.returncode, err


def processes_under(pid):
    """`pid` and every process that descends from it."""
    parents = {}
    for entry in pathlib.Path("/proc").iterdir():
        try:
            if entry.name.isdigit():
                parents[int(entry.name)] = int((entry / "stat").read_text().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        todo += [child for child, parent in parents.items() if parent == p]
    return found


def paths_used(pid):
    """The paths a process uses: the paths in its TARNWICK_* settings and on its command line, its
    working folder and its open files (None where it ended or is not root's)."""
    proc = pathlib.Path("/proc/%d" % pid)
    try:
        uids = next(line.split()[1:] for line in (proc / "status").read_text().splitlines() if line.startswith("Uid:"))
        if set(uids) != {"0"}:
            return None
        environ = (proc / "environ").read_bytes().decode(errors="replace").split("\0")
        cmdline = (proc / "cmdline").read_bytes().decode(errors="replace").split("\0")
        paths = [os.readlink(proc / "cwd")]
        for fd in (proc / "fd").iterdir():
            try:
                paths.append(os.readlink(fd))
            except FileNotFoundError:
                pass  # closed since it was listed
    except (FileNotFoundError, ProcessLookupError):
        return None
    paths += [v.split("=", 1)[1] for v in environ if v.startswith("TARNWICK_") and "=" in v]
    paths += cmdline
    # (pipes, sockets and other descriptors without a path are named "pipe:[N]" and the like)
    return {p.removesuffix(" (deleted)") for p in paths if p.startswith("/") and not p.startswith("/memfd:")}


def changeable(path, links=8):
    """Where another account than root can change what `path` names: the first folder from `/` to
    it that is not root's or is writable by group or others (the sticky bit excusing a folder above
    it, as /tmp), or `path` itself where it is such a folder or file; None where none is. A link on
    the way (/bin, in a folder that passed) is judged by the path it leads to, from `/` again."""
    parts = pathlib.PurePath(path).parts
    for i in range(1, len(parts) + 1):
        here = pathlib.Path(*parts[:i])
        try:
            st = os.lstat(here)
        except FileNotFoundError:
            return None  # not made yet: judged by the folders above it
        last = i == len(parts)
        if stat.S_ISLNK(st.st_mode):
            if not links:
                return "%s: too many links" % here
            return changeable(os.path.join(os.path.realpath(here), *parts[i:]), links - 1)
        if not last and not stat.S_ISDIR(st.st_mode):
            return "%s is not a folder" % here
        if not (stat.S_ISDIR(st.st_mode) or stat.S_ISREG(st.st_mode)):
            continue  # a device (/dev/null), a socket: its folders decide
        if st.st_uid != 0:
            return "%s is owned by uid %d" % (here, st.st_uid)
        if st.st_mode & 0o022 and not (st.st_mode & stat.S_ISVTX and not last):
            return "%s is writable by group or others (mode %o)" % (here, stat.S_IMODE(st.st_mode))
    return None


class SwappedBuildTest(RootRunTest):
    def test_root_uses_no_path_another_account_can_change_and_a_swapped_build_folder_changes_nothing(self):
        user = self.sudo_user
        # The clone and its build folder are the user's (built without sudo, the programs then given
        # to root as the README says); the run's outputs go where only root reaches.
        clone = pathlib.Path(self.tmp.name) / "clone"
        clone.mkdir()
        self.build = pathlib.Path(shutil.move(str(self.build), str(clone / "build")))
        self.programs = {name: self.build / "desktop" / name for name in self.programs}
        for path in (clone, self.build, self.build / "desktop"):
            os.chown(path, user.uid, user.gid)
        records = pathlib.Path(tempfile.mkdtemp(prefix="tw-demo-records-"))
        self.addCleanup(shutil.rmtree, records, True)
        # The tree the build folder is swapped for: root's files (0600, in a folder of root's only it
        # may enter), at the names a run folder under the build folder would have.
        fake = pathlib.Path(tempfile.mkdtemp(prefix="tw-root-only-"))
        self.addCleanup(shutil.rmtree, fake, True)
        secrets = {}
        for rel in ("run/machine-settings/Provisioning.json", "run/machine-settings/Preferences.json",
                    "run/logs/qev_zeruz.log", "run/logs/vornhelm.log", "run.lock"):
            path = fake / rel
            path.parent.mkdir(parents=True, exist_ok=True)
            for folder in [f for f in path.parents if f != fake and fake in f.parents]:
                folder.chmod(0o755)
            path.write_text("root's own %s, %s\n" % (rel.replace("/", "-"), os.urandom(8).hex()))
            path.chmod(0o600)
            secrets[path] = self.look(path)
        swapper = pathlib.Path(self.shared) / "swapper.py"
        swapper.write_text(SWAPPER)
        swapper.chmod(0o644)
        go = pathlib.Path(self.shared) / "go"
        race = subprocess.Popen(["setpriv", "--reuid=%d" % user.uid, "--regid=%d" % user.gid, "--init-groups",
                                 "/usr/bin/python3", str(swapper), str(self.build), str(go),
                                 str(self.build / "run" / "machine-settings"), str(fake)],
                                cwd="/", env=without_session(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True)
        self.addCleanup(race.communicate)
        self.addCleanup(race.kill)
        env = self.sudo_env(SKIP_DEPS="1", SKIP_BUILD="1", STAND_IN_RECORDS=str(records))
        env.pop("PYTHONDONTWRITEBYTECODE", None)  # as sudo leaves it: the launcher's own flags keep caches out
        self.where(env)
        table = records / "table.txt"
        with open(table, "wb") as out:
            proc = subprocess.Popen(["bash", self.script, str(self.build)], env=env, stdin=subprocess.DEVNULL,
                                    stdout=out, stderr=subprocess.PIPE, start_new_session=True)
        try:
            started = wait_until(lambda: proc.poll() is not None or all(
                (records / (name + ".env")).exists() for name in self.programs), 60)
            go.touch()
            self.assertEqual(race.stdout.readline().strip(), "swapped", race.stderr.read() if race.poll() else "")
            # Every process of the run, and the paths root's use.
            time.sleep(1.5)  # the launcher and the backend look at their files again meanwhile
            used = {pid: paths_used(pid) for pid in processes_under(proc.pid)}
            used = {pid: paths for pid, paths in used.items() if paths is not None}
        finally:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGINT)
            status = proc.wait(60)
            err = proc.stderr.read().decode(errors="replace")
            proc.stderr.close()
        with self.subTest("the files the swapped build folder names"):
            for path, before in secrets.items():
                self.assertEqual(self.look(path), before, path)
            output = table.read_text(errors="replace") + err
            for path in secrets:
                self.assertNotIn(path.read_text().split(", ")[1].strip(), output, path)
        with self.subTest("the paths root's processes use"):
            self.assertTrue(started and status == 0, err)
            # The launcher, the warden, the backend and its iperf3, both programs (the desktop one
            # as root: no display), each at least.
            self.assertGreaterEqual(len(used), 6, used)
            found = {path: changeable(path) for paths in used.values() for path in paths}
            self.assertEqual({path: why for path, why in found.items() if why}, {})
            for folder in (self.run_dir, self.runtime_dir):
                self.assertIn(str(folder), {str(pathlib.Path(p).parent) for p in found} | set(found))
        self.assertFalse(os.path.exists(self.runtime_dir))
        # Nothing of the run was written in the clone: no cache beside the launcher's code.
        self.assertEqual(list(pathlib.Path(self.script).parents[1].rglob("__pycache__")), [])


class LockTest(RootRunTest):
    def test_the_runs_lock_is_roots_alone_and_one_another_account_holds_is_replaced(self):
        env = self.sudo_env()
        self.where(env)
        lock = self.run_dir / "run.lock"

        def take():
            """Root's `lock` as the launcher takes it, with `true` as the launcher."""
            done = subprocess.run(["/usr/bin/python3", "-I", "-B", str(demo.ROOT / "tools" / "demo" / "root_files.py"),
                                   "lock", str(self.build), "--", "true"], env=env, capture_output=True, text=True,
                                  timeout=60)
            return done.returncode, done.stderr

        def roots_alone():
            st = os.lstat(lock)
            self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (0, 0o600))
            for user in (self.other, self.sudo_user):
                held = as_account(user, "/usr/bin/python3", "-c", HOLD, str(lock), input="")
                self.assertEqual(held.stdout.strip(), "EACCES", (user.name, held.stderr))
        with self.subTest("made afresh"):
            shutil.rmtree(self.run_dir, ignore_errors=True)
            self.assertEqual(take(), (0, ""))
            roots_alone()
            self.assertEqual(take(), (0, ""))
        # An old lock that another account could open, opened and held by that account; as the
        # launcher made it before (root's, 0644), or one of that account's.
        for case, owner, mode in (("root's, 0644", 0, 0o644), ("another account's", self.other.uid, 0o600)):
            with self.subTest(case):
                lock.unlink()
                lock.write_text("1\n")
                os.chown(lock, owner, -1)
                lock.chmod(mode)
                old = os.stat(lock).st_ino
                holder = subprocess.Popen(["setpriv", "--reuid=%d" % self.other.uid, "--regid=%d" % self.other.gid,
                                           "--init-groups", "/usr/bin/python3", "-c", HOLD, str(lock)], cwd="/",
                                          env=without_session(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                          text=True)
                try:
                    self.assertEqual(holder.stdout.readline().strip(), "held")
                    self.assertEqual(take(), (0, ""))
                    self.assertNotEqual(os.stat(lock).st_ino, old)
                    roots_alone()
                    self.assertEqual(take(), (0, ""))
                finally:
                    holder.communicate(timeout=30)


class PlantedLinkTest(RootRunTest):
    def test_a_link_where_root_writes_is_refused(self):
        # (where the link stands: in the build folder, or in the run's folders of root's, its name
        # relative to the run folder; whether it stands for a folder)
        cases = [("build", "demo-token-keys.env", False), ("state", "run.lock", False),
                 ("state", "machine-settings/Provisioning.json", False), ("state", "logs/vornhelm.log", False),
                 ("state", "machine-settings", True), ("state", "", True)]
        env = self.sudo_env()
        for where, rel, folder in cases:
            with self.subTest(where=where, rel=rel):
                self.where(env)
                shutil.rmtree(self.run_dir, ignore_errors=True)
                (self.build / "demo-token-keys.env").unlink(missing_ok=True)
                if not folder:
                    for name in ("machine-settings", "logs"):
                        (self.run_dir / name).mkdir(parents=True)
                target, before = self.root_only_file()
                link = (self.build if where == "build" else self.run_dir) / rel
                link.parent.mkdir(parents=True, exist_ok=True)
                link.symlink_to(target.parent if folder else target)
                self.addCleanup(link.unlink, True)
                status, err = self.launch(env)
                self.assertEqual(status, 1, err)
                self.assertIn("%s is a symbolic link; nothing was written through it" % link.name, err)
                self.assertEqual(self.look(target), before)
                self.assertEqual(os.listdir(target.parent), [target.name])
                self.assertTrue(link.is_symlink())
                self.assertEqual(processes_naming(str(self.run_dir)), [])
                self.assertFalse(self.runtime_dir.exists())
                link.unlink()


class ClientCheckTest(RootRunTest):
    def test_a_program_another_account_could_write_is_refused_before_anything_starts(self):
        module = self.build / "desktop" / "qev_zeruz_window.so"
        module.write_bytes(b"module")
        module.chmod(0o644)
        helper = self.build / "desktop" / "qev_zeruz_iperf3"
        helper.write_bytes(b"helper")
        helper.chmod(0o755)
        files = {"vornhelm": self.programs["vornhelm"], "qev_zeruz": self.programs["qev_zeruz"],
                 "qev_zeruz_window.so": module, "qev_zeruz_iperf3": helper}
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
                    self.where(self.sudo_env())
                    shutil.rmtree(self.run_dir, ignore_errors=True)
                    status, err = self.launch(self.sudo_env())
                finally:
                    os.chown(path, 0, 0)
                    path.chmod(0o755)
                self.assertEqual(status, 1, err)
                self.assertIn("%s is %s" % (path, why), err)
                self.assertIn("sudo chown root:root %s && sudo chmod go-w %s" % (path, path), err)
                # Nothing started: no program, no copy of one, no folder but the lock's.
                for p in self.programs.values():
                    self.assertFalse(pathlib.Path(str(p) + ".log").exists())
                self.assertFalse((self.build / "run").exists())
                self.assertFalse(self.runtime_dir.exists())
                self.assertEqual(os.listdir(self.run_dir), ["run.lock"])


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
        # (case, the build folder: one whose run folder's socket would fit, one too deep: root's
        # socket lies in the run's runtime folder of root's either way)
        for case, build in (("a build folder", self.build), ("a deep build folder", deep / "build")):
            with self.subTest(case):
                if build != self.build:
                    self.build = pathlib.Path(shutil.move(str(self.build), str(build)))
                    self.programs = {name: self.build / "desktop" / name for name in self.programs}
                proc = self.start(env=self.sudo_env())
                try:
                    service = self.env_of("vornhelm")
                    self.assertEqual(service["TARNWICK_VORNHELM_ALLOWED_GROUPS"], group)
                    path = service["TARNWICK_VORNHELM_SOCKET"]
                    self.assertEqual(path, str(self.runtime_dir / "socket" / "vornhelm.sock"))
                    st = os.lstat(os.path.dirname(path))
                    self.assertEqual((st.st_uid, st.st_gid, st.st_mode & 0o7777), (0, self.sudo_user.gid, 0o710))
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
