#!/usr/bin/python3
"""Starts the demo backend, `vornhelm` and `qev_zeruz` with every folder of theirs under one run
folder (but for the sockets' folders where that folder's path is too long for a socket's; as root in
folders of root's, outside the user's tree: `Folders`), places the demo's provisioning token as the
management token (unless the vault already holds a device), and stops all three on SIGINT, SIGTERM or SIGHUP, or when one of them ends (it then exits
with status 1, naming it; 0 when the desktop program ended by a reset, which empties the vault).
Every process of the run ends with it, however it ends (demo_process.py).
The end-to-end test and the idle benchmark start the same set-up through the functions here; `make
run` (tools/run_demo.sh) starts this with what it needs.

All three run inside a wired network of the demo's own (demo_network.py) where namespaces can be made
(as root), else on this machine's network. The desktop program shows its window and tray icon where
the user's display opens, as the user who ran sudo when run as root (demo_display.py).

    run_agent.py --run-dir DIR --vornhelm PATH --qev-zeruz PATH [--network auto|host]
The key to make the token with comes from the environment (DEMO_TOKEN_KEY), not the command line.
As root it first copies the programs and its own code into root's runtime folder (`stage`) and runs
again from there, in that folder, given the run's folders (--run-dir the state folder, --runtime-dir).
"""
import argparse
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
import demo_display  # noqa: E402
import root_files  # noqa: E402
from demo_network import Network  # noqa: E402
from demo_process import PYTHON, Warden, end_group, ends_with_parent  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
APP_ID = "com.zelvo.ostrelnet.qev.zeruz.desktop"
# A Unix socket's path holds at most 107 bytes (sun_path, with its terminating NUL).
SOCKET_PATH_MAX = 107
# The longest name of a socket made in the runtime folder: the desktop program's single-instance one.
RUNTIME_SOCKET = APP_ID + ".sock"
XDG_FOLDERS = ("data", "config", "cache", "state", "config-dirs")


class Folders:
    """Every folder the three programs use. Without root all lie under `run` (the build folder's
    run/); but where a socket's path under `run` would be too long for a Unix socket, the two
    folders that hold sockets (the service's and the runtime folder) are made in a short temporary
    folder of the run's own instead, removed by `remove()`.

    As root (`state` and `runtime` given, `root_files.root_run_folders`) nothing lies in the user's
    tree: what persists (the vault, the machine settings, the backend's state, the logs, the desktop
    program's XDG folders) lies in `state`, the sockets, the desktop program's runtime folder and the
    copies of the programs the run runs (`stage`) in `runtime`, removed by `remove()`. Both are
    folders of root's with nothing above them another account can change."""

    def __init__(self, run, state=None, runtime=None):
        self.short = None
        self.staged = None
        self.log_gid = -1  # the group that may read the logs (demo_display.hand_over)
        if state is not None:
            self.run = pathlib.Path(state)
            self.staged = pathlib.Path(runtime)
            self.socket_dir = self.staged / "socket"
            self.runtime = self.staged / "runtime"
            # The desktop program's own, one set for each user it runs as (demo_display.hand_over).
            self.xdg_dirs = self.run / "xdg"
            self.xdg = self.xdg_dirs / "root"
        else:
            # The run folder's own name is not resolved: a link standing there is refused, not followed.
            run = os.path.abspath(run)
            self.run = pathlib.Path(os.path.realpath(os.path.dirname(run))) / os.path.basename(run)
            self.socket_dir = self.run / "socket"
            self.xdg_dirs = None
            self.xdg = self.run / "xdg"
            self.runtime = self.xdg / "runtime"
        self.program_data = self.run / "program-data"
        self.vault = self.program_data / APP_ID
        self.machine_settings = self.run / "machine-settings"
        self.socket = self.socket_dir / "vornhelm.sock"
        self.logs = self.run / "logs"
        self.endpoints = self.run / "backend" / "endpoints.json"

    def xdg_folders(self):
        return [self.xdg / name for name in XDG_FOLDERS]

    def _sockets_fit(self):
        return all(len(os.fsencode(p)) <= SOCKET_PATH_MAX for p in (self.socket, self.runtime / RUNTIME_SOCKET))

    def make(self):
        """Makes the folders (as root, through descriptors of root's folders: the user's folders in
        them are handed over by demo_display.hand_over)."""
        if self.staged:
            return self._make_as_root()
        for d in (self.program_data, self.machine_settings, self.logs, *self.xdg_folders()):
            d.mkdir(parents=True, exist_ok=True)
        if not self._sockets_fit():
            self.short = pathlib.Path(os.path.realpath(tempfile.mkdtemp(prefix="tarnwick-run-")))
            self.socket_dir = self.short / "socket"
            self.socket = self.socket_dir / "vornhelm.sock"
            self.runtime = self.short / "runtime"
            if not self._sockets_fit():
                self.remove()
                raise RuntimeError("the run folder's path and the temporary folder's (%s) are both too long for a "
                                   "Unix socket's path (%d bytes): set TMPDIR to a shorter folder"
                                   % (tempfile.gettempdir(), SOCKET_PATH_MAX))
        for d in (self.socket_dir, self.runtime):
            root_files.make_dir(d, 0o700)
        return self

    def _make_as_root(self):
        if not self._sockets_fit():
            raise RuntimeError("%s is too long a path for the Unix sockets in it (%d bytes)"
                               % (self.staged, SOCKET_PATH_MAX))
        for folder, names in ((self.run, ("program-data", "machine-settings", "logs", "xdg")),
                              (self.staged, ("socket", "runtime"))):
            fd = root_files.root_folder(folder, 0o755)
            try:
                for name in names:
                    root_files.make_dir(name, 0o755 if name == "xdg" else 0o700, 0, 0, dir_fd=fd)
            finally:
                os.close(fd)
        return self

    def remove(self):
        """Removes the short folder, where the sockets needed one, and as root the runtime folder."""
        for folder in (self.short, self.staged):
            if folder:
                shutil.rmtree(folder, ignore_errors=True)


def stage(folders, vornhelm, qev_zeruz):
    """As root: makes the run's runtime folder afresh and copies into it, owned by root, what root's
    processes run: the service and the desktop program with its window module and iperf3 helper (bin/), the launcher's
    and the backend's Python with the test peers they import (code/). Each program is taken only
    where no account but root could have written it (the file opened is the one checked and copied).
    Their paths in the copy (vornhelm, qev_zeruz, this file)."""
    shutil.rmtree(folders.staged, ignore_errors=True)  # what a killed run left
    top = root_files.root_folder(folders.staged, 0o755)
    try:
        root_files.make_dir("bin", 0o755, 0, 0, dir_fd=top)
        bin_dir = root_files.open_dir("bin", top)
        try:
            programs = [vornhelm, qev_zeruz] + demo_display.companions(qev_zeruz)
            for path in programs:
                _copy_program(os.path.realpath(path), bin_dir)
        finally:
            os.close(bin_dir)
        repo = HERE.parent.parent
        for rel in ("tools/demo", "testing/peers"):
            _copy_tree(repo / rel, pathlib.PurePath("code", rel), top)
    finally:
        os.close(top)
    return (folders.staged / "bin" / os.path.basename(vornhelm), folders.staged / "bin" / os.path.basename(qev_zeruz),
            folders.staged / "code" / "tools" / "demo" / os.path.basename(__file__))


def _copy_program(path, bin_dir):
    src = root_files.open_to_read(path, single_name=False)
    try:
        st = os.fstat(src)
        if st.st_uid != 0 or st.st_mode & 0o022:
            raise root_files.Refused(path, "changed while it was copied: it is no longer root's alone")
        name = os.path.basename(path)
        dst = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o755,
                      dir_fd=bin_dir)
        try:
            while os.sendfile(dst, src, None, 1 << 24):
                pass
            os.fchmod(dst, 0o755)
        finally:
            os.close(dst)
    finally:
        os.close(src)


def _copy_tree(source, rel, top):
    """The files of the folder `source` (no cache, no link) into `rel` under the folder `top`."""
    fd = top
    for part in rel.parts:
        root_files.make_dir(part, 0o755, 0, 0, dir_fd=fd)
        child = root_files.open_dir(part, fd)
        if fd != top:
            os.close(fd)
        fd = child
    try:
        for entry in sorted(os.scandir(source), key=lambda e: e.name):
            if entry.name == "__pycache__":
                continue
            if entry.is_dir(follow_symlinks=False):
                _copy_tree(pathlib.Path(entry.path), pathlib.PurePath(entry.name), fd)
            elif entry.is_file(follow_symlinks=False):
                data = root_files.read_file(entry.path, single_name=False)
                root_files.write_file(entry.name, data, 0o644, dir_fd=fd)
    finally:
        os.close(fd)


def traces_gateway(net):
    """Whether the demo's gateway procedure traces the path to the gateway: only in the demo's own
    network, whose gateway is the demo's. On this machine's own network the gateway is the machine's
    real one, which the demo never probes, with or without the rights to."""
    return net is not None


def start_backend(folders, record=None, table=True, prefix=(), group=0, trace_gateway=False, notes=()):
    """`prefix` runs it elsewhere (`Network.prefix()`), and `group` in a process group, as for
    `start_program`; `trace_gateway` turns path observation on in its configuration; `notes` are
    lines under the table's title."""
    folders.endpoints.unlink(missing_ok=True)
    cmd = [*prefix, *PYTHON, str(HERE / "demo_backend.py"), "serve", "--run-dir", str(folders.run),
           "--agent-log", str(folders.logs / "qev_zeruz.log")]
    if record:
        cmd += ["--record", str(record)]
    if trace_gateway:
        cmd.append("--trace-gateway")
    if not table:
        cmd.append("--no-table")
    for note in notes:
        cmd += ["--note", note]
    proc = subprocess.Popen(cmd, stdout=None if table else subprocess.DEVNULL, process_group=group,
                            preexec_fn=ends_with_parent())
    deadline = time.monotonic() + 60
    while (endpoints := root_files.read_file(folders.endpoints)) is None:
        if proc.poll() is not None or time.monotonic() > deadline:
            raise RuntimeError("the demo backend did not start")
        time.sleep(0.1)
    return proc, json.loads(endpoints)


def stored_device(folders):
    return (folders.vault / "stronghold").exists()


def place_management_token(folders, key):
    """Writes the demo's token where an administrator places the management token; not when the
    vault already holds a device (the token would then stay behind, never used or cleared)."""
    if stored_device(folders):
        return False
    token = subprocess.run([*PYTHON, str(HERE / "demo_backend.py"), "token", "--run-dir", str(folders.run)],
                           input=key + "\n", check=True, capture_output=True, text=True).stdout.strip()
    settings = root_files.open_dir(folders.machine_settings)
    try:
        root_files.write_file("Provisioning.json",
                              json.dumps({"ProvisioningToken": {"type": "REG_SZ", "text": token}}).encode(),
                              dir_fd=settings)
    finally:
        os.close(settings)
    return True


def vornhelm_env(folders, qev_zeruz, groups=None):
    """`groups`: TARNWICK_VORNHELM_ALLOWED_GROUPS (None: the service's default)."""
    env = dict(os.environ, TARNWICK_VORNHELM_SOCKET=str(folders.socket),
               TARNWICK_VORNHELM_ALLOWED_CLIENTS=os.path.realpath(qev_zeruz),
               TARNWICK_PROGRAM_DATA_DIR=str(folders.program_data),
               TARNWICK_MACHINE_SETTINGS_DIR=str(folders.machine_settings))
    if groups is not None:
        env["TARNWICK_VORNHELM_ALLOWED_GROUPS"] = groups
    return env


def desktop_env(folders, endpoints):
    x = folders.xdg
    return dict(os.environ, XDG_DATA_HOME=str(x / "data"), XDG_CONFIG_HOME=str(x / "config"),
                XDG_CACHE_HOME=str(x / "cache"), XDG_STATE_HOME=str(x / "state"), XDG_RUNTIME_DIR=str(folders.runtime),
                XDG_CONFIG_DIRS=str(x / "config-dirs"), TARNWICK_VORNHELM_SOCKET=str(folders.socket),
                TARNWICK_PROGRAM_DATA_DIR=str(folders.program_data),
                TARNWICK_EXTRA_CA_FILE=endpoints["ca_file"], TARNWICK_NTP_SERVER=endpoints["ntp"],
                TARNWICK_PUBLIC_IP_URL=endpoints["ip_info_url"], NO_COLOR="1", TARNWICK_SHELL="headless")


def start_program(path, env, log, prefix=(), group=0, log_gid=-1):
    """Starts `path` in process group `group` (0: a group of its own), never the terminal's: Ctrl-C
    reaches only the launcher, which stops the programs in order. It ends when its starter ends.
    `ip netns exec` replaces itself with the program, so the process is the program's. `log_gid`:
    the group that may read the log (-1: none but its owner)."""
    out = root_files.open_for_append(log, mode=0o600 if log_gid == -1 else 0o640, gid=log_gid)
    try:
        return subprocess.Popen([*prefix, str(path)], env=env, stdout=out, stderr=subprocess.STDOUT,
                                process_group=group, preexec_fn=ends_with_parent())
    finally:
        out.close()


def wait_for_socket(folders, seconds=10):
    deadline = time.monotonic() + seconds
    while not folders.socket.exists() and time.monotonic() < deadline:
        time.sleep(0.1)


def ended_by_reset(folders, had_device, status):
    """Whether the desktop program's end was a reset ("Reset Zeruz"): it then empties the vault and
    exits 0. A vault that never held a device was not emptied, so an exit 0 without one is no reset."""
    return status == 0 and had_device and not stored_device(folders)


def stop(procs, seconds=30):
    """SIGTERM to each in turn, waiting for it to end before the next."""
    for p in procs:
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
        try:
            p.wait(seconds)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--run-dir", required=True)
    p.add_argument("--vornhelm", required=True)
    p.add_argument("--qev-zeruz", required=True)
    p.add_argument("--network", choices=("auto", "host"), default="auto",
                   help="auto: the demo's own namespaces where they can be made; host: this machine's network")
    p.add_argument("--runtime-dir", help=argparse.SUPPRESS)
    args = p.parse_args()
    why = demo_display.client_refusal(args.vornhelm, args.qev_zeruz, os.geteuid())
    if why:
        print("run_agent: the run could not start: %s" % why, file=sys.stderr)
        return 1
    try:
        if os.geteuid() == 0 and args.runtime_dir:
            # Root's copy of the launcher, started by the launcher itself (below) with the run's folders.
            folders = Folders(None, args.run_dir, args.runtime_dir)
            if HERE != folders.staged / "code" / "tools" / "demo":
                raise RuntimeError("--runtime-dir is given by the launcher to its own copy in that folder")
        elif os.geteuid() == 0:
            folders = Folders(None, *root_files.root_run_folders(os.path.dirname(os.path.abspath(args.run_dir)),
                                                                 os.environ))
            # Root's processes run from root's copies, in root's folder: nothing of the user's tree is
            # read, entered or kept open from here on.
            try:
                vornhelm, qev_zeruz, launcher = stage(folders, args.vornhelm, args.qev_zeruz)
                os.chdir(folders.staged)
            except BaseException:
                folders.remove()
                raise
            os.execv(PYTHON[0], [*PYTHON, str(launcher), "--run-dir", str(folders.run), "--runtime-dir",
                                 str(folders.staged), "--vornhelm", str(vornhelm), "--qev-zeruz", str(qev_zeruz),
                                 "--network", args.network])
        else:
            folders = Folders(args.run_dir)
        try:
            folders.make()
        except BaseException:
            folders.remove()
            raise
    except (RuntimeError, OSError) as e:
        print("run_agent: the run could not start: %s" % e, file=sys.stderr)
        return 1
    key = os.environ.pop("DEMO_TOKEN_KEY", "")
    stopping = []
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, lambda *_: stopping.append(1))
    net = Network.make() if args.network == "auto" else None
    prefix = net.prefix() if net else ()
    # Cleans up if this process ends before it could (a SIGKILL): the programs, the namespaces and
    # the sockets' short folder, or as root the runtime folder.
    warden = Warden(net, remove=[f for f in (folders.short, folders.staged) if f])
    procs = []
    names = ("demo backend", "vornhelm", "qev_zeruz")
    group = 0
    ended = None
    reset = False
    try:
        desktop = demo_display.prepare(folders, prefix)
        backend, endpoints = start_backend(folders, prefix=prefix, trace_gateway=traces_gateway(net),
                                           notes=desktop.notes)
        procs.append(backend)
        # The backend leads the group every program of the run joins (its iperf3 -s included).
        group = backend.pid
        warden.watch_group(group)
        if key:
            place_management_token(folders, key)
        procs.append(start_program(args.vornhelm, vornhelm_env(
            folders, args.qev_zeruz, demo_display.allowed_groups(os.environ, os.geteuid())), folders.logs / "vornhelm.log",
                                   prefix, group, folders.log_gid))
        wait_for_socket(folders)
        procs.append(start_program(args.qev_zeruz, desktop.environment(desktop_env(folders, endpoints)),
                                   folders.logs / "qev_zeruz.log", desktop.prefix(prefix), group, folders.log_gid))
        print("logs in %s; Ctrl-C stops all three" % folders.logs, file=sys.stderr)
        had_device = False
        while not stopping and all(p.poll() is None for p in procs):
            had_device = had_device or stored_device(folders)
            time.sleep(0.5)
        if not stopping:
            name, status = next((n, p.returncode) for n, p in zip(names, procs) if p.poll() is not None)
            if name == "qev_zeruz" and ended_by_reset(folders, had_device, status):
                reset = True
            else:
                how = "killed by signal %d" % -status if status < 0 else "with exit status %d" % status
                ended = "%s ended %s" % (name, how)
    except (RuntimeError, OSError, subprocess.SubprocessError) as e:
        ended = "the run could not start: %s" % e
    finally:
        # The desktop first, so its last calls still find the service and the backend.
        stop(list(reversed(procs)))
        end_group(group)
        if net:
            net.remove()
        folders.remove()
        warden.done()
    if ended:
        print("run_agent: %s; the others were stopped" % ended, file=sys.stderr)
        return 1
    if reset:
        print("run_agent: the agent was reset (its device removed from the vault) and qev_zeruz ended; the others "
              "were stopped; the next `make run` registers a new device with the management token", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
