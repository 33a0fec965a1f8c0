#!/usr/bin/python3
"""`make run`'s script (tools/run_demo.sh, no install, no build) on a build folder whose two programs
are stand-ins that record what they were started with: the token keys made once and kept, the
management token placed for the demo backend, every folder under the run folder, Ctrl-C stopping
all three, a second run that keeps the keys and leaves a stored device alone, a run refused while
another runs, the desktop program's end (a reset or a failure), the gateway traced only in the
demo's own network, and the build folders it refuses to configure."""
import base64
import json
import os
import pathlib
import pwd
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from cryptography.fernet import Fernet

ROOT = pathlib.Path(__file__).resolve().parents[2]
APP_ID = "com.zelvo.ostrelnet.qev.zeruz.desktop"
sys.path.insert(0, str(ROOT / "desktop" / "shell" / "window_tests"))
sys.path.insert(0, str(ROOT / "desktop" / "shell" / "tests" / "tray"))
from xvfb import Xvfb  # noqa: E402
sys.path.insert(0, str(ROOT / "tools" / "demo"))
import demo_display  # noqa: E402
import root_files  # noqa: E402
sys.path.insert(0, str(ROOT / "testing"))
from reachable_copy import LAUNCHER, ReachableCopy  # noqa: E402

# What the user's session gives the launcher; each desktop case sets its own.
SESSION_VARIABLES = ("DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "TARNWICK_SHELL",
                     "TARNWICK_LOG", "SUDO_UID", "SUDO_GID", "SUDO_USER")
TEST_USER = "tw-demo-test"
# In STAND_IN_RECORDS (the folder the test gives: as root the launcher runs root's copy of the
# stand-in, elsewhere), under the stand-in's own name: its process id, user id and network
# namespace; the service's stand-in makes its socket (a plain file), which the launcher waits for.
# On SIGUSR1 a stand-in ends as "NAME.end" says: "STATUS empty" removes the vault's device first, as
# a reset does, "STATUS keep" leaves it. The environment file comes last, whole (renamed into
# place): once it exists the stand-in has written all it writes before it is stopped.
STAND_IN = """#!/bin/sh
rec="$STAND_IN_RECORDS/${0##*/}"
echo $$ > "$rec.pid"
id -u > "$rec.uid"
readlink /proc/self/ns/net > "$rec.netns"
[ -z "$TARNWICK_VORNHELM_ALLOWED_CLIENTS" ] || : > "$TARNWICK_VORNHELM_SOCKET"
trap 'echo stopped >> "$rec.log"; exit 0' TERM INT
trap 'read status how < "$rec.end"
      [ "$how" != empty ] || rm -f "$TARNWICK_PROGRAM_DATA_DIR/%s/stronghold"
      exit $status' USR1
echo started >> "$rec.log"
env > "$rec.env.part" && mv "$rec.env.part" "$rec.env"
while :; do sleep 0.1; done
""" % APP_ID


def own_tree(root, uid, gid):
    for folder, dirs, files in os.walk(root):
        for name in [folder, *(os.path.join(folder, n) for n in dirs + files)]:
            os.lchown(name, uid, gid)


def processes_naming(text):
    """The processes whose command line names `text`."""
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            cmdline = (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
            state = next(l for l in (entry / "status").read_text().splitlines() if l.startswith("State:"))
        except (OSError, StopIteration):
            continue
        if text in cmdline and "zombie" not in state:
            found.append((int(entry.name), cmdline))
    return found


def namespaces():
    out = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    return {line.split()[0] for line in out.splitlines() if line.strip()}


def tree(root):
    """Every file and folder under `root`, with its modification time and a file's content."""
    return {str(p.relative_to(root)): (p.lstat().st_mtime_ns, p.read_bytes() if p.is_file() else None)
            for p in sorted(root.rglob("*"))}


def wait_until(what, seconds=60):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if what():
            return True
        time.sleep(0.2)
    return what()


class RunDemoTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.build = pathlib.Path(self.tmp.name) / "build"
        bin_dir = self.build / "desktop"
        bin_dir.mkdir(parents=True)
        self.programs = {}
        for name in ("vornhelm", "qev_zeruz"):
            path = bin_dir / name
            path.write_text(STAND_IN)
            path.chmod(0o755)
            self.programs[name] = path
        self.where()
        # The launcher as the runs start it: parts of it run as another account (nobody, the user
        # who ran sudo), which may not be able to enter the clone.
        launcher = ReachableCopy(*LAUNCHER)
        self.addCleanup(launcher.close)
        self.script = str(launcher.path("tools/run_demo.sh"))

    def tearDown(self):
        self.tmp.cleanup()

    def where(self, env=None, root=None):
        """Sets where a run started with `env` keeps its files: `run_dir` (build/run; as root the
        run's folder of root's, removed after the test), `runtime_dir` (as root the runtime folder,
        else None) and `bin_dir`, where the programs it runs lie (as root root's copies)."""
        root = os.geteuid() == 0 if root is None else root
        self.run_dir, self.runtime_dir, self.bin_dir = self.build / "run", None, self.build / "desktop"
        if root:
            self.run_dir, self.runtime_dir = root_files.root_run_folders(self.build, os.environ if env is None else env)
            self.bin_dir = self.runtime_dir / "bin"
            self.addCleanup(shutil.rmtree, self.run_dir, True)

    def start(self, as_user=(), env=None, **extra_env):
        """`as_user`: what starts the launcher as another user (`unprivileged()`)."""
        env = dict(os.environ if env is None else env, SKIP_DEPS="1", SKIP_BUILD="1",
                   STAND_IN_RECORDS=str(self.build / "desktop"), **extra_env)
        self.where(env, root=os.geteuid() == 0 and not as_user)
        for p in self.programs.values():
            for suffix in (".env", ".log", ".pid", ".netns", ".uid"):
                pathlib.Path(str(p) + suffix).unlink(missing_ok=True)
        self.table = self.build / "table.txt"
        with open(self.table, "wb") as out:
            proc = subprocess.Popen([*as_user, "bash", self.script, str(self.build)], env=env,
                                    stdout=out, stderr=subprocess.PIPE, start_new_session=True)
        started = wait_until(lambda: all(pathlib.Path(str(p) + ".env").exists() for p in self.programs.values()))
        self.assertTrue(started, proc.stderr.read().decode() if proc.poll() is not None else "stand-ins not started")
        return proc

    def env_of(self, name):
        lines = pathlib.Path(str(self.programs[name]) + ".env").read_text().splitlines()
        return dict(line.split("=", 1) for line in lines if "=" in line)

    def stop(self, proc):
        os.killpg(proc.pid, signal.SIGINT)  # Ctrl-C reaches the terminal's foreground group
        self.assertEqual(proc.wait(60), 0)
        proc.stderr.close()
        for p in self.programs.values():
            self.assertEqual(pathlib.Path(str(p) + ".log").read_text().split(), ["started", "stopped"])

    def test_first_and_second_run(self):
        proc = self.start()
        try:
            keys_file = self.build / "demo-token-keys.env"
            self.assertEqual(keys_file.stat().st_mode & 0o777, 0o600)
            keys = dict(line.split("=", 1) for line in keys_file.read_text().split())
            self.assertEqual(sorted(keys), ["production", "staging"])
            for key in keys.values():
                self.assertEqual(len(base64.urlsafe_b64decode(key)), 32)

            # The management token, as an administrator would place it, made with the staging key
            # for the demo backend and its registration credential.
            settings = self.run_dir / "machine-settings" / "Provisioning.json"
            self.assertEqual(settings.stat().st_mode & 0o777, 0o600)
            value = json.loads(settings.read_text())["ProvisioningToken"]
            self.assertEqual(value["type"], "REG_SZ")
            payload = json.loads(Fernet(keys["staging"].encode()).decrypt(value["text"].encode()))
            state = json.loads((self.run_dir / "backend" / "state.json").read_text())
            endpoints = json.loads((self.run_dir / "backend" / "endpoints.json").read_text())
            self.assertEqual((payload["sensor_gateway_url"], payload["provision_token"], payload["customer_uid"]),
                             (endpoints["url"], state["credential"], state["customer_uid"]))

            service, desktop = self.env_of("vornhelm"), self.env_of("qev_zeruz")
            run = str(self.run_dir.resolve())
            # As root the sockets and the runtime folder lie in the run's runtime folder of root's, and
            # nothing of the run in the build folder.
            runtime = str(self.runtime_dir or run)
            self.assertEqual(service["TARNWICK_VORNHELM_SOCKET"], desktop["TARNWICK_VORNHELM_SOCKET"])
            self.assertEqual(service["TARNWICK_VORNHELM_ALLOWED_CLIENTS"],
                             str((self.bin_dir / "qev_zeruz").resolve()))
            folders = [(service[k], run) for k in ("TARNWICK_PROGRAM_DATA_DIR", "TARNWICK_MACHINE_SETTINGS_DIR")]
            folders += [(desktop[k], run) for k in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                                                    "XDG_STATE_HOME", "XDG_CONFIG_DIRS", "TARNWICK_EXTRA_CA_FILE")]
            folders += [(service["TARNWICK_VORNHELM_SOCKET"], runtime), (desktop["XDG_RUNTIME_DIR"], runtime)]
            for folder, under in folders:
                self.assertTrue(folder.startswith(under + "/"), (folder, under))
            self.assertEqual((self.build / "run").exists(), self.runtime_dir is None)
            self.assertEqual(os.stat(desktop["XDG_RUNTIME_DIR"]).st_mode & 0o777, 0o700)
            for name in ("TARNWICK_NTP_SERVER", "TARNWICK_PUBLIC_IP_URL"):
                self.assertIn("127.0.0.1:", desktop[name])
            # The key never reaches the programs.
            for env in (service, desktop):
                self.assertNotIn(keys["staging"], "\n".join(env.values()))
        finally:
            self.stop(proc)

        # A device in the vault: the second run keeps the keys and places no token.
        settings.unlink()
        vault = self.run_dir / "program-data" / "com.zelvo.ostrelnet.qev.zeruz.desktop"
        vault.mkdir(parents=True, exist_ok=True)
        (vault / "stronghold").write_bytes(b"stored")
        proc = self.start()
        try:
            self.assertEqual(dict(line.split("=", 1) for line in keys_file.read_text().split()), keys)
            self.assertFalse(settings.exists())
            self.assertEqual(json.loads((self.run_dir / "backend" / "endpoints.json").read_text())["url"],
                             endpoints["url"])
        finally:
            self.stop(proc)

    def test_a_run_folder_too_deep_for_a_socket(self):
        # Cloned deep enough, the run folder's socket paths pass the 107 bytes a Unix socket's path
        # holds: the sockets' folders are then made in a short one, removed when the run ends,
        # however it ends (as root they lie in the run's runtime folder, wherever the clone lies,
        # which goes the same way).
        deep = pathlib.Path(self.tmp.name) / ("d" * 50) / ("e" * 50)
        deep.mkdir(parents=True)
        self.build = pathlib.Path(shutil.move(str(self.build), str(deep / "build")))
        self.programs = {name: self.build / "desktop" / name for name in self.programs}
        for end in ("stop", "kill"):
            proc = self.start()
            try:
                service, desktop = self.env_of("vornhelm"), self.env_of("qev_zeruz")
                sock, runtime = service["TARNWICK_VORNHELM_SOCKET"], desktop["XDG_RUNTIME_DIR"]
                self.assertEqual(desktop["TARNWICK_VORNHELM_SOCKET"], sock)
                for path in (sock, os.path.join(runtime, APP_ID + ".sock")):
                    self.assertLessEqual(len(path.encode()), 107, path)
                short = os.path.dirname(runtime)
                self.assertEqual(os.path.dirname(os.path.dirname(sock)), short)
                self.assertFalse(short.startswith(str(self.build)))
                self.assertEqual(os.stat(runtime).st_mode & 0o777, 0o700)
                self.assertTrue(desktop["XDG_DATA_HOME"].startswith(str(self.run_dir.resolve()) + "/"))
            finally:
                if end == "stop":
                    self.stop(proc)
                else:
                    proc.kill()
                    proc.wait(60)
                    proc.stderr.close()
            self.assertTrue(wait_until(lambda: not os.path.exists(short), 30), (end, short))

    def unprivileged(self):
        """What runs the launcher without root: nothing when the test has none, else `setpriv` to
        the user nobody, who is given the test's folder."""
        if os.geteuid() != 0:
            return ()
        nobody = pwd.getpwnam("nobody")
        own_tree(self.tmp.name, nobody.pw_uid, nobody.pw_gid)
        return ("setpriv", "--reuid=%d" % nobody.pw_uid, "--regid=%d" % nobody.pw_gid, "--clear-groups")

    def backend_traces_gateway(self):
        [cmdline] = [c for _, c in processes_naming(str(self.run_dir)) if "demo_backend.py serve" in c]
        return "--trace-gateway" in cmdline.split()

    def file_of(self, name, suffix):
        return pathlib.Path(str(self.programs[name]) + suffix).read_text().strip()

    def test_killed_launcher_leaves_no_process_and_no_namespace(self):
        proc = self.start()
        try:
            pids = [int(self.file_of(name, ".pid")) for name in self.programs]
            iperf3_port = json.loads((self.run_dir / "backend" / "endpoints.json").read_text())["iperf3_port"]
            self.assertTrue(processes_naming("-p %d" % iperf3_port))
            ours = {"tw-demo-%d" % proc.pid, "tw-demogw-%d" % proc.pid}
            made = ours & namespaces()
            if os.geteuid() == 0:
                self.assertEqual(made, ours)
        finally:
            proc.kill()  # the launcher (bash execs it), as `kill -9` or a closed terminal's end would
            proc.wait(60)
            proc.stderr.close()

        def gone():
            return (not processes_naming(str(self.run_dir)) and not processes_naming("-p %d" % iperf3_port)
                    and not any(pathlib.Path("/proc/%d" % pid).exists() and processes_naming(str(self.bin_dir / n))
                                for pid, n in zip(pids, self.programs)) and not ours & namespaces())
        self.assertTrue(wait_until(gone, 60), (processes_naming(str(self.build)), ours & namespaces()))
        # The stand-ins were asked to stop (SIGTERM), not killed.
        for p in self.programs.values():
            self.assertEqual(pathlib.Path(str(p) + ".log").read_text().split(), ["started", "stopped"])
        # The killed run's lock went with it: the next run starts.
        self.stop(self.start())

    def ended_by_itself(self, proc, end, stopped):
        """Calls `end`, which ends one of the programs, and waits for the launcher to end on its own:
        its status and standard error, once the stand-in `stopped` was stopped (SIGTERM, not killed)
        and no process of the run is left."""
        try:
            end()
            status = proc.wait(60)
            err = proc.stderr.read().decode()
            self.assertEqual(pathlib.Path(str(self.programs[stopped]) + ".log").read_text().split(),
                             ["started", "stopped"])
            self.assertEqual(processes_naming(str(self.run_dir)), [])
            return status, err
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait(60)
            proc.stderr.close()

    def test_a_program_that_dies_ends_the_run_with_its_name(self):
        status, err = self.ended_by_itself(
            self.start(), lambda: os.kill(int(self.file_of("vornhelm", ".pid")), signal.SIGKILL), "qev_zeruz")
        self.assertEqual(status, 1)
        self.assertIn("vornhelm ended", err)

    def test_a_second_run_is_refused_while_one_runs(self):
        proc = self.start()
        try:
            before = tree(self.build)
            second = subprocess.Popen(["bash", self.script, str(self.build)],
                                      env=dict(os.environ, SKIP_DEPS="1", SKIP_BUILD="1"), stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, text=True, start_new_session=True)
            try:
                out, err = second.communicate(timeout=60)
            except subprocess.TimeoutExpired:
                os.killpg(second.pid, signal.SIGINT)
                second.communicate(timeout=60)
                self.fail("the second run was not refused")
            self.assertEqual((second.returncode, out), (1, ""), err)
            self.assertIn("another `make run` (process %d) runs on %s" % (proc.pid, self.build), err)
            self.assertEqual(len(err.splitlines()), 1, err)
            # Nothing of the first run's was touched, and it goes on.
            self.assertEqual(tree(self.build), before)
            self.assertIsNone(proc.poll())
        finally:
            self.stop(proc)  # each stand-in started once, by the first run

    def test_the_end_of_the_desktop_program(self):
        vault = self.run_dir / "program-data" / APP_ID
        settings = self.run_dir / "machine-settings" / "Provisioning.json"
        # (case, a device in the vault at the start, how the program ends, the launcher's status, its line)
        cases = [
            ("a reset", True, "0 empty", 0, "the agent was reset"),
            ("an exit 0 that keeps the device", True, "0 keep", 1, "qev_zeruz ended with exit status 0;"),
            ("a failure after the vault was emptied", True, "3 empty", 1, "qev_zeruz ended with exit status 3;"),
            ("an exit 0 with no device ever", False, "0 keep", 1, "qev_zeruz ended with exit status 0;"),
        ]
        for case, device, end, status, line in cases:
            with self.subTest(case):
                settings.unlink(missing_ok=True)
                if device:
                    vault.mkdir(parents=True, exist_ok=True)
                    (vault / "stronghold").write_bytes(b"stored")
                else:
                    (vault / "stronghold").unlink(missing_ok=True)
                pathlib.Path(str(self.programs["qev_zeruz"]) + ".end").write_text(end + "\n")
                ended, err = self.ended_by_itself(
                    self.start(), lambda: os.kill(int(self.file_of("qev_zeruz", ".pid")), signal.SIGUSR1), "vornhelm")
                self.assertEqual(ended, status, err)
                self.assertIn(line, err)
                self.assertIn("the others were stopped", err)
                if status == 0:
                    self.assertNotIn("ended with", err)
                    self.assertIn("the next `make run` registers a new device with the management token", err)
                    # As it says: the next run places the management token for a new device.
                    self.assertFalse(settings.exists())
                    proc = self.start()
                    try:
                        self.assertTrue(settings.exists())
                    finally:
                        self.stop(proc)

    def test_the_gateway_is_traced_only_in_the_demos_network(self):
        ours = os.readlink("/proc/self/ns/net")
        # On this machine's own network, chosen or for want of root, the gateway is the machine's.
        cases = (("NETWORK=host", tuple, {"NETWORK": "host"}), ("without root", self.unprivileged, {}))
        for case, as_user, env in cases:
            with self.subTest(case):
                proc = self.start(as_user(), **env)
                try:
                    self.assertEqual(self.file_of("qev_zeruz", ".netns"), ours)
                    self.assertFalse(self.backend_traces_gateway())
                finally:
                    self.stop(proc)
        if os.geteuid() == 0 and shutil.which("ip"):
            # As root the service allows only a root-owned client: the folder is root's again.
            own_tree(self.tmp.name, 0, 0)
            proc = self.start()
            try:
                if self.file_of("qev_zeruz", ".netns") == ours:
                    self.skipTest("no network namespaces here")
                self.assertTrue(self.backend_traces_gateway())
            finally:
                self.stop(proc)

    def test_a_build_folder_it_must_not_configure_is_refused(self):
        # cmake's stand-in records how it was called and fails: the script gets no further.
        bin_dir = pathlib.Path(self.tmp.name) / "bin"
        bin_dir.mkdir()
        (bin_dir / "cmake").write_text('#!/bin/sh\necho "$@" >> "$0.calls"\nexit 1\n')
        (bin_dir / "cmake").chmod(0o755)
        calls = bin_dir / "cmake.calls"
        key, other = Fernet.generate_key().decode(), Fernet.generate_key().decode()
        # (case, the cache's source folder and keys, the demo's keys file, the line, or None: configured)
        cases = [
            ("another clone", ("/elsewhere/clone", key, other), False,
             "is the build folder of /elsewhere/clone, not of this clone (%s)" % ROOT),
            ("no keys", (str(ROOT), "", ""), False, "is configured without provisioning-token keys"),
            ("one key", (str(ROOT), key, ""), False, "is configured without provisioning-token keys"),
            ("both keys", (str(ROOT), key, other), False, None),
            ("keys of an earlier run", (str(ROOT), "", ""), True, None),
        ]
        for n, (case, (source, production, staging), keys_file, line) in enumerate(cases):
            with self.subTest(case):
                build = pathlib.Path(self.tmp.name) / ("clone-build-%d" % n)
                build.mkdir()
                if os.geteuid() == 0:  # the lock's folder of root's, where the run got that far
                    self.addCleanup(shutil.rmtree, root_files.root_run_folders(build, os.environ)[0], True)
                (build / "CMakeCache.txt").write_text(
                    "CMAKE_HOME_DIRECTORY:INTERNAL=%s\nTARNWICK_PRODUCTION_TOKEN_KEY:STRING=%s\n"
                    "TARNWICK_STAGING_TOKEN_KEY:STRING=%s\n" % (source, production, staging))
                if keys_file:
                    (build / "demo-token-keys.env").write_text("production=%s\nstaging=%s\n" % (key, other))
                before = tree(build)
                calls.unlink(missing_ok=True)
                done = subprocess.run(["bash", str(ROOT / "tools" / "run_demo.sh"), str(build)], capture_output=True,
                                      text=True, timeout=60, env=dict(os.environ, SKIP_DEPS="1",
                                                                      PATH="%s:%s" % (bin_dir, os.environ["PATH"])))
                if line:
                    self.assertEqual(done.returncode, 2, done.stderr)
                    self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                    self.assertIn("run_demo: %s %s" % (build, line), done.stderr)
                    self.assertIn("make run BUILD=NEW_DIR", done.stderr)
                    self.assertFalse(calls.exists())
                    self.assertEqual(tree(build), before)
                else:
                    # Configured as it was, with the keys it has, into this clone's folder.
                    self.assertIn("-S %s -B %s " % (ROOT, build), calls.read_text())
                    self.assertIn("-DTARNWICK_PRODUCTION_TOKEN_KEY=%s -DTARNWICK_STAGING_TOKEN_KEY=%s" % (key, other),
                                  calls.read_text())

    def test_network_host_runs_on_this_machines_network(self):
        ours = os.readlink("/proc/self/ns/net")
        proc = self.start(NETWORK="host")
        try:
            for name in self.programs:
                self.assertEqual(self.file_of(name, ".netns"), ours)
        finally:
            self.stop(proc)
        if os.geteuid() == 0 and shutil.which("ip"):
            # Without the choice, as root, the programs run in the demo's own network.
            proc = self.start()
            try:
                for name in self.programs:
                    self.assertNotEqual(self.file_of(name, ".netns"), ours)
            finally:
                self.stop(proc)
        bad = subprocess.run(["bash", str(ROOT / "tools" / "run_demo.sh"), str(self.build)], capture_output=True,
                             env=dict(os.environ, SKIP_DEPS="1", SKIP_BUILD="1", NETWORK="lan"), timeout=60)
        self.assertEqual(bad.returncode, 2)
        self.assertIn(b"NETWORK is auto or host", bad.stderr)


def without_session():
    return {k: v for k, v in os.environ.items() if k not in SESSION_VARIABLES}


def free_display():
    """A display number no X server has."""
    return next(":%d" % n for n in range(990, 1100) if not os.path.exists("/tmp/.X11-unix/X%d" % n))


class DesktopStartTest(RunDemoTest):
    """How the desktop program is started: with its window where the user's display opens, headless
    otherwise, the table's first lines saying which and why; as root, as the user who ran sudo."""


    @classmethod
    def setUpClass(cls):
        cls.xvfb = Xvfb().__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.xvfb.__exit__(None, None, None)

    def table_lines(self, pattern, seconds=30):
        rx = re.compile(pattern)
        found = wait_until(lambda: [line for line in self.table.read_text().splitlines() if rx.search(line)], seconds)
        self.assertTrue(found, "no line %r in the table:\n%s" % (pattern, self.table.read_text()))
        return found

    def test_the_shell_chosen_and_why(self):
        """The choice itself, case by case, with the display of the test's own; a prefix stands for
        the demo's namespace (it runs the probe as the namespace's would)."""
        shown, closed, ns = self.xvfb.display, free_display(), ["env"]
        # (the user's session, prefix, TARNWICK_SHELL the program gets, the table's first desktop line)
        cases = [
            ({}, (), "headless", r"^desktop: headless, no display: DISPLAY is not set$"),
            ({"WAYLAND_DISPLAY": "wayland-0"}, (), "headless",
             r"^desktop: headless, a Wayland session without X .*Wayland has no XEmbed tray$"),
            ({"DISPLAY": closed}, (), "headless", r"^desktop: headless, the display :\d+ does not open: "),
            ({"DISPLAY": shown, "TARNWICK_SHELL": "headless"}, (), "headless",
             r"^desktop: headless, as TARNWICK_SHELL=headless asks$"),
            ({"DISPLAY": shown}, (), "auto", r"^desktop: window and tray icon on DISPLAY=%s$" % shown),
            ({"DISPLAY": shown}, ns, "auto", r"^desktop: window and tray icon on DISPLAY=%s$" % shown),
            ({"DISPLAY": shown, "TARNWICK_SHELL": "window", "WAYLAND_DISPLAY": "wayland-0"}, (), "window",
             r"^desktop: window and tray icon"),
            ({"DISPLAY": closed, "TARNWICK_SHELL": "window"}, (), "window",
             r"^desktop: TARNWICK_SHELL=window as given, though the display"),
            ({"DISPLAY": "localhost:10"}, ns, "headless", r"^desktop: headless, DISPLAY=localhost:10 is reached over TCP"),
            ({"DISPLAY": shown, "DBUS_SESSION_BUS_ADDRESS": "unix:abstract=/tmp/dbus-x"}, ns, "headless",
             r"^desktop: headless, the session bus is an abstract socket \(unix:abstract=\)"),
            ({"DISPLAY": shown, "DBUS_SESSION_BUS_ADDRESS": "unix:abstract=/tmp/dbus-x"}, (), "auto",
             r"^desktop: window and tray icon"),
        ]
        for session, prefix, shell, line in cases:
            with self.subTest(session=session, prefix=prefix):
                desktop = demo_display.plan(dict(without_session(), **session), 1000, prefix)
                self.assertEqual(desktop.shell, shell)
                self.assertRegex(desktop.notes[0], line)
                if desktop.notes[0].startswith("desktop: window"):
                    # The service states the table shows are logged with a window too.
                    self.assertIn(demo_display.STATES_TRACE, desktop.env["TARNWICK_LOG"])
                    self.assertRegex(desktop.notes[-1], r"^desktop: tray host: none yet")
                    wayland = [n for n in desktop.notes if "Wayland" in n]
                    self.assertEqual(bool(wayland), "WAYLAND_DISPLAY" in session, desktop.notes)
                else:
                    self.assertEqual((desktop.env, desktop.user), ({}, None))

    def test_the_tray_host_named(self):
        session = dict(without_session(), DISPLAY=self.xvfb.display)
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address"], stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL)
        try:
            address = bus.stdout.readline().decode().strip()
            from sni_host import StatusNotifierHost
            host = StatusNotifierHost(address)
            try:
                desktop = demo_display.plan(dict(session, DBUS_SESSION_BUS_ADDRESS=address), 1000)
                self.assertRegex(desktop.notes[-1], r"^desktop: tray host: a StatusNotifier host; ")
            finally:
                host.stop()
        finally:
            bus.terminate()
            bus.wait(30)
            bus.stdout.close()
        trayer = subprocess.Popen(["trayer", "--edge", "bottom", "--align", "right"], env=session,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            found = wait_until(lambda: "XEmbed" in demo_display.plan(session, 1000).notes[-1], 30)
            self.assertTrue(found, demo_display.plan(session, 1000).notes)
            self.assertRegex(demo_display.plan(session, 1000).notes[-1],
                             r"^desktop: tray host: an XEmbed tray; a left click on the icon shows the window")
        finally:
            trayer.terminate()
            trayer.wait(30)

    def test_make_run_starts_the_window_where_the_display_opens(self):
        proc = self.start(env=dict(without_session(), DISPLAY=self.xvfb.display), NETWORK="host")
        try:
            desktop = self.env_of("qev_zeruz")
            self.assertEqual(desktop["TARNWICK_SHELL"], "auto")
            self.assertIn(demo_display.STATES_TRACE, desktop["TARNWICK_LOG"])
            self.table_lines(r"^desktop: window and tray icon on DISPLAY=%s$" % self.xvfb.display)
            self.table_lines(r"^desktop: tray host: none yet")
        finally:
            self.stop(proc)

    def test_the_window_shows_where_the_program_runs_as_the_user_who_ran_sudo(self):
        if os.geteuid() != 0 or not shutil.which("useradd"):
            self.skipTest("needs root and useradd")
        user = TestUser()
        try:
            # The stand-ins write beside themselves, as whoever they run as.
            os.chmod(self.tmp.name, 0o755)
            (self.build / "desktop").chmod(0o1777)
            bus = user.session_bus()
            session = dict(without_session(), DISPLAY=self.xvfb.display, SUDO_UID=str(user.uid),
                           SUDO_GID=str(user.gid), SUDO_USER=user.name)
            proc = self.start(env=session)
            try:
                desktop, service = self.env_of("qev_zeruz"), self.env_of("vornhelm")
                self.assertEqual((self.file_of("qev_zeruz", ".uid"), self.file_of("vornhelm", ".uid")),
                                 (str(user.uid), "0"))
                self.assertEqual((desktop["TARNWICK_SHELL"], desktop["HOME"], desktop["DBUS_SESSION_BUS_ADDRESS"]),
                                 ("auto", user.home, "unix:path=" + bus))
                self.assertEqual(self.file_of("qev_zeruz", ".netns"), self.file_of("vornhelm", ".netns"))
                self.table_lines(r"^desktop: window and tray icon on DISPLAY=%s as %s$" % (self.xvfb.display, user.name))
                runtime = os.stat(desktop["XDG_RUNTIME_DIR"])
                self.assertEqual((runtime.st_uid, runtime.st_mode & 0o777), (user.uid, 0o700))
                self.assertEqual(os.stat(desktop["XDG_DATA_HOME"]).st_uid, user.uid)
                self.assertEqual(os.stat(os.path.dirname(service["TARNWICK_VORNHELM_SOCKET"])).st_mode & 0o777, 0o710)
            finally:
                self.stop(proc)

            # Without a display the program runs as root, and the folders are root's again.
            proc = self.start(env=dict(session, DISPLAY=""))
            try:
                self.assertEqual(self.file_of("qev_zeruz", ".uid"), "0")
                runtime = os.stat(self.env_of("qev_zeruz")["XDG_RUNTIME_DIR"])
                self.assertEqual((runtime.st_uid, runtime.st_mode & 0o777), (0, 0o700))
            finally:
                self.stop(proc)

            # The service would refuse a program the user owns: the run does not start.
            os.chown(self.programs["qev_zeruz"], user.uid, user.gid)
            pathlib.Path(str(self.programs["qev_zeruz"]) + ".log").unlink()
            refused = subprocess.Popen(["bash", self.script, str(self.build)],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                       env=dict(session, SKIP_DEPS="1", SKIP_BUILD="1"))
            _, stderr = refused.communicate(timeout=120)
            self.assertEqual(refused.returncode, 1)
            self.assertIn("runs only a vornhelm, qev_zeruz, window module and iperf3 helper owned by root and not writable "
                          "by group or others", stderr)
            self.assertFalse(pathlib.Path(str(self.programs["qev_zeruz"]) + ".log").exists())
            self.assertFalse({"tw-demo-%d" % refused.pid, "tw-demogw-%d" % refused.pid} & namespaces())
        finally:
            user.remove()


# Only its own tests, not those of the class it takes its set-up from.
for _name in [n for n in vars(RunDemoTest) if n.startswith("test_") and n not in vars(DesktopStartTest)]:
    setattr(DesktopStartTest, _name, None)


class TestUser:
    """A user of the test's own (removed after), with a session bus where a desktop puts it."""

    def __init__(self, name=TEST_USER):
        # What a killed run of the same test left.
        subprocess.run(["userdel", "-r", name], capture_output=True)
        subprocess.run(["useradd", "-m", "-U", name], check=True, capture_output=True)
        entry = pwd.getpwnam(name)
        self.name, self.uid, self.gid, self.home = name, entry.pw_uid, entry.pw_gid, entry.pw_dir
        self.runtime = pathlib.Path("/run/user/%d" % self.uid)
        self.bus = None

    def session_bus(self):
        self.runtime.mkdir(parents=True, exist_ok=True)
        os.chown(self.runtime, self.uid, self.gid)
        self.runtime.chmod(0o700)
        path = str(self.runtime / "bus")
        self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--address=unix:path=" + path],
                                    user=self.uid, group=self.gid, extra_groups=[], stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL, env=dict(without_session(), HOME=self.home))
        assert wait_until(lambda: os.path.exists(path), 30), "the user's session bus did not start"
        return path

    def remove(self):
        if self.bus:
            self.bus.terminate()
            self.bus.wait(30)
        shutil.rmtree(self.runtime, ignore_errors=True)
        subprocess.run(["userdel", "-r", self.name], capture_output=True)


if __name__ == "__main__":
    unittest.main()
